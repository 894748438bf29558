// The key operations of CspInterface: signing, raw RSA private encryption and decryption
// through CNG or CryptoAPI, the public key, and certificate and key imports.
//
// Outputs never exceed the caller's capacity; CryptoAPI inputs and blobs are bounded by
// their working buffers (inputs beyond them are refused); private blobs are wiped.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "mivera/OpenSslPtr.h"
#include "pal/ScopeGuard.h"
#include "pal/WinError.h"
#include "pki/CallerBuffer.h"
#include "pki/EcDsaSignConverter.h"
#include "pki/PaddingParams.h"
#include "pki/PkiErrors.h"
#include "pki/PublicKeyDer.h"
#include "pki/SecretBuffer.h"
#include "pki/interfaces/CspInterface.h"
#include "util/CodePage.h"
#include "x509/KeyNumbers.h"
#include "x509/OpenSslSupport.h"

using namespace qel::wincrypt;
using qel::mivera::EvpPkeyPtr;
using qel::mivera::OpenSslPtr;

namespace message = qel::pki::message;

namespace {

constexpr const char* prefix = CspInterface::errorPrefix;

using Bytes = std::vector<std::uint8_t>;

// Working buffer of signCapi; a signature must be shorter than 1024 bytes and fit the caller's
// capacity.
constexpr int signatureBuffer = 1024;
// decryptCapi's secret buffer; ciphertexts longer than 2048 bytes are refused.
constexpr int decryptBuffer = 2048;
// Capacity of the public key blobs exported in getCngPublicKey and getCapiPublicKey.
constexpr int exportBuffer = 4000;
// Largest private key blob that updatePrivKeyCng builds.
constexpr int cngBlobLimit = 4096;
// Largest PRIVATEKEYBLOB that updatePrivKeyCapi builds.
constexpr int capiBlobLimit = 4000;
// Largest coordinate length getCngPublicKey accepts from an ECC public blob.
constexpr int maxEcKeyBytes = 128;
// updatePrivKeyCapi tries container numbers 0 to 999 and gives up with NTE_EXISTS after that.
constexpr int maxCapiContainer = 999;
// Imported key and container names are this prefix followed by a decimal number.
constexpr const char* importPrefix = "QELHWKEY";
constexpr const char16_t* importProvider = u"Microsoft Software Key Storage Provider";
constexpr const char16_t* importCapiProvider = u"Microsoft Enhanced Cryptographic Provider v1.0";

// The CryptoAPI hash of an input: what its length says it is.
struct CapiHashRow {
  // signCapi picks the row whose length equals the input's. For example, 51 bytes are a SHA-256
  // DigestInfo: 19 prefix bytes, then the 32-byte hash.
  int length;
  ALG_ID algorithm;
  int offset;  // where the hash value starts (behind a DigestInfo prefix)
  // Flags for CryptSignHash. Bare hashes use CRYPT_NOHASHOID, so no algorithm OID is added;
  // DigestInfo rows use 0, so CryptoAPI adds the OID that was skipped at offset.
  DWORD flags;
};
constexpr std::array<CapiHashRow, 10> capiHashRows{{
    {16, CALG_MD5, 0, CRYPT_NOHASHOID},
    {20, CALG_SHA1, 0, CRYPT_NOHASHOID},
    {32, CALG_SHA_256, 0, CRYPT_NOHASHOID},
    {35, CALG_SHA1, 15, 0},
    {36, CALG_SSL3_SHAMD5, 0, CRYPT_NOHASHOID},
    {48, CALG_SHA_384, 0, CRYPT_NOHASHOID},
    {51, CALG_SHA_256, 19, 0},
    {64, CALG_SHA_512, 0, CRYPT_NOHASHOID},
    {67, CALG_SHA_384, 19, 0},
    {83, CALG_SHA_512, 19, 0},
}};

// The CNG hash name for a PSS hash id; an unknown id gives an empty name.
const char16_t* pssAlgorithm(int hashId) {
  switch (hashId) {
    case PaddingParams::sha1:
      return BCRYPT_SHA1_ALGORITHM;
    case PaddingParams::sha256:
      return BCRYPT_SHA256_ALGORITHM;
    case PaddingParams::sha384:
      return BCRYPT_SHA384_ALGORITHM;
    case PaddingParams::sha512:
      return BCRYPT_SHA512_ALGORITHM;
    default:
      return u"";
  }
}

// Reads four bytes as little-endian; for example, 01 00 00 00 gives 1.
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Appends value as four little-endian bytes, the field order of the CNG and CryptoAPI blob
// headers.
void putLe32(Bytes& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
}

int roundUp(int value, int multiple) { return (value + multiple - 1) / multiple * multiple; }

// Appends number left-padded with zeros to width bytes (big-endian), or reversed (little-endian);
// false when it does not fit.
bool putNumber(Bytes& out, const Bytes& number, int width, bool littleEndian) {
  // For value 01 00 01 at width 4, the field is 00 01 00 01, or 01 00 01 00 when little-endian.
  if (number.size() > static_cast<std::size_t>(width)) {
    return false;
  }
  Bytes field(static_cast<std::size_t>(width) - number.size(), 0);
  field.insert(field.end(), number.begin(), number.end());
  if (littleEndian) {
    std::reverse(field.begin(), field.end());
  }
  out.insert(out.end(), field.begin(), field.end());
  // The temporary field is wiped because it can hold private key material.
  qel::pki::wipe(field);
  return true;
}

// PKCS#1 RSAPublicKey of modulus and exponent (big-endian).
std::string rsaPublicKeyDer(const Bytes& modulus, const Bytes& exponent) {
  // i2d_PublicKey of an RSA key writes the PKCS#1 RSAPublicKey structure.
  const EvpPkeyPtr key = qel::x509::rsaPublicKeyFrom(modulus, exponent);
  return qel::x509::toDer<EVP_PKEY>(key.get(), i2d_PublicKey);
}

// SubjectPublicKeyInfo of the point 04 | X | Y on the named curve.
std::string ecPublicKeyInfo(const char* curve, const Bytes& point) {
  const EvpPkeyPtr key = qel::x509::ecKeyFrom(curve, point, {});
  return qel::x509::toDer<EVP_PKEY>(key.get(), i2d_PUBKEY);
}

// The OpenSSL curve of an ECC public blob's magic; null for another magic.
const char* curveOfMagic(std::uint32_t magic) {
  // ECDH and ECDSA public blobs of the same size map to the same OpenSSL curve.
  switch (magic) {
    case BCRYPT_ECDH_PUBLIC_P256_MAGIC:
    case BCRYPT_ECDSA_PUBLIC_P256_MAGIC:
      return "prime256v1";
    case BCRYPT_ECDH_PUBLIC_P384_MAGIC:
    case BCRYPT_ECDSA_PUBLIC_P384_MAGIC:
      return "secp384r1";
    case BCRYPT_ECDH_PUBLIC_P521_MAGIC:
    case BCRYPT_ECDSA_PUBLIC_P521_MAGIC:
      return "secp521r1";
    default:
      return nullptr;
  }
}

// The CNG names of a curve: algorithm, private blob magic.
struct CngCurve {
  const char* curve;
  const char16_t* algorithm;
  std::uint32_t privateMagic;
  // Width of each coordinate and of the scalar. P-521's 521 bits round up to 66 bytes.
  int keyBytes;
};
constexpr std::array<CngCurve, 3> cngCurves{{
    {"prime256v1", BCRYPT_ECDSA_P256_ALGORITHM, BCRYPT_ECDSA_PRIVATE_P256_MAGIC, 32},
    {"secp384r1", BCRYPT_ECDSA_P384_ALGORITHM, BCRYPT_ECDSA_PRIVATE_P384_MAGIC, 48},
    {"secp521r1", BCRYPT_ECDSA_P521_ALGORITHM, BCRYPT_ECDSA_PRIVATE_P521_MAGIC, 66},
}};

// The number behind "QELHWKEY" in a key name; 0 for another name.
int importNumber(const std::string& name) {
  // rfind(prefix, 0) tests for the prefix at the start. atoi reads the digits that follow, so
  // "QELHWKEY12" gives 12 and "QELHWKEYx" gives 0.
  if (name.rfind(importPrefix, 0) != 0) {
    return 0;
  }
  return std::atoi(name.c_str() + std::strlen(importPrefix));
}

}  // namespace

// ---- Handles

void CspInterface::releaseKeyHandles() {
  // Only owned handles are freed: a CNG key through FreeObject, anything else as a CryptoAPI
  // context. The fields are reset in every case, so a handle not owned is just forgotten.
  if (keyHandle_ != 0 && handleOwned_ != 0) {
    if (holdsCngKey() && ncrypt_.FreeObject != nullptr) {
      ncrypt_.FreeObject(keyHandle_);
    } else {
      CryptReleaseContext(keyHandle_, 0);
    }
  }
  keyHandle_ = 0;
  keySpec_ = 0;
  handleOwned_ = 0;
  if (userKey_ != 0) {
    CryptDestroyKey(userKey_);
    userKey_ = 0;
  }
}

bool CspInterface::checkKeyType(NCRYPT_KEY_HANDLE key, std::u16string_view group) {
  // Holds 8 wide characters; the group names compared here ("RSA", "ECDSA", "ECDH") fit.
  std::array<char16_t, 8> name{};  // 16 bytes
  DWORD length = 0;
  const SECURITY_STATUS status = ncrypt_.GetProperty(key, NCRYPT_ALGORITHM_GROUP_PROPERTY,
                                                     reinterpret_cast<BYTE*>(name.data()), sizeof name, &length, 0);
  if (status != 0) {
    Log(LogLevel::error, "CNG: getting algorithm group failed (NCryptGetProperty status=0x%x)",
        static_cast<unsigned>(status));
    return false;
  }
  // length is in bytes; it is capped to the array and cut at the first NUL, so "RSA\0" compares
  // equal to "RSA".
  const std::u16string_view read(name.data(), std::min<std::size_t>(length / sizeof(char16_t), name.size()));
  const std::u16string_view text = read.substr(0, read.find(u'\0'));
  Log(LogLevel::detail, "CNG: checkKeyType: key is of algorithm group %s", Utf16ToAnsi(text).c_str());
  return text == group;
}

// The shared preamble of the key operations. It checks the buffers and, in smart-card mode, opens
// the entry's key handles; other modes open nothing here.
bool CspInterface::keyOperationReady(int certNr, const std::uint8_t* in, int inLength, const std::uint8_t* out,
                                     int* outLength, int* err) {
  *err = 0;
  if (in == nullptr || inLength < 0 || out == nullptr || outLength == nullptr) {
    *err = qel::pki::errBadParameter;
    fail<message::invalidParameter>(outLength, prefix);
    return false;
  }
  if (cspType_ == modeSmartCard && !getTokenHndls(certNr)) {
    *err = qel::pki::errNoKeyEntry;
    *outLength = 0;
    return false;
  }
  return true;
}

int CspInterface::noKeyHandle(int* outLength, int* err) {
  *err = qel::pki::errNoKeyEntry;
  return fail<message::privateKeyNotFound>(outLength, prefix);
}

int CspInterface::notActing(int* outLength, int* err) {
  *err = qel::pki::errAccessDenied;
  return fail<message::accessDenied>(outLength, prefix);
}

// Too-small codes always become errBufferTooSmall. For other codes, an *err the caller already set
// (decryptCapi stores the raw code) is kept; otherwise *err becomes errKeyOperation.
int CspInterface::keyOperationFailed(int* outLength, int* err, DWORD code) {
  if (code == NTE_BUFFER_TOO_SMALL || code == ERROR_MORE_DATA) {
    *err = qel::pki::errBufferTooSmall;
    return fail<message::bufferTooSmall>(outLength, prefix);
  }
  if (*err == 0) {
    *err = qel::pki::errKeyOperation;
  }
  return fail<message::keyOperationFailed>(outLength, prefix, code);
}

// ---- Slot operations

int CspInterface::SignHash(int certNr, const std::uint8_t* hash, int hashLength, const PaddingParams* params,
                           std::uint8_t* signature, int* signatureLength, int* err) {
  // cspLock_ is held for the whole operation, so the reader watch cannot release keyHandle_
  // meanwhile. A null err is redirected to a local, so the helpers can always write it.
  std::lock_guard lock(cspLock_);
  int ignored = 0;
  err = err != nullptr ? err : &ignored;
  if (!keyOperationReady(certNr, hash, hashLength, signature, signatureLength, err)) {
    return 0;
  }
  // The Impersonation guard must succeed before the key is used; otherwise the call ends with
  // access denied.
  Impersonation acting(*this);
  if (!acting) {
    return notActing(signatureLength, err);
  }
  if (keyHandle_ == 0) {
    Log(LogLevel::error, "CSP: SignHash: no handle! (no cert found?)");
    return noKeyHandle(signatureLength, err);
  }
  // CNG signs RSA keys with PKCS#1 or PSS padding and EC keys with none. CryptoAPI picks the hash
  // by the input length.
  if (usesCng()) {
    Log(LogLevel::step, "CNG: SignHash");
    return signCng(hash, hashLength, params, signature, signatureLength, err, false);
  }
  Log(LogLevel::step, "CSP: SignHash --> RsaPrivatEncrypt");
  return signCapi(hash, hashLength, signature, signatureLength, err);
}

int CspInterface::RsaPrivateEncrypt(int certNr, const std::uint8_t* in, int inLength, std::uint8_t* out,
                                    int* outLength, int* err) {
  std::lock_guard lock(cspLock_);
  int ignored = 0;
  err = err != nullptr ? err : &ignored;
  if (!keyOperationReady(certNr, in, inLength, out, outLength, err)) {
    return 0;
  }
  Impersonation acting(*this);
  if (!acting) {
    return notActing(outLength, err);
  }
  if (keyHandle_ == 0) {
    Log(LogLevel::error, "CSP: RsaPrivatEncrypt: no handle! (no cert found?)");
    return noKeyHandle(outLength, err);
  }
  if (usesCng()) {
    Log(LogLevel::step, "CNG: RsaPrivatEncrypt --> SignHash");
    // CNG raw encryption goes through signCng with raw set and no params, so RSA gets PKCS#1
    // padding and a non-RSA key is refused.
    return signCng(in, inLength, nullptr, out, outLength, err, true);
  }
  Log(LogLevel::step, "CSP: RsaPrivatEncrypt");
  return signCapi(in, inLength, out, outLength, err);
}

int CspInterface::RsaPrivateDecrypt(int certNr, const std::uint8_t* in, int inLength, const PaddingParams* params,
                                    std::uint8_t* out, int* outLength, int* err) {
  std::lock_guard lock(cspLock_);
  int ignored = 0;
  err = err != nullptr ? err : &ignored;
  if (!keyOperationReady(certNr, in, inLength, out, outLength, err)) {
    return 0;
  }
  if (keyHandle_ == 0) {
    Log(LogLevel::error, "CSP: RsaPrivateDecrypt: no handle! (no cert found?)");
    return noKeyHandle(outLength, err);
  }
  // Decryption does not impersonate.
  if (usesCng()) {
    return decryptCng(in, inLength, params, out, outLength, err);
  }
  return decryptCapi(in, inLength, params, out, outLength, err);
}

int CspInterface::GetData(int type, int certNr, std::uint8_t* buffer, int* length, int* err) {
  std::lock_guard lock(cspLock_);
  int ignored = 0;
  // Like the redirection in the operations above, a null err is pointed at a local.
  err = qel::pki::errOrIgnored(err, ignored);
  *err = 0;
  // The public key is the only readable data type.
  if (type != dataPublicKey) {
    *err = qel::pki::errNotSupported;
    return fail<message::notSupported>(length, prefix);
  }
  if (buffer == nullptr || length == nullptr) {
    *err = qel::pki::errBadParameter;
    return fail<message::invalidParameter>(length, prefix);
  }
  if (cspType_ == modeSmartCard && !getTokenHndls(certNr)) {
    *err = qel::pki::errNoKeyEntry;
    *length = 0;
    return 0;
  }
  return getPublicKey(buffer, length, err);
}

int CspInterface::UpdateData(int type, int /*certNr*/, const std::uint8_t* data, int length, int* err) {
  std::lock_guard lock(cspLock_);
  int ignored = 0;
  err = qel::pki::errOrIgnored(err, ignored);
  *err = 0;
  if (data == nullptr || length <= 0) {
    *err = qel::pki::errBadParameter;
    return fail<message::invalidParameter>(prefix);
  }
  Impersonation acting(*this);
  if (!acting) {
    return notActing(nullptr, err);
  }
  const bool known = type == dataCertificate || type == dataPrivateKey;
  if (!known || cspType_ != modeService) {
    // Imports go to the local machine's store and key storage only.
    *err = qel::pki::errNotSupported;
    return fail<message::notSupported>(prefix);
  }
  const int done = type == dataCertificate ? updateCertificate(data, length) : updatePrivateKey(data, length);
  // Any import failure is reported as errKeyOperation; the helper has already set the detailed
  // message.
  if (done == 0) {
    *err = qel::pki::errKeyOperation;
  }
  return done;
}

// ---- Signing

int CspInterface::signCng(const std::uint8_t* in, int inLength, const PaddingParams* params, std::uint8_t* out,
                          int* outLength, int* err, bool raw) {
  // The capacity is taken before *outLength is zeroed and *err preset, so every early return
  // reports nothing produced.
  const int capacity = std::max(*outLength, 0);
  *outLength = 0;
  *err = qel::pki::errKeyOperation;
  BCRYPT_PKCS1_PADDING_INFO pkcs1{nullptr};
  BCRYPT_PSS_PADDING_INFO pss{nullptr, 0};
  void* paddingInfo = nullptr;
  DWORD flags = 0;
  // RSA keys use PSS when params ask for it and PKCS#1 otherwise. Other keys sign with no padding
  // info and flags 0.
  const bool rsa = checkKeyType(keyHandle_, NCRYPT_RSA_ALGORITHM_GROUP);
  if (rsa) {
    if (params != nullptr && params->IsPss()) {
      // PSS needs the input length to match the digest named in params.
      if (CheckHashLength(static_cast<unsigned>(inLength), params->GetDigest()) == 0) {
        *err = qel::pki::errBadParameter;
        return fail<message::invalidParameter>(outLength, prefix);
      }
      pss = {pssAlgorithm(params->GetHashId()), static_cast<ULONG>(params->GetSaltLength())};
      paddingInfo = &pss;
      flags = BCRYPT_PAD_PSS;
    } else {
      paddingInfo = &pkcs1;
      flags = BCRYPT_PAD_PKCS1;
    }
  } else if (raw) {
    Log(LogLevel::error, "CNG: RsaPrivatEncrypt: only RSA is supported.");
    *err = qel::pki::errNotSupported;
    return fail<message::notSupported>(outLength, prefix);
  }
  DWORD produced = 0;
  const SECURITY_STATUS status = ncrypt_.SignHash(keyHandle_, paddingInfo, in, static_cast<DWORD>(inLength), out,
                                                  static_cast<DWORD>(capacity), &produced, flags);
  if (status != 0) {
    const auto code = static_cast<DWORD>(status);
    if (code == NTE_SILENT_CONTEXT) {
      Log(LogLevel::error, "CNG: SignHash failed, due to silent flag");
    } else if (code == scard::eCancelled) {
      Log(LogLevel::error, "CNG: SignHash failed (NCryptSignHash cancelled, status=0x%x)", code);
    } else if (code == scard::eTimeout) {
      Log(LogLevel::error, "CNG: SignHash failed (NCryptSignHash timeout, status=0x%x)", code);
    } else if (code == scard::wCancelledByUser) {
      Log(LogLevel::error, "CNG: SignHash failed (NCryptSignHash cancelled by user, status=0x%x)", code);
    } else {
      Log(LogLevel::error, "CNG: SignHash failed (NCryptSignHash status=0x%x)", code);
    }
    return keyOperationFailed(outLength, err, code);
  }
  // produced is capped to the capacity before it is used as a length.
  produced = std::min(produced, static_cast<DWORD>(capacity));
  // For ECDSA and ECDH keys, CNG's r|s output is copied aside, because out is overwritten with raw
  // or DER form. Half the length is one number, so a 64-byte P-256 signature gives 32. A DER form
  // that exceeds the capacity is reported as buffer too small.
  if (!rsa && (checkKeyType(keyHandle_, NCRYPT_ECDSA_ALGORITHM_GROUP) ||
               checkKeyType(keyHandle_, NCRYPT_ECDH_ALGORITHM_GROUP))) {
    // CNG answers r | s; the caller asked for that or for DER.
    const Bytes rawSignature(out, out + produced);
    EcDsaSignConverter converter(rawSignature.data(), static_cast<unsigned>(rawSignature.size()), false);
    unsigned converted = 0;
    if (converter.getSignature(params != nullptr && params->IsDerSignature(), out, &converted,
                               static_cast<unsigned>(capacity), static_cast<int>(rawSignature.size() / 2)) == 0) {
      Log(LogLevel::error, "CNG: EcDsaSignConverter getSignature failed");
      return keyOperationFailed(outLength, err, NTE_BUFFER_TOO_SMALL);
    }
    produced = converted;
  }
  Log(LogLevel::step, "CNG: SignHash ok outLen=%ld", static_cast<long>(produced));
  *outLength = static_cast<int>(produced);
  *err = 0;
  return 1;
}

int CspInterface::signCapi(const std::uint8_t* in, int inLength, std::uint8_t* out, int* outLength, int* err) {
  // The row is chosen by input length: 20 bytes are a bare SHA-1 hash; 35 bytes are a SHA-1
  // DigestInfo whose hash starts after 15 bytes.
  const auto row = std::find_if(capiHashRows.begin(), capiHashRows.end(),
                                [inLength](const CapiHashRow& r) { return r.length == inLength; });
  if (row == capiHashRows.end()) {
    Log(LogLevel::error, "CSP: RsaPrivatEncrypt: wrong Hash len !");
    *err = qel::pki::errBadParameter;
    return fail<message::invalidParameter>(outLength, prefix);
  }
  HCRYPTHASH hash = 0;
  // The hash object is made on the container context. HP_HASHVAL then sets its value directly, so
  // the input is not hashed again.
  if (CryptCreateHash(keyHandle_, row->algorithm, 0, 0, &hash) == 0) {
    Log(LogLevel::error, "CSP: RsaPrivatEncrypt: Could not create Hash-Object!");
    return keyOperationFailed(outLength, err, qel::lastError());
  }
  const qel::ScopeGuard destroyHash([hash] { CryptDestroyHash(hash); });
  if (CryptSetHashParam(hash, HP_HASHVAL, in + row->offset, 0) == 0) {
    Log(LogLevel::error, "CSP: RsaPrivatEncrypt: Could not write Hash-Data!");
    return keyOperationFailed(outLength, err, qel::lastError());
  }
  // The caller's capacity bounds the signature as much as the working buffer does.
  const DWORD room = static_cast<DWORD>(std::clamp(*outLength, 0, signatureBuffer));
  std::array<BYTE, signatureBuffer> buffer{};
  DWORD length = room;
  BOOL signed_ = CryptSignHashA(hash, keySpec_, nullptr, row->flags, buffer.data(), &length);
  if (signed_ == 0) {
    const DWORD error = qel::lastError();
    // When the provider rejects CRYPT_NOHASHOID, signing is retried with flags 0; length is reset
    // because the failed call may have changed it.
    if (error == NTE_BAD_FLAGS || error == NTE_BAD_SIGNATURE) {
      Log(LogLevel::error,
          "CSP: RsaPrivatEncrypt: CryptSignHash does not support CRYPT_NOHASHOID flag - CryptoAPI is too old");
      length = room;
      signed_ = CryptSignHashA(hash, keySpec_, nullptr, 0, buffer.data(), &length);
    }
  }
  if (signed_ == 0) {
    const DWORD error = qel::lastError();
    Log(LogLevel::error, "CSP: RsaPrivatEncrypt: Could not sign the hash! (err=0x%lx)",
        static_cast<unsigned long>(error));
    return keyOperationFailed(outLength, err, error);
  }
  Log(LogLevel::step, "CSP: RsaPrivatEncrypt ok outLen=%ld", static_cast<long>(length));
  // The signature must have 1 to 1023 bytes and fit room; a result over room is reported as a
  // short buffer.
  if (length < 1 || length >= static_cast<DWORD>(signatureBuffer) || length > room) {
    return keyOperationFailed(outLength, err, length > room ? NTE_BUFFER_TOO_SMALL : NTE_BAD_SIGNATURE);
  }
  *outLength = static_cast<int>(length);
  // CryptoAPI signatures are little-endian.
  std::reverse_copy(buffer.begin(), buffer.begin() + length, out);
  return 1;
}

// ---- Decryption

int CspInterface::decryptCng(const std::uint8_t* in, int inLength, const PaddingParams* params, std::uint8_t* out,
                             int* outLength, int* err) {
  Log(LogLevel::step, "CNG: RsaPrivatDecrypt");
  const int capacity = std::max(*outLength, 0);
  *outLength = 0;
  // Only an explicit none padding turns padding off; null params and every other padding use
  // PKCS#1.
  const DWORD flag =
      params != nullptr && params->GetPadding() == PaddingParams::none ? NCRYPT_NO_PADDING_FLAG : NCRYPT_PAD_PKCS1_FLAG;
  if (!checkKeyType(keyHandle_, NCRYPT_RSA_ALGORITHM_GROUP)) {
    Log(LogLevel::error, "CNG: RsaPrivatDecrypt: only RSA is supported.");
    *err = qel::pki::errNotSupported;
    return fail<message::decryptNotSupported>(outLength, prefix);
  }
  DWORD produced = 0;
  const SECURITY_STATUS status = ncrypt_.Decrypt(keyHandle_, in, static_cast<DWORD>(inLength), nullptr, out,
                                                 static_cast<DWORD>(capacity), &produced, flag);
  if (static_cast<DWORD>(status) == NTE_SILENT_CONTEXT) {
    Log(LogLevel::error, "CNG: RsaPrivatDecrypt failed, due to silent flag");
    return keyOperationFailed(outLength, err, NTE_SILENT_CONTEXT);
  }
  if (status != 0) {
    Log(LogLevel::error, "CNG: RsaPrivatDecrypt failed (NCryptDecrypt status=0x%x)", static_cast<unsigned>(status));
    return keyOperationFailed(outLength, err, static_cast<DWORD>(status));
  }
  *outLength = static_cast<int>(std::min(produced, static_cast<DWORD>(capacity)));
  Log(LogLevel::step, "CNG: RsaPrivatDecrypt ok outLen=%ld", static_cast<long>(*outLength));
  return 1;
}

int CspInterface::decryptCapi(const std::uint8_t* in, int inLength, const PaddingParams* params, std::uint8_t* out,
                              int* outLength, int* err) {
  Log(LogLevel::step, "CSP: RsaPrivatDecrypt CryptoAPI");
  const int capacity = std::max(*outLength, 0);
  // Inputs longer than the secret buffer are refused before any key is taken.
  if (inLength > decryptBuffer) {
    Log(LogLevel::error, "CSP: RsaPrivateDecrypt: input of %d bytes is longer than %d", inLength, decryptBuffer);
    *err = qel::pki::errBadParameter;
    return fail<message::invalidParameter>(outLength, prefix);
  }
  // Smart-card mode holds the container's key; the other modes take it for this call.
  HCRYPTKEY key = userKey_;
  if (key == 0 && CryptGetUserKey(keyHandle_, keySpec_, &key) == 0) {
    const DWORD error = qel::lastError();
    *err = static_cast<int>(error);
    Log(LogLevel::error, "CSP: RsaPrivateDecrypt with err 0x%x", error);
    return keyOperationFailed(outLength, err, error);
  }
  // Destroys only a key acquired for this call, never the smart-card key kept in userKey_.
  const qel::ScopeGuard destroyKey([this, key] {
    if (key != userKey_) {
      CryptDestroyKey(key);
    }
  });
  qel::pki::SecretBuffer buffer(decryptBuffer);
  // CryptDecrypt takes little-endian ciphertext, so the big-endian input is reversed into the
  // buffer.
  std::reverse_copy(in, in + inLength, buffer.data());
  if (params != nullptr && params->GetPadding() == PaddingParams::none) {
    Log(LogLevel::error, "CSP: RsaPrivateDecrypt without padding is not supported");
    *err = qel::pki::errNotSupported;
    return fail<message::decryptNotSupported>(outLength, prefix);
  }
  DWORD length = static_cast<DWORD>(inLength);
  // Final is set, so the provider removes PKCS#1 padding. Decryption happens in place, and length
  // goes in as the ciphertext size and comes out as the plaintext size.
  if (CryptDecrypt(key, 0, 1, 0, buffer.data(), &length) == 0) {
    const DWORD error = qel::lastError();
    *err = static_cast<int>(error);
    Log(LogLevel::error, "CSP: RsaPrivateDecrypt with err 0x%x", error);
    return keyOperationFailed(outLength, err, error);
  }
  // The plaintext is copied only when it fits the caller's capacity.
  if (length > static_cast<DWORD>(capacity)) {
    Log(LogLevel::error, "CSP: RsaPrivateDecrypt: %d bytes do not fit %d", static_cast<int>(length), capacity);
    return keyOperationFailed(outLength, err, NTE_BUFFER_TOO_SMALL);
  }
  std::memcpy(out, buffer.data(), length);
  *outLength = static_cast<int>(length);
  Log(LogLevel::step, "CSP: RsaPrivateDecrypt ok outLen=%d", *outLength);
  return 1;
}

// ---- Public key

int CspInterface::getPublicKey(std::uint8_t* buffer, int* length, int* err) {
  if (keyHandle_ == 0) {
    Log(LogLevel::error, "CSP: getPublicKey: no handle! (no cert found?)");
    return noKeyHandle(length, err);
  }
  // An empty result means the key could not be exported or parsed and is reported as NTE_BAD_KEY.
  // copyToCaller returns 0 when the DER does not fit.
  const std::string der = usesCng() ? getCngPublicKey() : getCapiPublicKey();
  if (der.empty()) {
    return keyOperationFailed(length, err, NTE_BAD_KEY);
  }
  if (qel::pki::copyToCaller(der, buffer, length) == 0) {
    return keyOperationFailed(length, err, NTE_BUFFER_TOO_SMALL);
  }
  return 1;
}

std::string CspInterface::getCngPublicKey() {
  Bytes blob(exportBuffer);
  DWORD size = 0;
  // RSA is tried first. BCRYPT_RSAKEY_BLOB has the magic at 0, the exponent length at 8 and the
  // modulus length at 12, followed by the big-endian exponent and then the modulus.
  if (ncrypt_.ExportKey(keyHandle_, 0, BCRYPT_RSAPUBLIC_BLOB, nullptr, blob.data(), exportBuffer, &size, 0) == 0) {
    size = std::min<DWORD>(size, exportBuffer);
    if (size < sizeof(BCRYPT_RSAKEY_BLOB) || le32(blob.data()) != BCRYPT_RSAPUBLIC_MAGIC) {
      Log(LogLevel::error, "CNG: getPublicKey <> BCRYPT_RSAPUBLIC_MAGIC");
      return {};
    }
    const std::uint32_t exponentBytes = le32(blob.data() + 8);
    const std::uint32_t modulusBytes = le32(blob.data() + 12);
    const std::size_t start = sizeof(BCRYPT_RSAKEY_BLOB);
    // The bounds are checked by subtracting from size, so large lengths in the blob cannot
    // overflow the sum.
    if (exponentBytes > size - start || modulusBytes > size - start - exponentBytes) {
      return {};
    }
    const Bytes exponent(blob.begin() + start, blob.begin() + start + exponentBytes);
    const Bytes modulus(blob.begin() + start + exponentBytes, blob.begin() + start + exponentBytes + modulusBytes);
    return rsaPublicKeyDer(modulus, exponent);
  }
  // Otherwise the key is exported as an ECC public blob: the magic at 0, the coordinate length at
  // 4, then X and Y.
  if (ncrypt_.ExportKey(keyHandle_, 0, BCRYPT_ECCPUBLIC_BLOB, nullptr, blob.data(), exportBuffer, &size, 0) != 0) {
    Log(LogLevel::error, "CNG: getPublicKey not yet available for CNG keys");
    return {};
  }
  size = std::min<DWORD>(size, exportBuffer);
  const char* curve = size >= sizeof(BCRYPT_ECCKEY_BLOB) ? curveOfMagic(le32(blob.data())) : nullptr;
  if (curve == nullptr) {
    Log(LogLevel::error, "CNG: getPublicKey with invald ECC magic");
    return {};
  }
  const std::uint32_t keyBytes = le32(blob.data() + 4);
  // For P-256, keyBytes is 32, so the blob needs 64 bytes after its header and the point is 65
  // bytes.
  if (keyBytes > maxEcKeyBytes || 2 * keyBytes > size - sizeof(BCRYPT_ECCKEY_BLOB)) {
    return {};
  }
  Bytes point;
  point.reserve(1 + 2 * keyBytes);
  point.push_back(0x04);
  point.insert(point.end(), blob.begin() + sizeof(BCRYPT_ECCKEY_BLOB),
               blob.begin() + sizeof(BCRYPT_ECCKEY_BLOB) + 2 * keyBytes);
  return ecPublicKeyInfo(curve, point);
}

std::string CspInterface::getCapiPublicKey() {
  // A separate key handle is taken for the export and destroyed right after it.
  HCRYPTKEY key = 0;
  if (CryptGetUserKey(keyHandle_, keySpec_, &key) == 0) {
    return {};
  }
  Bytes blob(exportBuffer);
  DWORD size = exportBuffer;
  const BOOL exported = CryptExportKey(key, 0, PUBLICKEYBLOB, 0, blob.data(), &size);
  if (exported == 0) {
    Log(LogLevel::error, "CSP: getPublicKey: CryptExportKey failed 0x%08x", qel::lastError());
  }
  CryptDestroyKey(key);
  // PUBLICKEYBLOB is a BLOBHEADER (8 bytes) and an RSAPUBKEY (12 bytes): the magic at 8, the bit
  // length at 12, the exponent at 16, then the little-endian modulus.
  constexpr std::size_t headers = sizeof(BLOBHEADER) + sizeof(RSAPUBKEY);
  if (exported == 0 || size < headers || size > exportBuffer || le32(blob.data() + 8) != RSA1_MAGIC) {
    return {};
  }
  // The bit length divided by 8 gives the modulus size; a 2048-bit key has 256 bytes.
  const std::uint32_t modulusBytes = le32(blob.data() + 12) / 8;
  const std::uint32_t exponent = le32(blob.data() + 16);
  if (modulusBytes == 0 || modulusBytes > size - headers) {
    return {};
  }
  Bytes modulus(blob.begin() + headers, blob.begin() + headers + modulusBytes);
  std::reverse(modulus.begin(), modulus.end());
  Bytes exponentBytes;
  // The exponent becomes minimal big-endian bytes: 65537 gives 01 00 01, with leading zero bytes
  // dropped.
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!exponentBytes.empty() || (exponent >> shift) != 0) {
      exponentBytes.push_back(static_cast<std::uint8_t>(exponent >> shift));
    }
  }
  return rsaPublicKeyDer(modulus, exponentBytes);
}

// ---- Imports

int CspInterface::updateCertificate(const std::uint8_t* data, int length) {
  Log(LogLevel::step, "CSP: updateCertificate");
  // The local machine's existing MY store is opened; it is not created.
  const HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                         CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_OPEN_EXISTING_FLAG, u"MY");
  if (store == nullptr) {
    Log(LogLevel::error, "CSP: updateCertificate: CertOpenStore failed 0x%08x", qel::lastError());
    return certificateNotStored();
  }
  const qel::ScopeGuard closeStore([store] { CertCloseStore(store, 0); });
  // The DER is parsed into a context first, so undecodable data is refused before anything is
  // added to the store.
  const PCCERT_CONTEXT created = CertCreateCertificateContext(X509_ASN_ENCODING, data, static_cast<DWORD>(length));
  if (created == nullptr) {
    Log(LogLevel::error, "CSP: updateCertificate: CertCreateCertificateContext failed 0x%08x", qel::lastError());
    return certificateNotStored();
  }
  const qel::ScopeGuard freeCreated([created] { CertFreeCertificateContext(created); });
  PCCERT_CONTEXT added = nullptr;
  // ADD_ALWAYS adds the certificate even when the store already holds it.
  if (CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, data, static_cast<DWORD>(length),
                                       CERT_STORE_ADD_ALWAYS, &added) == 0) {
    Log(LogLevel::error, "CSP: updateCertificate: CertAddEncodedCertificateToStore failed 0x%08x", qel::lastError());
    return certificateNotStored();
  }
  const qel::ScopeGuard freeAdded([added] { CertFreeCertificateContext(added); });
  // The certificate is linked to the key named with importCounter_, the number chosen by the
  // latest private key import. importedKeyKind_ -1 means that key went to the CNG software
  // provider.
  std::u16string container = Utf8ToUtf16(importPrefix + std::to_string(importCounter_));
  const bool cng = ncryptAvailable_ != 0 && importedKeyKind_ == -1;
  std::u16string provider = cng ? importProvider : importCapiProvider;
  const CRYPT_KEY_PROV_INFO info{container.data(), provider.data(), cng ? 0 : PROV_RSA_FULL, CRYPT_MACHINE_KEYSET,
                                 0, nullptr, cng ? 0 : AT_KEYEXCHANGE};
  // An already existing property counts as success.
  if (CertSetCertificateContextProperty(added, CERT_KEY_PROV_INFO_PROP_ID, 0, &info) == 0 &&
      qel::lastError() != CRYPT_E_EXISTS) {
    Log(LogLevel::error, "CSP: UpdateCert: CertSetCertificateContextProperty failed 0x%08x", qel::lastError());
    return certificateNotStored();
  }
  return 1;
}

int CspInterface::updatePrivateKey(const std::uint8_t* data, int length) {
  Log(LogLevel::step, "CSP: updatePrivateKey");
  const auto key = qel::pki::decodeTokenPrivateKey(data, length);
  const bool rsa = key && EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA;
  // RSA keys are accepted in both modes; EC keys only when CNG is available, since only the CNG
  // path builds EC blobs.
  const bool ec = key && EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_EC && ncryptAvailable_ != 0;
  if (!rsa && !ec) {
    Log(LogLevel::error, ncryptAvailable_ != 0 ? "CSP: updatePrivateKey unknown key type (neither RSA nor EC)"
                                 : "CSP: updatePrivateKey unknown key type (only RSA is supported)");
    return fail<message::notSupported>(prefix);
  }
  const DWORD error = ncryptAvailable_ != 0 ? updatePrivKeyCng(key.get()) : updatePrivKeyCapi(key.get());
  return error == ERROR_SUCCESS ? 1 : fail<message::keyNotStored>(prefix, error);
}

int CspInterface::certificateNotStored() {
  return fail<message::certificateNotStored>(prefix, qel::lastError());
}

DWORD CspInterface::updatePrivKeyCng(EVP_PKEY* key) {
  NCRYPT_PROV_HANDLE provider = 0;
  SECURITY_STATUS status = ncrypt_.OpenStorageProvider(&provider, importProvider, 0);
  if (status != 0) {
    Log(LogLevel::error, "CNG: updatePrivateKey failed (NCryptOpenStorageProvider status: 0x%08x)",
        static_cast<unsigned>(status));
    return static_cast<DWORD>(status);
  }
  NCRYPT_KEY_HANDLE newKey = 0;
  // The new key and the provider are freed on every return.
  const qel::ScopeGuard freeHandles([&] {
    if (newKey != 0) {
      ncrypt_.FreeObject(newKey);
    }
    ncrypt_.FreeObject(provider);
  });
  // The new key is numbered behind the highest "QELHWKEY<n>" of the machine.
  int highest = 0;
  void* state = nullptr;
  NCryptKeyName* name = nullptr;
  // With machine keys QELHWKEY3 and QELHWKEY7, the new key is QELHWKEY8; with none, QELHWKEY1.
  while (ncrypt_.EnumKeys(provider, nullptr, &name, &state, NCRYPT_MACHINE_KEY_FLAG) == 0) {
    if (name != nullptr && name->pszName != nullptr) {
      highest = std::max(highest, importNumber(Utf16ToUtf8(name->pszName)));
    }
    ncrypt_.FreeBuffer(name);
    name = nullptr;
  }
  if (state != nullptr) {
    ncrypt_.FreeBuffer(state);
  }
  importCounter_ = highest + 1;
  const std::u16string keyName = Utf8ToUtf16(importPrefix + std::to_string(importCounter_));
  Log(LogLevel::step, "CNG: updatePrivateKey: using key name \"%s\"", Utf16ToAnsi(keyName).c_str());
  // Records a CNG import for updateCertificate; it is set before the blob is built, so it stays
  // set even when a later step fails.
  importedKeyKind_ = -1;

  Bytes blob;
  const qel::ScopeGuard wipeBlob([&blob] { qel::pki::wipe(blob); });
  const char16_t* algorithm = nullptr;
  const char16_t* blobProperty = nullptr;
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) {
    const std::optional<qel::x509::RsaPrivateNumbers> numbers = qel::x509::RsaPrivateNumbers::of(key);
    if (!numbers) {
      Log(LogLevel::error, "CNG: updatePrivKey failed to dissect RSA key");
      return NTE_BAD_KEY;
    }
    const auto& [n, e, d, p, q, dp, dq, qinv] = *numbers;
    const int keyBytes = EVP_PKEY_get_size(key);
    // The modulus is rounded to 8 bytes and the primes to 16. A 2048-bit key with 128-byte primes
    // keeps widths 256 and 128.
    const int modulusWidth = roundUp(static_cast<int>(n.size()), 8);
    const int prime1Width = roundUp(static_cast<int>(p.size()), 16);
    const int prime2Width = roundUp(static_cast<int>(q.size()), 16);
    const int publicExpWidth = static_cast<int>(e.size());
    // The public exponent is part of the blob as much as the rest.
    if (static_cast<int>(sizeof(BCRYPT_RSAKEY_BLOB)) + publicExpWidth + 2 * modulusWidth + 3 * prime1Width +
                2 * prime2Width >
            cngBlobLimit) {
      Log(LogLevel::error, "CNG: updatePrivKey out of memory (RSA key too big)");
      return NTE_NO_MEMORY;
    }
    // The header is the magic, the bit length and the four widths; the numbers follow big-endian
    // as e, n, p, q, dp, dq, qinv, d.
    putLe32(blob, BCRYPT_RSAFULLPRIVATE_MAGIC);
    putLe32(blob, static_cast<std::uint32_t>(8 * keyBytes));
    putLe32(blob, static_cast<std::uint32_t>(publicExpWidth));
    putLe32(blob, static_cast<std::uint32_t>(modulusWidth));
    putLe32(blob, static_cast<std::uint32_t>(prime1Width));
    putLe32(blob, static_cast<std::uint32_t>(prime2Width));
    if (!putNumber(blob, e, publicExpWidth, false) || !putNumber(blob, n, modulusWidth, false) ||
        !putNumber(blob, p, prime1Width, false) || !putNumber(blob, q, prime2Width, false) ||
        !putNumber(blob, dp, prime1Width, false) || !putNumber(blob, dq, prime2Width, false) ||
        !putNumber(blob, qinv, prime1Width, false) || !putNumber(blob, d, modulusWidth, false)) {
      Log(LogLevel::error, "CNG: updatePrivKey failed to dissect RSA key");
      return NTE_BAD_KEY;
    }
    algorithm = BCRYPT_RSA_ALGORITHM;
    blobProperty = BCRYPT_RSAFULLPRIVATE_BLOB;
  } else {
    const std::string curveName = qel::x509::curveName(key);
    const auto curve = std::find_if(cngCurves.begin(), cngCurves.end(),
                                    [&](const CngCurve& c) { return curveName == c.curve; });
    if (curve == cngCurves.end()) {
      Log(LogLevel::error, "CNG: updatePrivKey: unsupported curve type! (nid=%d)", OBJ_sn2nid(curveName.c_str()));
      return NTE_NOT_SUPPORTED;
    }
    // For P-521: 3*66+8 = 206 bytes.
    if (3 * curve->keyBytes + 8 >= cngBlobLimit) {
      Log(LogLevel::error, "CNG: updatePrivKey out of memory (EC key too big)");
      return NTE_NO_MEMORY;
    }
    const Bytes x = qel::x509::keyNumber(key, OSSL_PKEY_PARAM_EC_PUB_X).value_or(Bytes());
    const Bytes y = qel::x509::keyNumber(key, OSSL_PKEY_PARAM_EC_PUB_Y).value_or(Bytes());
    Bytes scalar = qel::x509::keyNumber(key, OSSL_PKEY_PARAM_PRIV_KEY).value_or(Bytes());
    const qel::ScopeGuard wipeScalar([&scalar] { qel::pki::wipe(scalar); });
    // The ECC private blob is the magic and the coordinate length, then X, Y and the scalar, each
    // at keyBytes big-endian.
    putLe32(blob, curve->privateMagic);
    putLe32(blob, static_cast<std::uint32_t>(curve->keyBytes));
    if (x.empty() || y.empty() || scalar.empty() || !putNumber(blob, x, curve->keyBytes, false) ||
        !putNumber(blob, y, curve->keyBytes, false) || !putNumber(blob, scalar, curve->keyBytes, false)) {
      Log(LogLevel::error, "CNG: updatePrivKey failed to dissect EC key");
      return NTE_BAD_KEY;
    }
    algorithm = curve->algorithm;
    blobProperty = BCRYPT_ECCPRIVATE_BLOB;
  }

  // The key is created, given its blob and then finalized; the blob must be set before
  // FinalizeKey.
  status = ncrypt_.CreatePersistedKey(provider, &newKey, algorithm, keyName.c_str(), 0, NCRYPT_MACHINE_KEY_FLAG);
  if (status != 0) {
    newKey = 0;
    Log(LogLevel::error, "CNG: updatePrivKey failed (NCryptCreatePersistedKey status: 0x%08x)",
        static_cast<unsigned>(status));
    return static_cast<DWORD>(status);
  }
  Log(LogLevel::detail, "CNG: updatePrivKey: keyBlobLen=%d", static_cast<int>(blob.size()));
  status = ncrypt_.SetProperty(newKey, blobProperty, blob.data(), static_cast<DWORD>(blob.size()), 0);
  if (status != 0) {
    Log(LogLevel::error, "CNG: updatePrivKey failed (NCryptSetProperty status: 0x%08x)", static_cast<unsigned>(status));
    return static_cast<DWORD>(status);
  }
  status = ncrypt_.FinalizeKey(newKey, 0);
  if (status != 0) {
    Log(LogLevel::error, "CNG: updatePrivKey failed (NCryptFinalizeKey status: 0x%08x)", static_cast<unsigned>(status));
    return static_cast<DWORD>(status);
  }
  // -2 matches neither a numbered entry nor -1, so the next getTokenHndls call for those searches
  // again instead of reusing a handle.
  currentEntry_ = -2;
  return ERROR_SUCCESS;
}

DWORD CspInterface::updatePrivKeyCapi(EVP_PKEY* key) {
  importedKeyKind_ = 1;
  HCRYPTPROV provider = 0;
  std::string container;
  // The first free container number is used: NTE_EXISTS moves to the next number, so with 0 and 1
  // taken the container is QELHWKEY2. Any other error stops the search.
  for (importCounter_ = 0;; ++importCounter_) {
    if (importCounter_ > maxCapiContainer) {
      return NTE_EXISTS;
    }
    container = importPrefix + std::to_string(importCounter_);
    if (CryptAcquireContextA(&provider, container.c_str(), nullptr, PROV_RSA_FULL,
                             CRYPT_NEWKEYSET | CRYPT_MACHINE_KEYSET) != 0) {
      break;
    }
    if (qel::lastError() != NTE_EXISTS) {
      Log(LogLevel::error, "CSP: updatePrivKey: CryptAcquireContext failed 0x%08x", qel::lastError());
      return qel::lastError();
    }
  }
  const qel::ScopeGuard release([provider] { CryptReleaseContext(provider, 0); });
  Log(LogLevel::step, "CSP: updatePrivateKey: using key name \"%s\"", container.c_str());

  const std::optional<qel::x509::RsaPrivateNumbers> numbers = qel::x509::RsaPrivateNumbers::of(key);
  if (!numbers) {
    Log(LogLevel::error, "CSP: updatePrivKey: the key does not fit a key blob of %d bytes", capiBlobLimit);
    return NTE_BAD_LEN;
  }
  const auto& [n, e, d, p, q, dp, dq, qinv] = *numbers;
  Bytes blob;
  const qel::ScopeGuard wipeBlob([&blob] { qel::pki::wipe(blob); });
  const int keyBytes = EVP_PKEY_get_size(key);
  // The primes and CRT values use half the modulus width.
  const int half = keyBytes / 2;
  std::uint32_t exponent = 0;
  // The exponent bytes are folded big-endian into one value; more than four bytes are refused
  // below.
  for (const std::uint8_t b : e) {
    exponent = exponent << 8 | b;
  }
  // The blob must fit its 4000 bytes, and every number its field.
  const int blobLength = static_cast<int>(sizeof(BLOBHEADER) + sizeof(RSAPUBKEY)) + 2 * keyBytes + 5 * half;
  // BLOBHEADER bytes are type, version and a zero reserved word, then the ALG_ID. The RSAPUBKEY
  // part follows, then the little-endian numbers n, p, q, dp, dq, qinv, d.
  blob = {PRIVATEKEYBLOB, CUR_BLOB_VERSION, 0, 0};
  putLe32(blob, CALG_RSA_KEYX);
  putLe32(blob, RSA2_MAGIC);
  putLe32(blob, static_cast<std::uint32_t>(8 * keyBytes));
  putLe32(blob, exponent);
  if (blobLength > capiBlobLimit || e.empty() || e.size() > 4 || !putNumber(blob, n, keyBytes, true) ||
      !putNumber(blob, p, half, true) || !putNumber(blob, q, half, true) || !putNumber(blob, dp, half, true) ||
      !putNumber(blob, dq, half, true) || !putNumber(blob, qinv, half, true) || !putNumber(blob, d, keyBytes, true)) {
    Log(LogLevel::error, "CSP: updatePrivKey: the key does not fit a key blob of %d bytes", capiBlobLimit);
    return NTE_BAD_LEN;
  }
  Log(LogLevel::detail, "CSP: updatePrivKey: keyBlobLen=%d", static_cast<int>(blob.size()));
  HCRYPTKEY imported = 0;
  // The key is imported into the new container with flags 0, so CRYPT_EXPORTABLE is not set. The
  // returned handle is only destroyed; the key stays in the container.
  const BOOL done = CryptImportKey(provider, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &imported);
  const DWORD error = done != 0 ? ERROR_SUCCESS : qel::lastError();
  if (done == 0) {
    Log(LogLevel::error, "CSP: updatePrivKey: CryptImportKey failed 0x%08x", error);
  } else {
    CryptDestroyKey(imported);
  }
  // The entry is reset whether the import succeeded or not.
  currentEntry_ = -2;
  return error;
}
