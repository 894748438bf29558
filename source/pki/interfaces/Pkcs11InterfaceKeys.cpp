// The key operations of Pkcs11Interface: signing and decryption on the token, public keys,
// key generation, and certificates and private keys written to the token.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "mivera/OpenSslPtr.h"
#include "pki/CallerBuffer.h"
#include "pki/EcDsaSignConverter.h"
#include "pki/PaddingParams.h"
#include "pki/PkiErrors.h"
#include "pki/PublicKeyDer.h"
#include "pki/SecretBuffer.h"
#include "pki/interfaces/Pkcs11Interface.h"
#include "pki/interfaces/Pkcs11Template.h"
#include "pki/interfaces/Pkcs11Text.h"
#include "x509/OpenSslSupport.h"

using qel::mivera::BignumPtr;
using qel::mivera::EvpPkeyPtr;
using qel::mivera::OpenSslPtr;
using qel::pki::Pkcs11ErrorText;
using qel::pki::Pkcs11Template;

namespace message = qel::pki::message;

namespace {

// GetPublicEcKey searches with this limit and then insists on exactly one match. Allowing more
// than one result lets a token holding two public keys with the same CKA_ID be refused rather than
// silently picking one.
constexpr CK_ULONG maxFound = 20;
// These are upper bounds passed to ReadAttribute, which yields nothing for a longer value. A
// modulus of 512 bytes is a 4096-bit key.
constexpr std::size_t maxModulus = 512;
constexpr std::size_t maxExponent = 128;
constexpr std::size_t maxEcAttribute = 1024;
// LoginAgain rejects a revealed PIN that is empty or longer than this.
constexpr std::size_t maxCachedPinLength = 126;
// PrivateKeyFits compares EVP_PKEY_get_size with this. For RSA that is the modulus length in
// bytes, so anything above an 8192-bit modulus is refused.
constexpr int maxRsaKeyBytes = 1024;
// This is the capacity handed to GetEcCurveOidDer. ecCurveDer then shrinks the vector to the
// length that call reports.
constexpr std::size_t maxEcParameters = 128;
// This bounds the certificate label taken from the common name. The label buffer is one byte
// longer, for the terminator.
constexpr std::size_t maxLabelLength = 64;
// An operation left active by a too small buffer is finished into at most this many bytes.
constexpr CK_ULONG maxScratch = 0x10000;
// RsaKeyGenerateOnToken adds its new key to keys_ only while the table holds fewer entries than
// this. Past that, the key exists on the token but not in the table.
constexpr int firstKeysForOnTokenGeneration = 25;
// This is the CKA_PUBLIC_EXPONENT of the public-key template in RsaKeyGenerateOnToken.
constexpr std::uint8_t publicExponent[] = {0x01, 0x00, 0x01};

// It lets callers pass a null err. Every later write through the returned pointer then lands in
// the caller's local ignored instead.
int* orIgnored(int* err, int& ignored) { return err != nullptr ? err : &ignored; }

// The cryptoki functions take non-const CK_BYTE*. The caller's input is passed as is, without a
// copy.
CK_BYTE* inputBytes(const std::uint8_t* in) { return const_cast<CK_BYTE*>(in); }

// This clamps a token length to INT32_MAX, so the int handed back to the caller cannot turn
// negative. A length of 256 stays 256.
int callerLength(CK_ULONG length) { return static_cast<int>(std::min<CK_ULONG>(length, INT32_MAX)); }

// copyToCaller; too small a buffer gives *length = 0.
int deliver(const std::string& bytes, std::uint8_t* buffer, int* length) {
  // A non-zero result from copyToCaller means the bytes were copied. Only then is 1 returned.
  if (qel::pki::copyToCaller(bytes, buffer, length) != 0) {
    return 1;
  }
  // A null length is tolerated here, and the result is still 0.
  if (length != nullptr) {
    *length = 0;
  }
  return 0;
}

// Callers treat an empty result as failure. The error queue is cleared so a failed encoding leaves
// nothing behind for later OpenSSL checks.
std::string publicKeyDer(const EVP_PKEY* key, int (*i2d)(const EVP_PKEY*, unsigned char**)) {
  const std::string der = qel::x509::toDer<EVP_PKEY>(key, i2d);
  ERR_clear_error();
  return der;
}

// An EC public key from the DER parameters of a key object and its point.
EvpPkeyPtr ecPublicKey(const std::vector<std::uint8_t>& parameters, const std::uint8_t* point, std::size_t length) {
  // d2i_KeyParams advances p. Requiring p to reach the end rejects parameters followed by stray
  // bytes. The point is set only when the parameters decode, and any failure gives an empty
  // pointer.
  const unsigned char* p = parameters.data();
  EvpPkeyPtr key(d2i_KeyParams(EVP_PKEY_EC, nullptr, &p, static_cast<long>(parameters.size())));
  if (!key || p != parameters.data() + parameters.size() ||
      EVP_PKEY_set1_encoded_public_key(key.get(), point, length) != 1) {
    key.reset();
  }
  ERR_clear_error();
  return key;
}

// CKA_EC_POINT is the point's octets, raw (as this interface writes it) or wrapped in a DER
// OCTET STRING (as the standard and other software write it).
EvpPkeyPtr ecPublicKey(const std::vector<std::uint8_t>& parameters, const std::vector<std::uint8_t>& point) {
  // The raw form is tried first. Only when OpenSSL will not accept the bytes as a point are they
  // decoded as an OCTET STRING, which must then fill the whole attribute.
  if (EvpPkeyPtr raw = ecPublicKey(parameters, point.data(), point.size())) {
    return raw;
  }
  const unsigned char* p = point.data();
  const OpenSslPtr<ASN1_OCTET_STRING> wrapped(d2i_ASN1_OCTET_STRING(nullptr, &p, static_cast<long>(point.size())));
  ERR_clear_error();
  if (!wrapped || p != point.data() + point.size()) {
    return nullptr;
  }
  return ecPublicKey(parameters, ASN1_STRING_get0_data(wrapped.get()),
                     static_cast<std::size_t>(ASN1_STRING_length(wrapped.get())));
}

// A number of the key as big-endian bytes without leading zeros, wiped when it goes.
class KeyNumber {
 public:
  // A parameter the key does not have leaves present_ false and bytes_ empty. BN_num_bytes gives
  // the minimal length, so a value of 0x1234 becomes the two bytes 0x12 0x34.
  KeyNumber(const EVP_PKEY* key, const char* name) {
    BIGNUM* value = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &value) == 1) {
      // BignumPtr owns the BIGNUM returned by EVP_PKEY_get_bn_param, so it is released when this
      // block ends.
      const BignumPtr held(value);
      bytes_.resize(static_cast<std::size_t>(BN_num_bytes(held.get())));
      BN_bn2bin(held.get(), bytes_.data());
      present_ = true;
    }
    ERR_clear_error();
  }
  // Copying is forbidden, so the secret bytes exist once and are wiped once.
  KeyNumber(const KeyNumber&) = delete;
  KeyNumber& operator=(const KeyNumber&) = delete;
  ~KeyNumber() { qel::pki::wipe(bytes_); }

  bool present() const { return present_; }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
  bool present_ = false;
};

// An empty result means the key has no named-curve OID that could be written. PrivateKeyFits
// rejects the key for that.
std::vector<std::uint8_t> ecCurveDer(const EVP_PKEY* key) {
  std::vector<std::uint8_t> der(maxEcParameters);
  der.resize(static_cast<std::size_t>(GetEcCurveOidDer(key, der.data(), static_cast<unsigned>(der.size()))));
  return der;
}

// This uses the two-call pattern: first ask for the length with no buffer, then fill a buffer of
// that size.
std::vector<std::uint8_t> ecPointOctets(const EVP_PKEY* key) {
  std::size_t length = 0;
  std::vector<std::uint8_t> point;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &length) == 1) {
    point.resize(length);
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &length) != 1) {
      // If the second call fails, the length is set to 0, so the vector comes back empty. For
      // example, a reported 65 followed by a failed fill gives no point.
      length = 0;
    }
  }
  ERR_clear_error();
  // Taking the minimum keeps the vector from growing if the second call reports more than the
  // buffer holds.
  point.resize(std::min(length, point.size()));
  return point;
}

// The same number always yields the same two-byte CKA_ID. That is how a certificate and its
// private and public key objects find each other on the token.
std::vector<std::uint8_t> idBytes(int number) {
  const std::array<std::uint8_t, 2> id = qel::pki::Pkcs11ObjectId(number);
  return {id.begin(), id.end()};
}

}  // namespace

// ---- Signing and decryption

int Pkcs11Interface::RsaPrivateEncrypt(int certNr, const std::uint8_t* in, int inLength, std::uint8_t* out,
                                       int* outLength, int* err) {
  Log(LogLevel::operation, "PKCS11: RsaPrivateEncrypt  nr=%d", certNr);
  // With no params, an RSA key signs the input with CKM_RSA_PKCS. An EC key gives a raw r | s
  // signature, because IsDerSignature is never asked.
  return SignHash(certNr, in, inLength, nullptr, out, outLength, err);
}

int Pkcs11Interface::SignHash(int certNr, const std::uint8_t* hash, int hashLength, const PaddingParams* params,
                              std::uint8_t* signature, int* signatureLength, int* err) {
  int ignored = 0;
  // From here on, *err can be written without further null checks. It starts as a key-operation
  // error until success is certain.
  err = orIgnored(err, ignored);
  *err = qel::pki::errKeyOperation;
  Log(LogLevel::operation, "PKCS11: SignHash  nr=%d", certNr);
  if (signatureLength == nullptr) {
    Log(LogLevel::error, "PKCS11: SignHash aOutLen is NULL!");
    *err = qel::pki::errBadParameter;
    return 0;
  }
  // The capacity is kept, and the reported length is zeroed at once, so every failure below leaves
  // *signatureLength at 0.
  const int capacity = *signatureLength;
  *signatureLength = 0;
  if (hash == nullptr || hashLength < 0 || signature == nullptr || capacity < 0) {
    *err = qel::pki::errBadParameter;
    return 0;
  }
  CK_ULONG length = static_cast<CK_ULONG>(capacity);
  bool ecdsa = false;
  {
    // The lock covers only the token work. The EC conversion below uses nothing but the caller's
    // buffer.
    const InterfaceGuard lock(*this);
    // Usable sets err to 35 or 71 and the error text itself.
    if (!lock || !Usable(err)) {
      return 0;
    }
    // An empty key table is read from the token before the lookup, so a key not yet loaded can
    // still be found.
    if (keys_.empty()) {
      ReadPrivateKeys();
    }
    // SigningKey already sets the error text for a missing certificate or key.
    const KeyEntry* key = SigningKey(certNr);
    if (key == nullptr) {
      return 0;
    }
    ecdsa = key->kind == keyTypeEc;
    CK_MECHANISM mechanism{ecdsa ? CKM_ECDSA : CKM_RSA_PKCS, nullptr, 0};
    CK_RSA_PKCS_PSS_PARAMS pss{};
    // PSS parameters only change RSA signing. For an EC key they are ignored, apart from the DER
    // choice below.
    if (!ecdsa && params != nullptr && params->IsPss()) {
      // The hash length must match the digest named by params, or the token would be asked to sign
      // a wrongly sized input.
      if (CheckHashLength(static_cast<unsigned>(hashLength), params->GetDigest()) == 0) {
        *err = qel::pki::errBadParameter;
        return 0;
      }
      // Each supported hash selects the matching PKCS#11 hash mechanism and MGF1. Any other id is
      // refused before the token is touched.
      switch (params->GetHashId()) {
        case PaddingParams::sha1:
          pss = {CKM_SHA_1, CKG_MGF1_SHA1, 0};
          break;
        case PaddingParams::sha256:
          pss = {CKM_SHA256, CKG_MGF1_SHA256, 0};
          break;
        case PaddingParams::sha384:
          pss = {CKM_SHA384, CKG_MGF1_SHA384, 0};
          break;
        case PaddingParams::sha512:
          pss = {CKM_SHA512, CKG_MGF1_SHA512, 0};
          break;
        default:
          Log(LogLevel::error, "PKCS11: invalid PSS hash algo %u", static_cast<unsigned>(params->GetHashId()));
          *err = qel::pki::errBadParameter;
          return 0;
      }
      // The salt length is set here because each case above initialises sLen to 0.
      pss.sLen = static_cast<CK_ULONG>(params->GetSaltLength());
      // The mechanism points at pss, which lives until this block ends, after Sign has returned.
      mechanism = {CKM_RSA_PKCS_PSS, &pss, sizeof pss};
    }
    Log(LogLevel::tokenDetail, "PKCS11: SignHash vor SignInit hndl=%08lx", key->handle);
    // Sign may log in once more and retry. On failure it has already logged and set the error
    // text.
    const CK_RV rv = Sign(mechanism, key->handle, hash, hashLength, signature, length);
    if (rv != CKR_OK) {
      return 0;
    }
    *signatureLength = callerLength(length);
  }
  if (ecdsa) {
    // The token signs r | s; the caller may want DER, within its capacity.
    const std::vector<std::uint8_t> raw(signature, signature + std::min<CK_ULONG>(length, capacity));
    // The converter gets only the bytes that really fit the caller's capacity.
    EcDsaSignConverter converter(raw.data(), static_cast<unsigned>(raw.size()), false);
    unsigned converted = 0;
    // The result is written back into signature, within the capacity. The last argument is half
    // the raw length, which is the size of each of r and s: 64 raw bytes give 32.
    if (converter.getSignature(params != nullptr && params->IsDerSignature(), signature, &converted,
                               static_cast<unsigned>(capacity), static_cast<int>(raw.size() / 2)) == 0) {
      Log(LogLevel::error, "CNG: EcDsaSignConverter getSignature failed");
      *signatureLength = 0;
      return 0;
    }
    *signatureLength = static_cast<int>(converted);
  }
  Log(LogLevel::operation, "PKCS11: SignHash ret=1");
  *err = 0;
  return 1;
}

// A certificate of that number decides the result. If it has no key, the search ends there and
// FindKey is not asked. Only a number with no certificate falls back to a key of that number, such
// as a key written without a certificate.
const Pkcs11Interface::KeyEntry* Pkcs11Interface::SigningKey(int certNr) {
  if (const CertEntry* cert = FindCert(certNr)) {
    if (cert->keyIndex < 0) {
      // Signing with no key at all would only reach the token as a handle it does not have.
      Log(LogLevel::error, "PKCS11: SignHash Private-Key not found");
      SetError<message::privateKeyNotFound>(errorPrefix);
      return nullptr;
    }
    // keyIndex indexes keys_. The pointer stays valid only until the table is next read again.
    return &keys_[static_cast<std::size_t>(cert->keyIndex)];
  }
  if (const KeyEntry* key = FindKey(certNr)) {
    return key;
  }
  Log(LogLevel::error, "PKCS11: SignHash Cert not found");
  SetError<message::certificateNotFound>(errorPrefix);
  return nullptr;
}

CK_RV Pkcs11Interface::Sign(CK_MECHANISM& mechanism, CK_OBJECT_HANDLE key, const std::uint8_t* hash, int hashLength,
                            std::uint8_t* signature, CK_ULONG& length) {
  // C_Sign overwrites length. Keeping the capacity lets a retry after a login start with the full
  // buffer size again.
  const CK_ULONG capacity = length;
  // There are at most two passes: attempt 0, and attempt 1 after LoginAgain succeeded.
  for (int attempt = 0;; ++attempt) {
    CK_RV rv = functions_->C_SignInit(tokenSession_, &mechanism, key);
    Log(LogLevel::tokenDetail, "PKCS11: SignHash nach SignInit");
    // An operation already active is only logged. The loop goes on to C_Sign with the session's
    // current operation.
    if (rv == CKR_OPERATION_ACTIVE) {
      Log(LogLevel::error, "PKCS11: C_SignInit CKR_OPERATION_ACTIVE");
    } else if (rv != CKR_OK) {
      Log(LogLevel::error, "PKCS11: C_SignInit failure %lx  %s", rv, Pkcs11ErrorText(rv));
      ReportFunctionFailure("C_SignInit", rv);
      // An invalid session means the token is treated as gone. The callback is copied first, so a
      // null callback is skipped, and cardPresent_ is cleared.
      if (rv == CKR_SESSION_HANDLE_INVALID) {
        if (const QelPkiStateCallback callback = stateCallback_) {
          callback(session_, 0);
        }
        cardPresent_ = 0;
      }
      return rv;
    }
    length = capacity;
    rv = functions_->C_Sign(tokenSession_, inputBytes(hash), static_cast<CK_ULONG>(hashLength), signature, &length);
    if (rv == CKR_OK) {
      return rv;
    }
    // A login is retried only on the first pass. A second refusal is reported like any other
    // failure.
    if (rv == CKR_USER_NOT_LOGGED_IN && attempt == 0 && LoginAgain()) {
      continue;
    }
    Log(LogLevel::error, "PKCS11: C_Sign failure %lx  %s", rv, Pkcs11ErrorText(rv));
    ReportFunctionFailure("C_Sign", rv);
    // After CKR_BUFFER_TOO_SMALL, length holds the size the token needs, and the operation stays
    // active. FinishOperation ends it so the next SignInit can start afresh.
    if (rv == CKR_BUFFER_TOO_SMALL) {
      FinishOperation(functions_->C_Sign, hash, hashLength, length);
    }
    return rv;
  }
}

bool Pkcs11Interface::LoginAgain() {
  int err = 0;
  // The cached PIN is revealed into a SecretBuffer that lives only for this block. The error code
  // of LoginUser is discarded.
  if (const std::unique_ptr<qel::pki::SecretBuffer> pin = cachedPin_.reveal()) {
    const char* text = reinterpret_cast<const char*>(pin->data());
    const std::size_t length = std::strlen(text);
    return length >= 1 && length <= maxCachedPinLength && LoginUser(text, &err) != 0;
  }
  // With no cached PIN, a second login is tried only on a token with a protected authentication
  // path. There, LoginUser gets a null PIN.
  return (tokenInfo_.flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0 && LoginUser(nullptr, &err) != 0;
}

void Pkcs11Interface::FinishOperation(CK_RV (*call)(CK_SESSION_HANDLE, CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*),
                                      const std::uint8_t* in, int inLength, CK_ULONG needed) {
  // A needed size of 0, or one above maxScratch, skips the call, and the operation is left as it
  // is.
  if (needed == 0 || needed > maxScratch) {
    return;
  }
  // The scratch buffer is a SecretBuffer because it receives a signature or plaintext. The call's
  // result is ignored, since only ending the operation matters.
  qel::pki::SecretBuffer scratch(static_cast<int>(needed));
  CK_ULONG length = needed;
  call(tokenSession_, inputBytes(in), static_cast<CK_ULONG>(inLength), scratch.data(), &length);
}

int Pkcs11Interface::RsaPrivateDecrypt(int certNr, const std::uint8_t* in, int inLength,
                                       const PaddingParams* /*params*/, std::uint8_t* out, int* outLength, int* err) {
  int ignored = 0;
  err = orIgnored(err, ignored);
  *err = qel::pki::errKeyOperation;
  Log(LogLevel::operation, "PKCS11: RsaPrivateDecrypt");
  if (outLength == nullptr) {
    Log(LogLevel::error, "PKCS11: RsaPrivateDecrypt aOutLen is NULL!");
    *err = qel::pki::errBadParameter;
    return 0;
  }
  const int capacity = *outLength;
  *outLength = 0;
  if (in == nullptr || inLength < 0 || out == nullptr || capacity < 0) {
    *err = qel::pki::errBadParameter;
    return 0;
  }
  const InterfaceGuard lock(*this);
  if (!lock || !Usable(err)) {
    return 0;
  }
  if (keys_.empty()) {
    ReadPrivateKeys();
  }
  const CertEntry* cert = FindCert(certNr);
  if (cert == nullptr) {
    Log(LogLevel::error, "PKCS11: RsaPrivateDecrypt Cert not found");
    SetError<message::certificateNotFound>(errorPrefix);
    return 0;
  }
  if (cert->keyIndex < 0) {
    Log(LogLevel::error, "PKCS11: RsaPrivateDecrypt Private-Key not found");
    SetError<message::privateKeyNotFound>(errorPrefix);
    return 0;
  }
  const KeyEntry& key = keys_[static_cast<std::size_t>(cert->keyIndex)];
  // An EC key behind the certificate is refused with the same private-key-not-found text.
  if (key.kind != keyTypeRsa) {
    Log(LogLevel::error, "PKCS11: RsaPrivateDecrypt No RSA Key");
    SetError<message::privateKeyNotFound>(errorPrefix);
    return 0;
  }
  CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
  CK_RV rv = functions_->C_DecryptInit(tokenSession_, &mechanism, key.handle);
  // As in Sign, an active operation is logged and C_Decrypt still runs.
  if (rv == CKR_OPERATION_ACTIVE) {
    Log(LogLevel::error, "PKCS11: C_SignInit CKR_OPERATION_ACTIVE");
  } else if (rv != CKR_OK) {
    Log(LogLevel::error, "PKCS11: C_DecryptInit failure %lx  %s", rv, Pkcs11ErrorText(rv));
    // When the mechanism info lacks CKF_DECRYPT, the caller gets "decrypt not supported" instead
    // of the module's error text.
    if ((rsa_.info.flags & CKF_DECRYPT) == 0) {
      Log(LogLevel::error, "PKCS11: Decrypt not supported");
      SetError<message::decryptNotSupported>(errorPrefix);
    } else {
      ReportFunctionFailure("C_DecryptInit", rv);
    }
    return 0;
  }
  CK_ULONG length = static_cast<CK_ULONG>(capacity);
  rv = functions_->C_Decrypt(tokenSession_, inputBytes(in), static_cast<CK_ULONG>(inLength), out, &length);
  if (rv != CKR_OK) {
    Log(LogLevel::error, "PKCS11: C_Decrypt failure %lx  %s", rv, Pkcs11ErrorText(rv));
    ReportFunctionFailure("C_Decrypt", rv);
    // Only a too-small buffer changes err, to errBufferTooSmall. The size the token needs is not
    // handed back, and *outLength stays 0.
    if (rv == CKR_BUFFER_TOO_SMALL) {
      *err = qel::pki::errBufferTooSmall;
      FinishOperation(functions_->C_Decrypt, in, inLength, length);
    }
    return 0;
  }
  *outLength = callerLength(length);
  *err = 0;
  Log(LogLevel::operation, "PKCS11: RsaPrivateDecrypt ret=1");
  return 1;
}

// ---- Public keys

int Pkcs11Interface::GetData(int type, int index, std::uint8_t* buffer, int* length, int* err) {
  // The generated-key data types need no token, so only the public-key request checks Usable.
  const InterfaceGuard lock(*this);
  if (!lock) {
    return 0;
  }
  switch (type) {
    case dataPublicKey:
      if (!Usable(err)) {
        return 0;
      }
      return GetPublicKey(index, buffer, length);
    case dataGeneratedPublicKey:
    case dataGeneratedPrivateKey:
      return GetGeneratedKeyData(type, index, buffer, length);
    default:
      return NotSupported(err);
  }
}

int Pkcs11Interface::GetPublicKey(int number, std::uint8_t* buffer, int* length) {
  // Lookup is by key number, not certificate number. Any kind other than RSA takes the EC path.
  const KeyEntry* key = FindKey(number);
  if (key == nullptr) {
    Log(LogLevel::error, "PKCS11: getPublicKey Key not found %d", number);
    SetError<message::privateKeyNotFound>(errorPrefix);
    return 0;
  }
  return key->kind == keyTypeRsa ? GetPublicRsaKey(*key, buffer, length) : GetPublicEcKey(*key, buffer, length);
}

int Pkcs11Interface::GetPublicRsaKey(const KeyEntry& key, std::uint8_t* buffer, int* length) {
  // Modulus and exponent are read from the private key object itself, which is why
  // WriteRsaPrivateKey stores them there. The exponent is read only if the modulus was.
  const std::optional<std::vector<std::uint8_t>> modulus =
      ReadAttribute(key.handle, CKA_MODULUS, maxModulus, "PKCS11: C_GetAttributeValue failure");
  const std::optional<std::vector<std::uint8_t>> exponent =
      modulus ? ReadAttribute(key.handle, CKA_PUBLIC_EXPONENT, maxExponent, "PKCS11: C_GetAttributeValue failure")
              : std::nullopt;
  if (!modulus || !exponent) {
    return 0;
  }
  const std::string der = qel::pki::rsaPublicKeyDer(*modulus, *exponent);
  return !der.empty() ? deliver(der, buffer, length) : 0;
}

int Pkcs11Interface::GetPublicEcKey(const KeyEntry& key, std::uint8_t* buffer, int* length) {
  Log(LogLevel::operation, "PKCS11: getPublicEcKey nr=%d", key.number);
  // The EC point lives in a separate public key object, found through the private key's CKA_ID.
  // Zero matches, or more than one, give 0.
  Pkcs11Template what;
  what.number(CKA_CLASS, CKO_PUBLIC_KEY).bytes(CKA_ID, key.id);
  std::vector<CK_OBJECT_HANDLE> found;
  if (FindObjects(what, maxFound, found) != CKR_OK || found.size() != 1) {
    Log(LogLevel::error, "PKCS11: public key not found ");
    return 0;
  }
  const std::optional<std::vector<std::uint8_t>> parameters =
      ReadAttribute(found[0], CKA_EC_PARAMS, maxEcAttribute, "PKCS11: C_GetAttributeValue failure");
  // The point is read only when the parameters were, so checking point alone also covers missing
  // parameters.
  const std::optional<std::vector<std::uint8_t>> point =
      parameters ? ReadAttribute(found[0], CKA_EC_POINT, maxEcAttribute, "PKCS11: C_GetAttributeValue failure")
                 : std::nullopt;
  if (!point) {
    return 0;
  }
  const qel::mivera::EvpPkeyPtr publicKey = ecPublicKey(*parameters, *point);
  if (!publicKey) {
    Log(LogLevel::error, "PKCS11: getPublicEcKey: d2i_ECPKParameters failed");
    return 0;
  }
  // i2d_PUBKEY gives a SubjectPublicKeyInfo DER.
  const std::string der = publicKeyDer(publicKey.get(), i2d_PUBKEY);
  return !der.empty() ? deliver(der, buffer, length) : 0;
}

// ---- Writing to the token

int Pkcs11Interface::UpdateData(int type, int index, const std::uint8_t* data, int length, int* err) {
  int ignored = 0;
  err = orIgnored(err, ignored);
  const InterfaceGuard lock(*this);
  if (!lock) {
    return 0;
  }
  // Null data or a negative length becomes length 0, which the writers take as "delete only".
  if (data == nullptr || length < 0) {
    length = 0;
  }
  switch (type) {
    case dataCertificate:
      return WriteCertificate(index, data, length, err);
    case dataPrivateKey:
      return UpdatePrivateKey(index, data, length, err);
    case dataGeneratedPrivateKey:
      return SetGeneratedKeyData(type, index, data, length);
    default:
      return NotSupported(err);
  }
}

// A certificate of that number blocks generation with errKeyExists, so a key under a certificate
// is never replaced this way.
int Pkcs11Interface::KeyGenerate(int certNr, const std::uint8_t* block, int blockLength, int /*reserved*/, int* err) {
  int ignored = 0;
  err = orIgnored(err, ignored);
  const InterfaceGuard lock(*this);
  if (!lock || !Usable(err)) {
    return 0;
  }
  if (FindCert(certNr) != nullptr) {
    Log(LogLevel::error, "PKCS11: RsaKeyGenerate Private Key + Certifikate exists");
    *err = qel::pki::errKeyExists;
    return 0;
  }
  // The new pair first: a failed generation leaves the old key on the token.
  if (GenerateKeyPair(block, blockLength, err) == 0) {
    return 0;
  }
  // GenerateKeyPair fills one of the two generated keys; RSA is taken when it is set.
  const EVP_PKEY* key = generatedRsaKey_ ? generatedRsaKey_.get() : generatedEcKey_.get();
  int result = 0;
  // The fit check comes before DeleteKeys, so a key that cannot be written leaves the old one on
  // the token.
  if (PrivateKeyFits(key)) {
    DeleteKeys(certNr);
    result = generatedRsaKey_ ? WriteRsaPrivateKey(certNr, key, err) : WriteEcPrivateKey(certNr, key, err);
  } else {
    *err = qel::pki::errBadParameter;
  }
  Log(LogLevel::operation, "PKCS11: RsaKeyGenerate ret=%d", result);
  return result;
}

int Pkcs11Interface::WriteCertificate(int number, const std::uint8_t* der, int length, int* err) {
  Log(LogLevel::error, "PKCS11: writeCertificate %d", number);
  if (!Usable(err)) {
    return 0;
  }
  // Decoded before anything is deleted: bad data keeps the certificate on the token.
  qel::mivera::X509Ptr cert;
  // d2i_X509 advances end past the certificate. Only those bytes become CKA_VALUE: 1200 bytes
  // holding a 1180-byte certificate write 1180.
  const unsigned char* end = der;
  if (length > 0) {
    cert.reset(d2i_X509(nullptr, &end, length));
    ERR_clear_error();
    if (!cert) {
      Log(LogLevel::error, "PKCS11: writeCertificate: no certificate");
      *err = qel::pki::errBadParameter;
      SetError<message::invalidCertificateFormat>(errorPrefix);
      return 0;
    }
  }
  // Deletes the first certificate with this number's ID, if there is one. Not finding one is not
  // an error. With no data, this is all that happens, and the result is 0 because cert is empty.
  DestroyCertificate(number);
  CK_RV rv = CKR_OK;
  if (cert) {
    const X509_NAME* subjectName = X509_get_subject_name(cert.get());
    const std::string subject = qel::x509::toDer<X509_NAME>(subjectName, i2d_X509_NAME);
    char label[maxLabelLength + 1] = {};
    // The label is the common name, up to 64 characters. A certificate without one gives -1, which
    // is raised to 0, so the label is empty.
    const int labelLength = std::max(
        X509_NAME_get_text_by_NID(const_cast<X509_NAME*>(subjectName), NID_commonName, label, sizeof label), 0);
    ERR_clear_error();
    Pkcs11Template object;
    object.number(CKA_CLASS, CKO_CERTIFICATE)
        .number(CKA_CERTIFICATE_TYPE, CKC_X_509)
        .flag(CKA_TOKEN, true)
        .bytes(CKA_LABEL, {reinterpret_cast<const std::uint8_t*>(label), static_cast<std::size_t>(labelLength)})
        .bytes(CKA_SUBJECT, {reinterpret_cast<const std::uint8_t*>(subject.data()), subject.size()})
        .bytes(CKA_ID, idBytes(number))
        .bytes(CKA_VALUE, {der, static_cast<std::size_t>(end - der)});
    CK_OBJECT_HANDLE handle = 0;
    rv = CreateObject(object, handle);
    if (rv != CKR_OK) {
      Log(LogLevel::error, "PKCS11: C_CreateObject failure %lx - %s", rv, Pkcs11ErrorText(rv));
    }
  }
  // The tables are read again even after a failed create, because the old certificate is already
  // gone from the token.
  ReadCertificates();
  ReadPrivateKeys();
  // Reported after the tables are read again: reading them may set a text of its own.
  if (rv != CKR_OK) {
    ReportFunctionFailure("C_CreateObject", rv);
  }
  return cert && rv == CKR_OK ? 1 : 0;
}

// Only one object is searched for, so at most one certificate with this ID is destroyed per call.
bool Pkcs11Interface::DestroyCertificate(int number) {
  Log(LogLevel::operation, "PKCS11: delete certificate");
  Pkcs11Template what;
  what.number(CKA_CLASS, CKO_CERTIFICATE)
      .number(CKA_CERTIFICATE_TYPE, CKC_X_509)
      .flag(CKA_TOKEN, true)
      .bytes(CKA_ID, idBytes(number));
  std::vector<CK_OBJECT_HANDLE> found;
  if (FindObjects(what, 1, found) != CKR_OK || found.empty()) {
    return false;
  }
  Log(LogLevel::operation, "PKCS11: Certificate found %08lx", found[0]);
  const CK_RV rv = functions_->C_DestroyObject(tokenSession_, found[0]);
  if (rv != CKR_OK) {
    Log(LogLevel::error, "PKCS11: C_DestroyObject failure %lx %s", rv, Pkcs11ErrorText(rv));
  }
  return rv == CKR_OK;
}

int Pkcs11Interface::UpdatePrivateKey(int number, const std::uint8_t* der, int length, int* err) {
  Log(LogLevel::operation, "PKCS11: updatePrivKey ");
  if (!Usable(err)) {
    return 0;
  }
  // A private key under an existing certificate of the number cannot be replaced or deleted here.
  if (FindCert(number) != nullptr) {
    Log(LogLevel::error, "PKCS11: updatePrivKey Private Key + Certifikate exists");
    *err = qel::pki::errKeyExists;
    return 0;
  }
  // Decoded and checked before anything is deleted: bad data keeps the key on the token.
  qel::x509::EvpPkeyPtr key;
  if (length > 0) {
    key = qel::pki::decodeTokenPrivateKey(der, length);
    if (!key || !PrivateKeyFits(key.get())) {
      if (!key) {
        Log(LogLevel::error, "PKCS11: updatePrivKey can't decode private key");
      }
      *err = qel::pki::errBadParameter;
      return 0;
    }
  }
  // DeleteKeys also reads both tables again. With no data, the key table is read once more and the
  // deletion counts as success.
  DeleteKeys(number);
  if (!key) {
    ReadPrivateKeys();
    return 1;
  }
  // Every key that is not RSA is written as EC. PrivateKeyFits has already checked the EC parts.
  return EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA ? WriteRsaPrivateKey(number, key.get(), err)
                                                         : WriteEcPrivateKey(number, key.get(), err);
}

bool Pkcs11Interface::PrivateKeyFits(const EVP_PKEY* key) {
  // RSA only has a size limit. Any other key must carry a private scalar, a named-curve OID and a
  // public point, or it cannot be written.
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) {
    const int size = EVP_PKEY_get_size(key);
    if (size > maxRsaKeyBytes) {
      Log(LogLevel::error, "PKCS11: Update RSA key. Private key too large %d", size);
      return false;
    }
    return true;
  }
  // The temporary KeyNumber wipes the scalar as soon as this check ends.
  if (!KeyNumber(key, OSSL_PKEY_PARAM_PRIV_KEY).present()) {
    Log(LogLevel::error, "PKCS11: EC_KEY_get0_private_key failure");
    return false;
  }
  if (ecCurveDer(key).empty() || ecPointOctets(key).empty()) {
    Log(LogLevel::error, "PKCS11: updateEcDsaPrivKey: no named curve");
    return false;
  }
  return true;
}

int Pkcs11Interface::WriteRsaPrivateKey(int number, const EVP_PKEY* key, int* err) {
  // All eight RSA components are held as KeyNumbers, so each is wiped when this function returns.
  const KeyNumber n(key, OSSL_PKEY_PARAM_RSA_N);
  const KeyNumber e(key, OSSL_PKEY_PARAM_RSA_E);
  const KeyNumber d(key, OSSL_PKEY_PARAM_RSA_D);
  const KeyNumber p(key, OSSL_PKEY_PARAM_RSA_FACTOR1);
  const KeyNumber q(key, OSSL_PKEY_PARAM_RSA_FACTOR2);
  const KeyNumber dp(key, OSSL_PKEY_PARAM_RSA_EXPONENT1);
  const KeyNumber dq(key, OSSL_PKEY_PARAM_RSA_EXPONENT2);
  const KeyNumber qInv(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
  Pkcs11Template object;
  // Only a private key object is created, marked sensitive and private. It carries modulus and
  // exponent, which GetPublicRsaKey reads back.
  object.number(CKA_CLASS, CKO_PRIVATE_KEY)
      .number(CKA_KEY_TYPE, CKK_RSA)
      .bytes(CKA_MODULUS, n.bytes())
      .bytes(CKA_PUBLIC_EXPONENT, e.bytes())
      .bytes(CKA_PRIVATE_EXPONENT, d.bytes())
      .bytes(CKA_PRIME_1, p.bytes())
      .bytes(CKA_PRIME_2, q.bytes())
      .bytes(CKA_EXPONENT_1, dp.bytes())
      .bytes(CKA_EXPONENT_2, dq.bytes())
      .bytes(CKA_COEFFICIENT, qInv.bytes())
      .flag(CKA_TOKEN, true)
      .bytes(CKA_ID, idBytes(number))
      .flag(CKA_PRIVATE, true)
      .flag(CKA_DERIVE, false)
      .flag(CKA_SENSITIVE, true)
      .flag(CKA_DECRYPT, true)
      .flag(CKA_UNWRAP, true)
      .flag(CKA_SIGN, true)
      .flag(CKA_SIGN_RECOVER, true);
  CK_OBJECT_HANDLE handle = 0;
  const CK_RV rv = CreateObject(object, handle);
  if (rv != CKR_OK) {
    Log(LogLevel::error, "PKCS11: C_CreateObject (Priv) failure %lx %s", rv, Pkcs11ErrorText(rv));
    *err = qel::pki::errKeyOperation;
    ReportFunctionFailure("C_CreateObject", rv);
    return 0;
  }
  // No public key object is created for RSA, so the public handle is logged as 0.
  Log(LogLevel::operation, "PKCS11: updateRsaPrivKey ret=1 Priv=%lx Pub=%lx ", handle, CK_OBJECT_HANDLE{0});
  ReadPrivateKeys();
  return 1;
}

int Pkcs11Interface::WriteEcPrivateKey(int number, const EVP_PKEY* key, int* err) {
  Log(LogLevel::operation, "PKCS11: updateEcDsaPrivKey ");
  const KeyNumber scalar(key, OSSL_PKEY_PARAM_PRIV_KEY);
  if (!scalar.present()) {
    Log(LogLevel::error, "PKCS11: EC_KEY_get0_private_key failure");
    *err = qel::pki::errBadParameter;
    return 0;
  }
  // The same curve DER and ID go into both objects, so GetPublicEcKey can find the public half
  // through the private key's ID.
  const std::vector<std::uint8_t> curve = ecCurveDer(key);
  const std::vector<std::uint8_t> id = idBytes(number);
  Pkcs11Template privateKey;
  privateKey.number(CKA_CLASS, CKO_PRIVATE_KEY)
      .number(CKA_KEY_TYPE, CKK_EC)
      .bytes(CKA_EC_PARAMS, curve)
      .bytes(CKA_VALUE, scalar.bytes())
      .flag(CKA_TOKEN, true)
      .bytes(CKA_ID, id)
      .flag(CKA_SENSITIVE, true)
      .flag(CKA_PRIVATE, true);
  CK_OBJECT_HANDLE privateHandle = 0;
  CK_RV rv = CreateObject(privateKey, privateHandle);
  if (rv != CKR_OK) {
    Log(LogLevel::error, "PKCS11: C_CreateObject (Private Key) failure %lx %s", rv, Pkcs11ErrorText(rv));
    *err = qel::pki::errKeyOperation;
    ReportFunctionFailure("C_CreateObject", rv);
    return 0;
  }
  // The point as the key holds it, not wrapped in an OCTET STRING: tokens written earlier
  // hold it so.
  Pkcs11Template publicKey;
  publicKey.number(CKA_CLASS, CKO_PUBLIC_KEY)
      .number(CKA_KEY_TYPE, CKK_EC)
      .flag(CKA_TOKEN, true)
      .bytes(CKA_EC_PARAMS, curve)
      .bytes(CKA_EC_POINT, ecPointOctets(key))
      .bytes(CKA_ID, id);
  CK_OBJECT_HANDLE publicHandle = 0;
  rv = CreateObject(publicKey, publicHandle);
  if (rv != CKR_OK) {
    Log(LogLevel::error, "PKCS11: C_CreateObject (Public Key) failure %lx %s", rv, Pkcs11ErrorText(rv));
    // Half a pair would stay on the token outside the key table, and a retry would add a
    // second private key with the same ID.
    if (const CK_RV destroyed = functions_->C_DestroyObject(tokenSession_, privateHandle); destroyed != CKR_OK) {
      Log(LogLevel::error, "PKCS11: C_DestroyObject failure %lx %s", destroyed, Pkcs11ErrorText(destroyed));
    }
    *err = qel::pki::errKeyOperation;
    ReportFunctionFailure("C_CreateObject", rv);
    return 0;
  }
  Log(LogLevel::operation, "PKCS11: updateEcDsaPrivKey ret=1 Priv=%lx Pub=%lx ", privateHandle, publicHandle);
  ReadPrivateKeys();
  return 1;
}

void Pkcs11Interface::DeleteKeys(int number) {
  Log(LogLevel::operation, "PKCS11: delete Key");
  const KeyEntry* key = FindKey(number);
  if (key == nullptr) {
    Log(LogLevel::operation, "PKCS11: deleteKeys Key not found %d", number);
    return;
  }
  // The handle is copied first: key points into keys_, which the rereads at the end replace.
  const CK_OBJECT_HANDLE privateHandle = key->handle;
  Pkcs11Template what;
  // The public key with the same ID is destroyed first, if there is one. Failures are only logged,
  // and deletion goes on.
  what.number(CKA_CLASS, CKO_PUBLIC_KEY).flag(CKA_TOKEN, true).bytes(CKA_ID, key->id);
  std::vector<CK_OBJECT_HANDLE> found;
  if (FindObjects(what, 1, found) == CKR_OK && !found.empty()) {
    Log(LogLevel::operation, "PKCS11: deleteKeys: Public Key delete %08lx", found[0]);
    if (const CK_RV rv = functions_->C_DestroyObject(tokenSession_, found[0]); rv != CKR_OK) {
      Log(LogLevel::error, "PKCS11: C_FindObjects failure %lx %s", rv, Pkcs11ErrorText(rv));
    }
  }
  Log(LogLevel::operation, "PKCS11: deleteKeys: Privatec Key delete %08lx", privateHandle);
  if (const CK_RV rv = functions_->C_DestroyObject(tokenSession_, privateHandle); rv != CKR_OK) {
    Log(LogLevel::error, "PKCS11: C_DestroyObject failure %lx %s", rv, Pkcs11ErrorText(rv));
  }
  // Both tables are read again, since certificate entries refer into keys_ through keyIndex.
  ReadCertificates();
  ReadPrivateKeys();
}

CK_RV Pkcs11Interface::CreateObject(Pkcs11Template& object, CK_OBJECT_HANDLE& handle) {
  // The handle is cleared first, so a failed create leaves it at 0.
  handle = 0;
  return functions_->C_CreateObject(tokenSession_, object.attributes(), object.count(), &handle);
}

int Pkcs11Interface::RsaKeyGenerateOnToken(int certNr, int bits) {
  const InterfaceGuard lock(*this);
  // Only Ready is checked, not whether a token is present, and a non-positive size is refused.
  if (!lock || !Ready() || bits <= 0) {
    return 0;
  }
  Log(LogLevel::step, "PKCS11: RsaKeyGenerate %d", bits);
  // An existing key of that number blocks generation; a certificate alone does not.
  if (FindKey(certNr) != nullptr) {
    Log(LogLevel::error, "PKCS11: RsaKeyGenerate Private Key + Certifikate exists");
    return 0;
  }
  const std::vector<std::uint8_t> id = idBytes(certNr);
  Pkcs11Template publicKey;
  // Both templates carry the two-byte ID as CKA_ID and as CKA_LABEL.
  publicKey.flag(CKA_TOKEN, true)
      .flag(CKA_DERIVE, false)
      .number(CKA_MODULUS_BITS, static_cast<CK_ULONG>(bits))
      .bytes(CKA_PUBLIC_EXPONENT, publicExponent)
      .flag(CKA_ENCRYPT, true)
      .flag(CKA_WRAP, true)
      .flag(CKA_VERIFY, true)
      .bytes(CKA_ID, id)
      .bytes(CKA_LABEL, id);
  Pkcs11Template privateKey;
  privateKey.flag(CKA_TOKEN, true)
      .flag(CKA_PRIVATE, true)
      .flag(CKA_DERIVE, false)
      .flag(CKA_SENSITIVE, true)
      .flag(CKA_DECRYPT, true)
      .flag(CKA_UNWRAP, true)
      .flag(CKA_SIGN, true)
      .bytes(CKA_ID, id)
      .bytes(CKA_LABEL, id);
  CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE publicHandle = 0;
  CK_OBJECT_HANDLE privateHandle = 0;
  const CK_RV rv =
      functions_->C_GenerateKeyPair(tokenSession_, &mechanism, publicKey.attributes(), publicKey.count(),
                                    privateKey.attributes(), privateKey.count(), &publicHandle, &privateHandle);
  if (rv != CKR_OK) {
    Log(LogLevel::error, "PKCS11: C_GenerateKeyPair failure %lx  %s", rv, Pkcs11ErrorText(rv));
    return 0;
  }
  // The new key is appended without reading the table again. modulusBytes is taken from the
  // requested size, so 2048 bits give 256.
  if (keys_.size() < firstKeysForOnTokenGeneration) {
    Log(LogLevel::subStep, "PKCS11: RsaKeyGenerate privKeyArr[%d] nr=%d", static_cast<int>(keys_.size()), certNr);
    KeyEntry& key = keys_.emplace_back();
    key.handle = privateHandle;
    key.modulusBytes = bits / 8;
    key.number = certNr;
    key.id = id;
    key.kind = keyTypeRsa;
  }
  Log(LogLevel::step, "PKCS11: RsaKeyGenerate ret=1 Priv=%lx Pub=%lx", privateHandle, publicHandle);
  return 1;
}
