// The PKI library's plain functions: start-up and shut-down, sessions by media type, the
// null-safe session wrappers, library settings, and a few stand-alone cryptographic
// functions (RSA public-key operations on a certificate, signature verification, PEM key
// files, an HMAC text, buffer protection, certificate requests).
//
// Failure is a 0 (or null) result; the functions with an int* err also report a code there.
// Codes of the stand-alone functions: 54 not an RSA key, 56 missing argument, 61 certificate
// not decodable, 62 signature does not verify, 63 no public key, 64 unsupported key type,
// 65 RSA public-key operation failed, 66 no memory or no ECDSA signature, 10001..10004 the
// signature carries a SHA-1 / SHA-256 / SHA-384 / SHA-512 DigestInfo. Without a session the
// wrappers return 0 and touch nothing; QelPkiGetData, QelPkiUpdateData and QelPkiGetRandom
// also set err 67.
#pragma once

#include <openssl/types.h>

#include <cstdint>

#include "pki/QelPkiCallbacks.h"
#include "pki/QelPkiManager.h"
#include "x509/CertUtils.h"

class CertRequest;
class PaddingParams;
class QelPkiSession;

// Receives the CRL events of the chain verification (event, text).
using QelPkiProgressCallback = CertProgressCallback;

// ---- Life cycle

// The starts that register the token interfaces and the card drivers, QelPkiInit and
// QelPkiInitAll, are in pki/startup/QelPkiInit.h (library qel_pki_startup).

// Counts a start and creates the manager without configuration or registrations.
void QelPkiInitManager();
// Counts a stop; the last deletes the manager. Sessions must be closed before.
void QelPkiExit();
// Options of the manager that the next first start makes (tests give it a reader table of
// its own).
void QelPkiSetManagerOptions(const QelPkiManagerOptions& options);
void QelPkiRegisterInterface(int id, QelPkiInterfaceFactory factory, const char* name, int mediaType, int mode);
void QelPkiRefreshReaders();

// ---- Sessions

// name, p2 and p3 go to the interface's Init. Null without a start or a matching interface.
QelPkiSession* QelPkiOpenSession(int mediaType, const char* name, int p2, int p3, QelPkiStateCallback stateCallback,
                                 int* err);
void QelPkiCloseSession(QelPkiSession* session);
int QelPkiLockSession(QelPkiSession* session);
int QelPkiUnlockSession(QelPkiSession* session);

int QelPkiIsPinPadReader(QelPkiSession* session, int* out);
int QelPkiIsStatePollingSupported(QelPkiSession* session, int* out);
int QelPkiGetInfo(QelPkiSession* session, int type, int index, void* buffer, int* length);
int QelPkiGetSerialNumber(QelPkiSession* session, char* out);
int QelPkiIsCardInserted(QelPkiSession* session, int* inserted, char* name);
int QelPkiInitToken(QelPkiSession* session, int certNr, const char* userPin, const char* soPin, int* err);
int QelPkiLogout(QelPkiSession* session, int certNr, int* err);
int QelPkiCheckPin(QelPkiSession* session, int certNr, const char* pin, int* err);
int QelPkiChangePin(QelPkiSession* session, int certNr, const char* oldPin, const char* newPin, int* err);
int QelPkiUnblockPin(QelPkiSession* session, int certNr, const char* unblockCode, const char* newPin, int* err);
int QelPkiSetOption(QelPkiSession* session, int value);
int QelPkiIsNullPin(QelPkiSession* session, int certNr, int* isNull, int* second);
int QelPkiIsEnterPin(QelPkiSession* session, int certNr, int* out);
int QelPkiGetPinFlag(QelPkiSession* session, int certNr, int* out);
int QelPkiGetCert(QelPkiSession* session, int certNr, std::uint8_t* buffer, int* length);
int QelPkiGetIssuerCert(QelPkiSession* session, const std::uint8_t* cert, int certLength, std::uint8_t* buffer,
                        int* length);
int QelPkiReserved22(QelPkiSession* session, void* a1, void* a2, void* a3);
int QelPkiRsaPrivateEncrypt(QelPkiSession* session, int certNr, const std::uint8_t* in, int inLen, std::uint8_t* out,
                            int* outLen, int* err);
int QelPkiRsaPrivateDecrypt(QelPkiSession* session, int certNr, const std::uint8_t* in, int inLen,
                            const PaddingParams* params, std::uint8_t* out, int* outLen, int* err);
int QelPkiSignHash(QelPkiSession* session, int certNr, const std::uint8_t* hash, int hashLen,
                   const PaddingParams* params, std::uint8_t* signature, int* sigLen, int* err);
int QelPkiKeyGenerate(QelPkiSession* session, int certNr, const std::uint8_t* block, int blockLen, int reserved,
                      int* err);
int QelPkiReserved27(QelPkiSession* session, void* a1, void* a2, void* a3, void* a4, void* a5, void* a6, void* a7,
                     void* a8);
int QelPkiGetAvailableEntries(QelPkiSession* session, int type, const void* config, int configLength, void* out,
                              int* outLength);
int QelPkiGetData(QelPkiSession* session, int type, int index, std::uint8_t* buffer, int* length, int* err);
int QelPkiUpdateData(QelPkiSession* session, int type, int index, const std::uint8_t* data, int length, int* err);
int QelPkiGetRandom(QelPkiSession* session, std::uint8_t* buffer, int length, int* err);
int QelPkiCopyEntryFrom(QelPkiSession* session, unsigned flags, QelPkiSession* source, int sourceIndex,
                        int targetIndex);
int QelPkiCopyAllFrom(QelPkiSession* session, unsigned flags, QelPkiSession* source);
int QelPkiSaveToFile(QelPkiSession* session, const char* path, const char* pin);
int QelPkiCreateCertRequest(QelPkiSession* session, const char* challenge, int keyIndex, int certIndex,
                            std::uint8_t* buffer, int* length);
// The key object of certNr, owned by the session's interface: a caller that keeps it takes
// its own reference (EVP_PKEY_up_ref).
EVP_PKEY* QelPkiGetSigningKey(QelPkiSession* session, int certNr);
int QelPkiReserved44(QelPkiSession* session);

// ---- Session values and texts

// With a session its error text; without one the start-up error text (German for lang 1);
// "" while the library is not started.
const char* QelPkiGetErrorText(QelPkiSession* session, int lang);
int QelPkiGetSessionValue(QelPkiSession* session);
void QelPkiSetSessionValue(QelPkiSession* session, int value);
void QelPkiSetSessionLogCallback(QelPkiSession* session, QelPkiLogCallback callback, unsigned level);

// ---- Library settings (ignored, or 0, while the library is not started)

void QelPkiSetLogCallback(QelPkiLogCallback callback, unsigned level);
// Works without a start.
void QelPkiSetProgressCallback(QelPkiProgressCallback callback);
QelPkiProgressCallback QelPkiGetProgressCallback();
void QelPkiSetLanguage(int lang);
void QelPkiSetTextFilePrefix(const char* prefix);
void QelPkiSetTextDirectory(const char* dir);
unsigned QelPkiGetFlags();
// The index-th reader of the interface in the reader table into out (96 characters).
int QelPkiGetReaderName(int interfaceId, int index, char* out);
int QelPkiGetPcScReaderName(int index, char* out);

// ---- Stand-alone functions

// Protected-buffer encipherment with the caller's 24-byte key.
int QelPkiProtectBuffer(const std::uint8_t* in, int len, std::uint8_t* out, const std::uint8_t* key);
int QelPkiUnprotectBuffer(const std::uint8_t* in, int len, std::uint8_t* out, const std::uint8_t* key);
// HMAC-SHA-256 of text as 64 lower-case hex characters and a NUL; outLen must be at least 65.
int QelPkiHmacSha256Hex(const std::uint8_t* key, int keyLen, const char* text, char* out, unsigned outLen);
// An RSA private key from a PEM file (password at most 1023 characters) as PKCS#1 DER.
int QelPkiReadPemKeyFile(const char* path, const char* password, std::uint8_t* out, int* outLen);
// A PKCS#1 RSAPrivateKey as traditional PEM enciphered with 3DES-CBC under the password
// (required), mode 0600. 1 when the key was written.
int QelPkiWritePemKeyFile(const char* path, const char* password, const std::uint8_t* der, int derLen);
// The certificate's RSA key as PKCS#1 RSAPublicKey DER. Here and in the two functions below,
// *outLen holds the room of out on entry and the length written on success (0 on failure
// for the two below).
int QelPkiGetRsaPublicKey(const std::uint8_t* certDer, int certLen, std::uint8_t* out, int* outLen);
// What the key's owner signed with PKCS#1 v1.5 (type 1).
int QelPkiRsaPublicDecrypt(const std::uint8_t* certDer, int certLen, const std::uint8_t* in, int inLen,
                           std::uint8_t* out, int* outLen);
// PKCS#1 v1.5 (type 2) encryption to the certificate's key; err 54 for another key type, 63
// without a usable key, 65 when it fails.
int QelPkiRsaPublicEncrypt(const std::uint8_t* certDer, int certLen, const std::uint8_t* in, int inLen,
                           std::uint8_t* out, int* outLen, int* err);
// 1 when sig is a signature of hash under the certificate's key (params: null means
// PKCS#1 v1.5 and raw r|s ECDSA).
int QelPkiVerifySignature(const std::uint8_t* certDer, int certLen, const std::uint8_t* sig, int sigLen,
                          const std::uint8_t* hash, int hashLen, const PaddingParams* params, int* err);

// ---- Certificate requests (0 for a null request)

CertRequest* QelPkiCertRequestNew();
void QelPkiCertRequestFree(CertRequest* req);
int QelPkiCertRequestAddExtension(CertRequest* req, int nid, const char* value);
int QelPkiCertRequestAddSubjectEntry(CertRequest* req, const char* field, const char* value);
int QelPkiCertRequestSetVersion(CertRequest* req, int version);
int QelPkiCertRequestBuild(CertRequest* req, int keyNr, QelPkiSession* session);
int QelPkiCertRequestIssueCertificate(CertRequest* req, int keyNr, QelPkiSession* session, int serial, int days);
int QelPkiCertRequestOutput(CertRequest* req, int format, std::uint8_t* buffer, int* length);
int QelPkiCertRequestGetResult(CertRequest* req, std::uint8_t* buffer, int* length);
int QelPkiCertRequestWritePemFile(CertRequest* req, const char* path);

// ---- Certificate and CRL information (no session needed)
//
// Certificates and CRLs in DER. Results are 1 on success and 0 on failure; an output buffer
// is written only when its length (in *outLength on entry) is large enough, and then
// *outLength is set to the size written. Codes of the verifications: 64 issuer without
// usable public key, 2002 no issuer for the certificate, 2103 certificate not decodable,
// 2104 no issuer for a CA certificate, 2024 / 2025 / 2106 the CA-level forms of the CRL codes
// 2011 / 2012 / 2023, 2110 root self-signature invalid, 2116 refused in FIPS mode, and the
// codes of the certificate utilities.

// One requested property. Texts are NUL-terminated and cut to the field; binary values
// (ids 75, 105, 106) set length.
struct CertPropertyEntry {
  std::int32_t id;
  std::int32_t length;
  std::int32_t reserved;
  char value[256];
};

// What QelPkiVerifyCertChain checks.
struct CertChainCheck {
  const std::uint8_t* cert;
  std::int32_t certLength;
  const CertEntry* trusted;  // issuer candidates, in the certificate utilities' list format
  std::int32_t trustedCount;
  const char* crlDir;    // CRLs for the certificate itself; null: no CRL check at that level
  const char* caCrlDir;  // CRLs for the CA certificates; null: none
  const char* caDir;     // directory of CA certificate files
  unsigned flags;        // flags of VerifyCertWithIssuer; 0x20 also asks the system stores
  const CertCondition* conditions;
  std::int32_t conditionCount;
};

// Property ids: 11 issuer (one-line form), 12-18 its commonName, countryName,
// stateOrProvinceName, localityName, organizationalUnitName, organizationName,
// emailAddress, 23-25 its surname, givenName, title; 31-38, 43-45 the same of the subject,
// 39-42 the subject's second to fifth organizationalUnitName; 51 / 52 notBefore / notAfter
// (display form), 111 / 112 the same compact; 53 serial "01:A2", 55 serial "01A2"; 56 "1"
// when FIPS conform, else "0"; 61 / 62 / 63 MD5 / SHA-1 / SHA-256 fingerprint; 71 key
// description; 74 MD5 of the SubjectPublicKeyInfo (hex); 75 DER of the EC curve's OID; 101
// subject key id, 102 authority key id, 104 authority serial ("AB:CD"); 105 SHA-1 of the
// public key bits; 106 the authority key id bytes; 121 key usage bits as a decimal number
// (ASN.1 bit k as 2^k); 122 extended key usages "oid;oid;". Other ids stay empty. Every
// entry is cleared first; 0 when der does not decode.
int QelPkiGetCertProperties(const std::uint8_t* der, int length, CertPropertyEntry* entries, int count);
// One text property into text (emptied first); 0 when der does not decode or the text does
// not fit textLength with its NUL. Binary ids give the empty text.
int QelPkiGetCertProperty(const std::uint8_t* der, int length, int id, char* text, int textLength);
// Ids of a distinguished name: 1 one-line form, 2-8 as 12-18 above, 9-12 the second to fifth
// organizationalUnitName, 13-15 surname, givenName, title.
int QelPkiGetNameEntries(const std::uint8_t* nameDer, int length, CertPropertyEntry* entries, int count);
// Whole days until notAfter into *days; 0 when that time is not after now.
int QelPkiGetCertDaysLeft(const std::uint8_t* der, int length, int* days);
// 1 when the second certificate issued the first by name and key identifier (no signature
// check).
int QelPkiIsIssuerOf(const std::uint8_t* certDer, int certLength, const std::uint8_t* issuerDer, int issuerLength);

// A certificate file (PEM or DER) as DER.
int QelPkiReadCertFile(const char* path, std::uint8_t* out, int* outLength);
// Writes PEM for ".pem", DER for ".der", ".cer", ".crt"; other names are refused.
int QelPkiWriteCertFile(const char* path, const std::uint8_t* der, int length);
// A CRL file as DER: ".crl" (any case) is read as DER, any other name as PEM.
int QelPkiReadCrlFile(const char* path, std::uint8_t* out, int* outLength);
// Writes DER for ".crl", PEM for ".pem" (any case); 1 when decoded and written.
int QelPkiWriteCrlFile(const char* path, const std::uint8_t* der, unsigned length);
// The description blocks of X509MifCert / X509MifCrl; a null out asks for the size only.
int QelPkiGetCertInfo(const std::uint8_t* der, int length, void* out, unsigned* outLength);
int QelPkiGetCrlInfo(const std::uint8_t* der, int length, void* out, unsigned* outLength);
// 1 outside FIPS mode; in FIPS mode whether the certificate's key and signature are FIPS
// algorithms.
int QelPkiIsCertFipsConform(const std::uint8_t* der, int length);

// The certificate files of a directory (.der, .cer, .crt, .pem, in name order), one per call,
// as DER; the caller keeps the search state.
int QelPkiFindFirstCertFile(const char* dir, FindState* search, std::uint8_t* out, int* outLength);
int QelPkiFindNextCertFile(const char* dir, FindState* search, std::uint8_t* out, int* outLength);
// The first certificate file of dir that issued the certificate (QelPkiIsIssuerOf).
int QelPkiFindIssuerInDirectory(const char* dir, const std::uint8_t* certDer, int length, std::uint8_t* out,
                                int* outLength);
// The first certificate file of dir whose one-line subject (at most 255 characters, as id 31)
// equals subject.
int QelPkiFindCertBySubject(const char* dir, const char* subject, std::uint8_t* out, int* outLength);

// Revocation of the certificate by the CRL file, signed by the issuer (CheckCertAgainstCrlFile).
int QelPkiCheckCertCrlFile(const std::uint8_t* certDer, int certLength, const std::uint8_t* issuerDer,
                           int issuerLength, const char* crlPath, int* err);
// Verifies the certificate with its issuer from dir (flags 0, no key usage required).
int QelPkiVerifyCertInDirectory(const std::uint8_t* certDer, int certLength, const char* dir, int* err);
// Walks the chain to a self-signed root: the issuer of each level from the trusted list,
// else the CA directory (then, with flag 0x20, the system stores), verified with its issuer,
// the conditions checked at the end entity, revocation checked where a CRL directory is given,
// and the root's self-signature. A missing CRL (2003) is reported to the progress callback
// (event 8 end entity, 9 CA, with the issuer's common name) when qelpki.conf sets
// EnableCrlInfo, and the walk goes on; so do CRLs not yet valid or expired. text receives the
// failed condition, or "(Root Certificate)" when FIPS mode refused the root's signature.
int QelPkiVerifyCertChain(const CertChainCheck* check, char* text, int textLength, int* err);
