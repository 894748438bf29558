// The certificate stores, CryptoAPI and CNG as this platform has them: the types,
// constants and functions of those system interfaces that the certificate-store interface
// uses, written from what it calls, with the system's values and blob layouts.
//
// The Crypt32 and CryptoAPI functions and the user tokens are this library's (linked in);
// the CNG functions live in the CNG library (libqelncrypt.so), which is loaded by name as
// "ncrypt.dll" (LoadLibraryA) and bound with GetProcAddress, so their types are given here.
// Failures of the linked functions leave their code in qel::lastError() (GetLastError).
//
// Numbers are 32 bits wide as on the system (DWORD, LONG); handles are pointer-sized. Wide
// texts are UTF-16 (char16_t). The names live in this namespace only: pcsc-lite's header
// gives some of them (DWORD, LPCSTR, ...) other types in the global one.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace qel::wincrypt {

// ---- Basic types

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using ULONG = std::uint32_t;
using LONG = std::int32_t;
using BOOL = int;
using ULONG_PTR = std::uintptr_t;
using WCHAR = char16_t;
using LPCSTR = const char*;
using LPSTR = char*;
using LPCWSTR = const char16_t*;
using LPWSTR = char16_t*;
using HANDLE = void*;
using HMODULE = void*;
using HWND = std::uint32_t;  // the 32-bit window handle the configuration carries
using ALG_ID = std::uint32_t;
using SECURITY_STATUS = LONG;
using HCRYPTPROV = ULONG_PTR;
using HCRYPTKEY = ULONG_PTR;
using HCRYPTHASH = ULONG_PTR;
using NCRYPT_HANDLE = ULONG_PTR;
using NCRYPT_PROV_HANDLE = ULONG_PTR;
using NCRYPT_KEY_HANDLE = ULONG_PTR;
using HCRYPTPROV_OR_NCRYPT_KEY_HANDLE = ULONG_PTR;

// ---- Error codes (GetLastError values and SECURITY_STATUS results)

inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_CALL_NOT_IMPLEMENTED = 120;
inline constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr DWORD ERROR_MORE_DATA = 234;
inline constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
inline constexpr DWORD ERROR_NO_TOKEN = 1008;
inline constexpr DWORD ERROR_NO_UNICODE_TRANSLATION = 1113;
inline constexpr DWORD ERROR_NONE_MAPPED = 1332;

inline constexpr SECURITY_STATUS statusOf(DWORD code) { return static_cast<SECURITY_STATUS>(code); }

inline constexpr DWORD NTE_BAD_UID = 0x80090001;
inline constexpr DWORD NTE_BAD_HASH = 0x80090002;
inline constexpr DWORD NTE_BAD_KEY = 0x80090003;
inline constexpr DWORD NTE_BAD_LEN = 0x80090004;
inline constexpr DWORD NTE_BAD_DATA = 0x80090005;
inline constexpr DWORD NTE_BAD_SIGNATURE = 0x80090006;
inline constexpr DWORD NTE_BAD_VER = 0x80090007;
inline constexpr DWORD NTE_BAD_ALGID = 0x80090008;
inline constexpr DWORD NTE_BAD_FLAGS = 0x80090009;
inline constexpr DWORD NTE_BAD_TYPE = 0x8009000A;
inline constexpr DWORD NTE_BAD_KEY_STATE = 0x8009000B;
inline constexpr DWORD NTE_BAD_HASH_STATE = 0x8009000C;
inline constexpr DWORD NTE_NO_KEY = 0x8009000D;
inline constexpr DWORD NTE_NO_MEMORY = 0x8009000E;
inline constexpr DWORD NTE_EXISTS = 0x8009000F;
inline constexpr DWORD NTE_PERM = 0x80090010;
inline constexpr DWORD NTE_NOT_FOUND = 0x80090011;
inline constexpr DWORD NTE_BAD_PROVIDER = 0x80090013;
inline constexpr DWORD NTE_BAD_PROV_TYPE = 0x80090014;
inline constexpr DWORD NTE_BAD_PUBLIC_KEY = 0x80090015;
inline constexpr DWORD NTE_BAD_KEYSET = 0x80090016;
inline constexpr DWORD NTE_PROV_TYPE_NOT_DEF = 0x80090017;
inline constexpr DWORD NTE_KEYSET_NOT_DEF = 0x80090019;
inline constexpr DWORD NTE_BAD_KEYSET_PARAM = 0x8009001F;
inline constexpr DWORD NTE_FAIL = 0x80090020;
inline constexpr DWORD NTE_SILENT_CONTEXT = 0x80090022;
inline constexpr DWORD NTE_INVALID_HANDLE = 0x80090026;
inline constexpr DWORD NTE_INVALID_PARAMETER = 0x80090027;
inline constexpr DWORD NTE_BUFFER_TOO_SMALL = 0x80090028;
inline constexpr DWORD NTE_NOT_SUPPORTED = 0x80090029;
inline constexpr DWORD NTE_NO_MORE_ITEMS = 0x8009002A;
inline constexpr DWORD CRYPT_E_NOT_FOUND = 0x80092004;
inline constexpr DWORD CRYPT_E_EXISTS = 0x80092005;
inline constexpr DWORD CRYPT_E_NO_KEY_PROPERTY = 0x8009200B;
inline constexpr DWORD CRYPT_E_ASN1_BADTAG = 0x8009310B;
// The smart-card statuses (SCARD_E_CANCELLED, ...) under names of their own, so that this
// header and pcsc-lite's, which makes them macros, go together.
namespace scard {
inline constexpr DWORD eCancelled = 0x80100002;
inline constexpr DWORD eTimeout = 0x8010000A;
inline constexpr DWORD eNoSmartcard = 0x8010000C;
inline constexpr DWORD eInvalidChv = 0x8010002A;
inline constexpr DWORD eNoSuchCertificate = 0x8010002C;
inline constexpr DWORD wChvBlocked = 0x8010006C;
inline constexpr DWORD wCancelledByUser = 0x8010006E;
}  // namespace scard

// ---- Certificate stores (Crypt32)

struct CRYPT_DATA_BLOB {
  DWORD cbData;
  BYTE* pbData;
};
using CERT_NAME_BLOB = CRYPT_DATA_BLOB;
using PCERT_NAME_BLOB = CERT_NAME_BLOB*;

// 100-nanosecond intervals since 1601-01-01 (UTC).
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

// The fields of a certificate's description that the callers read.
struct CERT_INFO {
  CERT_NAME_BLOB Issuer;
  FILETIME NotBefore;
  FILETIME NotAfter;
  CERT_NAME_BLOB Subject;
};

using HCERTSTORE = void*;

struct CERT_CONTEXT {
  DWORD dwCertEncodingType;
  BYTE* pbCertEncoded;
  DWORD cbCertEncoded;
  CERT_INFO* pCertInfo;
  HCERTSTORE hCertStore;
};
using PCCERT_CONTEXT = const CERT_CONTEXT*;

struct CRYPT_KEY_PROV_PARAM {
  DWORD dwParam;
  BYTE* pbData;
  DWORD cbData;
  DWORD dwFlags;
};

struct CRYPT_KEY_PROV_INFO {
  LPWSTR pwszContainerName;
  LPWSTR pwszProvName;
  DWORD dwProvType;
  DWORD dwFlags;
  DWORD cProvParam;
  CRYPT_KEY_PROV_PARAM* rgProvParam;
  DWORD dwKeySpec;
};

inline constexpr DWORD X509_ASN_ENCODING = 0x1;
inline constexpr DWORD PKCS_7_ASN_ENCODING = 0x10000;

// Store providers (the system stores by narrow or wide name).
inline const LPCSTR CERT_STORE_PROV_SYSTEM_A = reinterpret_cast<LPCSTR>(9);
inline const LPCSTR CERT_STORE_PROV_SYSTEM_W = reinterpret_cast<LPCSTR>(10);
inline constexpr DWORD CERT_SYSTEM_STORE_CURRENT_USER = 0x00010000;
inline constexpr DWORD CERT_SYSTEM_STORE_LOCAL_MACHINE = 0x00020000;
inline constexpr DWORD CERT_SYSTEM_STORE_LOCATION_MASK = 0x00FF0000;
inline constexpr DWORD CERT_STORE_OPEN_EXISTING_FLAG = 0x00004000;
inline constexpr DWORD CERT_STORE_READONLY_FLAG = 0x00008000;
inline constexpr DWORD CERT_CLOSE_STORE_FORCE_FLAG = 0x1;
inline constexpr DWORD CERT_STORE_CTRL_RESYNC = 1;
inline constexpr DWORD CERT_STORE_CTRL_NOTIFY_CHANGE = 2;
inline constexpr DWORD CERT_STORE_CTRL_CANCEL_NOTIFY = 5;
inline constexpr DWORD CERT_STORE_ADD_ALWAYS = 4;

inline constexpr DWORD CERT_KEY_PROV_INFO_PROP_ID = 2;
inline constexpr DWORD CERT_SHA1_HASH_PROP_ID = 3;
inline constexpr DWORD CERT_FRIENDLY_NAME_PROP_ID = 11;

inline constexpr DWORD CERT_NAME_SIMPLE_DISPLAY_TYPE = 4;
inline constexpr DWORD CERT_NAME_FRIENDLY_DISPLAY_TYPE = 5;
inline constexpr DWORD CERT_NAME_ISSUER_FLAG = 0x1;
inline constexpr DWORD CERT_X500_NAME_STR = 3;

inline constexpr DWORD CRYPT_ACQUIRE_CACHE_FLAG = 0x1;
inline constexpr DWORD CRYPT_ACQUIRE_COMPARE_KEY_FLAG = 0x4;
inline constexpr DWORD CRYPT_ACQUIRE_SILENT_FLAG = 0x40;
inline constexpr DWORD CRYPT_ACQUIRE_ALLOW_NCRYPT_KEY_FLAG = 0x10000;
inline constexpr DWORD CRYPT_ACQUIRE_PREFER_NCRYPT_KEY_FLAG = 0x20000;
inline constexpr DWORD CRYPT_ACQUIRE_ONLY_NCRYPT_KEY_FLAG = 0x40000;
inline constexpr DWORD CERT_NCRYPT_KEY_SPEC = 0xFFFFFFFF;

HCERTSTORE CertOpenStore(LPCSTR provider, DWORD encoding, HCRYPTPROV unused, DWORD flags, const void* para);
BOOL CertCloseStore(HCERTSTORE store, DWORD flags);
// NOTIFY_CHANGE: *(HANDLE*)para is an event (OsCreateEvent) set at every change of the
// store's content until CANCEL_NOTIFY takes it back; RESYNC re-reads the store.
BOOL CertControlStore(HCERTSTORE store, DWORD flags, DWORD ctrlType, const void* para);
// Certificates in store order; previous (null at the start) is freed.
PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE store, PCCERT_CONTEXT previous);
PCCERT_CONTEXT CertCreateCertificateContext(DWORD encoding, const BYTE* encoded, DWORD length);
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT context);
BOOL CertFreeCertificateContext(PCCERT_CONTEXT context);
BOOL CertAddEncodedCertificateToStore(HCERTSTORE store, DWORD encoding, const BYTE* encoded, DWORD length,
                                      DWORD disposition, PCCERT_CONTEXT* added);
// Characters written including the NUL (1 for an empty name); the text is cut to fit.
DWORD CertGetNameStringA(PCCERT_CONTEXT context, DWORD type, DWORD flags, void* typePara, LPSTR out, DWORD size);
DWORD CertNameToStrA(DWORD encoding, const CERT_NAME_BLOB* name, DWORD strType, LPSTR out, DWORD size);
// data null: *length := the size needed.
BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT context, DWORD propId, void* data, DWORD* length);
BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT context, DWORD propId, DWORD flags, const void* data);
BOOL CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT context, DWORD flags, void* reserved,
                                       HCRYPTPROV_OR_NCRYPT_KEY_HANDLE* key, DWORD* keySpec, BOOL* callerFree);

// ---- CryptoAPI

inline constexpr DWORD PROV_RSA_FULL = 1;
inline constexpr DWORD PROV_RSA_AES = 24;
inline constexpr DWORD AT_KEYEXCHANGE = 1;
inline constexpr DWORD AT_SIGNATURE = 2;
inline constexpr DWORD CRYPT_NEWKEYSET = 0x8;
inline constexpr DWORD CRYPT_DELETEKEYSET = 0x10;
inline constexpr DWORD CRYPT_MACHINE_KEYSET = 0x20;
inline constexpr DWORD CRYPT_SILENT = 0x40;
inline constexpr DWORD CRYPT_VERIFYCONTEXT = 0xF0000000;
inline constexpr DWORD CRYPT_FIRST = 1;
inline constexpr DWORD PP_ENUMCONTAINERS = 2;
inline constexpr DWORD PP_NAME = 4;
inline constexpr DWORD PP_PROVTYPE = 16;
inline constexpr DWORD PP_KEYEXCHANGE_PIN = 32;
inline constexpr DWORD KP_ALGID = 7;
inline constexpr DWORD KP_KEYLEN = 9;
inline constexpr DWORD KP_CERTIFICATE = 26;
inline constexpr DWORD HP_ALGID = 1;
inline constexpr DWORD HP_HASHVAL = 2;
inline constexpr DWORD HP_HASHSIZE = 4;
inline constexpr DWORD CRYPT_NOHASHOID = 0x1;
inline constexpr ALG_ID CALG_MD5 = 0x8003;
inline constexpr ALG_ID CALG_SHA1 = 0x8004;
inline constexpr ALG_ID CALG_SSL3_SHAMD5 = 0x8008;
inline constexpr ALG_ID CALG_SHA_256 = 0x800C;
inline constexpr ALG_ID CALG_SHA_384 = 0x800D;
inline constexpr ALG_ID CALG_SHA_512 = 0x800E;
inline constexpr ALG_ID CALG_RSA_SIGN = 0x2400;
inline constexpr ALG_ID CALG_RSA_KEYX = 0xA400;
inline constexpr BYTE PUBLICKEYBLOB = 0x6;
inline constexpr BYTE PRIVATEKEYBLOB = 0x7;
inline constexpr BYTE CUR_BLOB_VERSION = 2;

// Blob headers: BLOBHEADER, RSAPUBKEY, then the numbers little-endian.
struct BLOBHEADER {
  BYTE bType;
  BYTE bVersion;
  WORD reserved;
  ALG_ID aiKeyAlg;
};
struct RSAPUBKEY {
  DWORD magic;  // RSA1 public, RSA2 private
  DWORD bitlen;
  DWORD pubexp;
};
inline constexpr DWORD RSA1_MAGIC = 0x31415352;
inline constexpr DWORD RSA2_MAGIC = 0x32415352;
static_assert(sizeof(BLOBHEADER) == 8 && sizeof(RSAPUBKEY) == 12, "the CryptoAPI blob layout");

inline constexpr const char* MS_DEF_PROV_A = "Microsoft Base Cryptographic Provider v1.0";
inline constexpr const char* MS_ENHANCED_PROV_A = "Microsoft Enhanced Cryptographic Provider v1.0";
inline constexpr const char* MS_STRONG_PROV_A = "Microsoft Strong Cryptographic Provider";
inline constexpr const char* MS_ENH_RSA_AES_PROV_A = "Microsoft Enhanced RSA and AES Cryptographic Provider";
// The provider of the keys on chip cards: its containers are "\\.\<reader>\<container>", and
// "\\.\<reader>\" is the reader container, which lists the card's containers.
inline constexpr const char* MS_SCARD_PROV_A = "Microsoft Base Smart Card Crypto Provider";

// container null: the default container (the user's name); provider null: the type's default.
BOOL CryptAcquireContextA(HCRYPTPROV* prov, LPCSTR container, LPCSTR provider, DWORD type, DWORD flags);
BOOL CryptAcquireContextW(HCRYPTPROV* prov, LPCWSTR container, LPCWSTR provider, DWORD type, DWORD flags);
BOOL CryptReleaseContext(HCRYPTPROV prov, DWORD flags);
// PP_ENUMCONTAINERS (on a reader container: the card's containers) answers the next name
// (CRYPT_FIRST: the first), ERROR_NO_MORE_ITEMS after the last.
BOOL CryptGetProvParam(HCRYPTPROV prov, DWORD param, BYTE* data, DWORD* length, DWORD flags);
// PP_KEYEXCHANGE_PIN (a card's contexts): data is the PIN, NUL-terminated.
BOOL CryptSetProvParam(HCRYPTPROV prov, DWORD param, const BYTE* data, DWORD flags);
// The index-th provider's name (length in and out, with its NUL) and type;
// ERROR_NO_MORE_ITEMS after the last.
BOOL CryptEnumProvidersA(DWORD index, DWORD* reserved, DWORD flags, DWORD* type, LPSTR name, DWORD* length);
BOOL CryptGetUserKey(HCRYPTPROV prov, DWORD keySpec, HCRYPTKEY* key);
BOOL CryptGetKeyParam(HCRYPTKEY key, DWORD param, BYTE* data, DWORD* length, DWORD flags);
BOOL CryptDestroyKey(HCRYPTKEY key);
BOOL CryptExportKey(HCRYPTKEY key, HCRYPTKEY exportKey, DWORD blobType, DWORD flags, BYTE* data, DWORD* length);
BOOL CryptImportKey(HCRYPTPROV prov, const BYTE* data, DWORD length, HCRYPTKEY importKey, DWORD flags,
                    HCRYPTKEY* key);
BOOL CryptCreateHash(HCRYPTPROV prov, ALG_ID algorithm, HCRYPTKEY key, DWORD flags, HCRYPTHASH* hash);
// HP_HASHVAL reads as many bytes as the algorithm's hash has.
BOOL CryptSetHashParam(HCRYPTHASH hash, DWORD param, const BYTE* data, DWORD flags);
// The signature comes out little-endian.
BOOL CryptSignHashA(HCRYPTHASH hash, DWORD keySpec, LPCSTR description, DWORD flags, BYTE* signature,
                    DWORD* length);
BOOL CryptDestroyHash(HCRYPTHASH hash);
// PKCS#1 v1.5 decryption in place of a little-endian ciphertext; hash and flags must be 0.
BOOL CryptDecrypt(HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, BYTE* data, DWORD* length);

// ---- CNG (the functions of the CNG library, looked up by name)

inline constexpr DWORD NCRYPT_NO_PADDING_FLAG = 0x1;
inline constexpr DWORD NCRYPT_PAD_PKCS1_FLAG = 0x2;
inline constexpr DWORD NCRYPT_PAD_PSS_FLAG = 0x8;
inline constexpr DWORD BCRYPT_PAD_NONE = 0x1;
inline constexpr DWORD BCRYPT_PAD_PKCS1 = 0x2;
inline constexpr DWORD BCRYPT_PAD_PSS = 0x8;
inline constexpr DWORD NCRYPT_MACHINE_KEY_FLAG = 0x20;
inline constexpr DWORD NCRYPT_SILENT_FLAG = 0x40;
inline constexpr DWORD NCRYPT_OVERWRITE_KEY_FLAG = 0x80;

struct BCRYPT_PKCS1_PADDING_INFO {
  LPCWSTR pszAlgId;  // null: the input is padded as it is, without a DigestInfo
};
struct BCRYPT_PSS_PADDING_INFO {
  LPCWSTR pszAlgId;
  ULONG cbSalt;
};
struct NCryptKeyName {
  LPWSTR pszName;
  LPWSTR pszAlgid;
  DWORD dwLegacyKeySpec;
  DWORD dwFlags;
};
struct NCryptProviderName {
  LPWSTR pszName;
  LPWSTR pszComment;
};

// Key blobs: the header, then the numbers big-endian.
struct BCRYPT_RSAKEY_BLOB {
  ULONG Magic;
  ULONG BitLength;
  ULONG cbPublicExp;
  ULONG cbModulus;
  ULONG cbPrime1;
  ULONG cbPrime2;
};
struct BCRYPT_ECCKEY_BLOB {
  ULONG dwMagic;
  ULONG cbKey;
};
static_assert(sizeof(BCRYPT_RSAKEY_BLOB) == 24 && sizeof(BCRYPT_ECCKEY_BLOB) == 8, "the CNG blob layout");
inline constexpr ULONG BCRYPT_RSAPUBLIC_MAGIC = 0x31415352;
inline constexpr ULONG BCRYPT_RSAFULLPRIVATE_MAGIC = 0x33415352;
inline constexpr ULONG BCRYPT_ECDH_PUBLIC_P256_MAGIC = 0x314B4345;
inline constexpr ULONG BCRYPT_ECDH_PUBLIC_P384_MAGIC = 0x334B4345;
inline constexpr ULONG BCRYPT_ECDH_PUBLIC_P521_MAGIC = 0x354B4345;
inline constexpr ULONG BCRYPT_ECDSA_PUBLIC_P256_MAGIC = 0x31534345;
inline constexpr ULONG BCRYPT_ECDSA_PRIVATE_P256_MAGIC = 0x32534345;
inline constexpr ULONG BCRYPT_ECDSA_PUBLIC_P384_MAGIC = 0x33534345;
inline constexpr ULONG BCRYPT_ECDSA_PRIVATE_P384_MAGIC = 0x34534345;
inline constexpr ULONG BCRYPT_ECDSA_PUBLIC_P521_MAGIC = 0x35534345;
inline constexpr ULONG BCRYPT_ECDSA_PRIVATE_P521_MAGIC = 0x36534345;

// Property, blob and algorithm names.
inline constexpr LPCWSTR NCRYPT_ALGORITHM_GROUP_PROPERTY = u"Algorithm Group";
inline constexpr LPCWSTR NCRYPT_ALGORITHM_PROPERTY = u"Algorithm Name";
inline constexpr LPCWSTR NCRYPT_LENGTH_PROPERTY = u"Length";
inline constexpr LPCWSTR NCRYPT_NAME_PROPERTY = u"Name";
inline constexpr LPCWSTR NCRYPT_PROVIDER_HANDLE_PROPERTY = u"Provider Handle";
inline constexpr LPCWSTR NCRYPT_WINDOW_HANDLE_PROPERTY = u"HWND Handle";
inline constexpr LPCWSTR BCRYPT_RSAPUBLIC_BLOB = u"RSAPUBLICBLOB";
inline constexpr LPCWSTR BCRYPT_RSAFULLPRIVATE_BLOB = u"RSAFULLPRIVATEBLOB";
inline constexpr LPCWSTR BCRYPT_ECCPUBLIC_BLOB = u"ECCPUBLICBLOB";
inline constexpr LPCWSTR BCRYPT_ECCPRIVATE_BLOB = u"ECCPRIVATEBLOB";
inline constexpr LPCWSTR NCRYPT_RSA_ALGORITHM_GROUP = u"RSA";
inline constexpr LPCWSTR NCRYPT_ECDSA_ALGORITHM_GROUP = u"ECDSA";
inline constexpr LPCWSTR NCRYPT_ECDH_ALGORITHM_GROUP = u"ECDH";
inline constexpr LPCWSTR BCRYPT_RSA_ALGORITHM = u"RSA";
inline constexpr LPCWSTR BCRYPT_ECDSA_P256_ALGORITHM = u"ECDSA_P256";
inline constexpr LPCWSTR BCRYPT_ECDSA_P384_ALGORITHM = u"ECDSA_P384";
inline constexpr LPCWSTR BCRYPT_ECDSA_P521_ALGORITHM = u"ECDSA_P521";
inline constexpr LPCWSTR BCRYPT_MD5_ALGORITHM = u"MD5";
inline constexpr LPCWSTR BCRYPT_SHA1_ALGORITHM = u"SHA1";
inline constexpr LPCWSTR BCRYPT_SHA256_ALGORITHM = u"SHA256";
inline constexpr LPCWSTR BCRYPT_SHA384_ALGORITHM = u"SHA384";
inline constexpr LPCWSTR BCRYPT_SHA512_ALGORITHM = u"SHA512";
inline constexpr LPCWSTR MS_KEY_STORAGE_PROVIDER = u"Microsoft Software Key Storage Provider";
inline constexpr LPCWSTR MS_SMART_CARD_KEY_STORAGE_PROVIDER = u"Microsoft Smart Card Key Storage Provider";
// Properties of the keys on chip cards: the certificate stored with the key (DER), the PIN
// (set: wide text with its terminator) and the card's PIN information (PIN_INFO, read).
inline constexpr LPCWSTR NCRYPT_CERTIFICATE_PROPERTY = u"SmartCardKeyCertificate";
inline constexpr LPCWSTR NCRYPT_SCARD_PIN_ID = u"SmartCardPin";
inline constexpr LPCWSTR NCRYPT_SCARD_PIN_INFO = u"SmartCardPinInfo";
// PIN_INFO: nine 32-bit words, the second the PIN type.
inline constexpr DWORD pinInfoSize = 36;
inline constexpr std::size_t pinInfoTypeOffset = 4;
inline constexpr DWORD EmptyPinType = 3;

using NCryptFreeObjectFn = SECURITY_STATUS(NCRYPT_HANDLE object);
using NCryptFreeBufferFn = SECURITY_STATUS(void* buffer);
using NCryptSignHashFn = SECURITY_STATUS(NCRYPT_KEY_HANDLE key, void* paddingInfo, const BYTE* hash, DWORD hashLength,
                                         BYTE* signature, DWORD signatureLength, DWORD* result, DWORD flags);
using NCryptDecryptFn = SECURITY_STATUS(NCRYPT_KEY_HANDLE key, const BYTE* input, DWORD inputLength,
                                        void* paddingInfo, BYTE* output, DWORD outputLength, DWORD* result,
                                        DWORD flags);
using NCryptGetPropertyFn = SECURITY_STATUS(NCRYPT_HANDLE object, LPCWSTR property, BYTE* output,
                                            DWORD outputLength, DWORD* result, DWORD flags);
using NCryptSetPropertyFn = SECURITY_STATUS(NCRYPT_HANDLE object, LPCWSTR property, const BYTE* input,
                                            DWORD inputLength, DWORD flags);
using NCryptOpenStorageProviderFn = SECURITY_STATUS(NCRYPT_PROV_HANDLE* provider, LPCWSTR name, DWORD flags);
using NCryptEnumKeysFn = SECURITY_STATUS(NCRYPT_PROV_HANDLE provider, LPCWSTR scope, NCryptKeyName** keyName,
                                         void** enumState, DWORD flags);
using NCryptImportKeyFn = SECURITY_STATUS(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE importKey, LPCWSTR blobType,
                                          void* parameters, NCRYPT_KEY_HANDLE* key, const BYTE* data,
                                          DWORD dataLength, DWORD flags);
using NCryptCreatePersistedKeyFn = SECURITY_STATUS(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE* key,
                                                   LPCWSTR algorithm, LPCWSTR name, DWORD legacyKeySpec,
                                                   DWORD flags);
using NCryptFinalizeKeyFn = SECURITY_STATUS(NCRYPT_KEY_HANDLE key, DWORD flags);
using NCryptEnumStorageProvidersFn = SECURITY_STATUS(DWORD* count, NCryptProviderName** list, DWORD flags);
using NCryptOpenKeyFn = SECURITY_STATUS(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE* key, LPCWSTR name,
                                        DWORD legacyKeySpec, DWORD flags);
using NCryptExportKeyFn = SECURITY_STATUS(NCRYPT_KEY_HANDLE key, NCRYPT_KEY_HANDLE exportKey, LPCWSTR blobType,
                                          void* parameters, BYTE* output, DWORD outputLength, DWORD* result,
                                          DWORD flags);

// ---- Libraries

// A system library by its fixed name ("ncrypt.dll": the CNG library), or any other library
// by path; null (with the error) when it cannot be loaded. Freed with FreeLibrary.
HMODULE LoadLibraryA(LPCSTR name);
void* GetProcAddress(HMODULE module, LPCSTR name);
BOOL FreeLibrary(HMODULE module);

// ---- Processes, user tokens and impersonation

inline constexpr DWORD PROCESS_QUERY_INFORMATION = 0x0400;
inline constexpr DWORD TOKEN_DUPLICATE = 0x0002;
inline constexpr DWORD TOKEN_IMPERSONATE = 0x0004;
inline constexpr DWORD TOKEN_QUERY = 0x0008;
inline constexpr int TokenUser = 1;

// A user's security identifier: here, the user id.
struct SID {
  BYTE Revision;
  uid_t uid;
};
using PSID = SID*;
struct SID_AND_ATTRIBUTES {
  PSID Sid;
  DWORD Attributes;
};
struct TOKEN_USER {
  SID_AND_ATTRIBUTES User;
};
enum SID_NAME_USE { SidTypeUser = 1 };

HANDLE OpenProcess(DWORD access, BOOL inherit, DWORD processId);
BOOL OpenProcessToken(HANDLE process, DWORD access, HANDLE* token);
// A token of the user (what the terminal services hand out for a session's user).
HANDLE OpenUserToken(uid_t uid);
BOOL GetTokenInformation(HANDLE token, int infoClass, void* info, DWORD length, DWORD* returned);
// name and domain receive the user's name and the host name; sizes count characters.
BOOL LookupAccountSidA(LPCSTR system, PSID sid, LPSTR name, DWORD* nameSize, LPSTR domain, DWORD* domainSize,
                       SID_NAME_USE* use);
// The calling thread acts for the token's user (the current user's stores and keys are
// that user's) until it reverts.
BOOL ImpersonateLoggedOnUser(HANDLE token);
BOOL RevertToSelf();
// Process and token handles.
BOOL CloseHandle(HANDLE handle);

}  // namespace qel::wincrypt
