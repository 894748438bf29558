// The stand-alone cryptographic functions of the PKI library: RSA public-key operations on a
// certificate, signature verification, PEM key files, an HMAC text, buffer protection.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "mivera/DigestAlgorithm.h"
#include "mivera/HMAC.h"
#include "pal/Exception.h"
#include "pal/FileSystem.h"
#include "pki/CallerBuffer.h"
#include "pki/EcDsaSignConverter.h"
#include "pki/PaddingParams.h"
#include "pki/PkiErrors.h"
#include "pki/QelPki.h"
#include "x509/OpenSslSupport.h"

using qel::pki::errBadCertificate;
using qel::pki::errBadParameter;
using qel::pki::errBadSignature;
using qel::pki::errBufferTooSmall;
using qel::pki::errDigestInfoSha1;
using qel::pki::errDigestInfoSha256;
using qel::pki::errDigestInfoSha384;
using qel::pki::errDigestInfoSha512;
using qel::pki::errKeyType;
using qel::pki::errNoPublicKey;
using qel::pki::errNotRsa;
using qel::pki::errRsaOperation;
using qel::pki::setErr;
using qel::x509::bioContent;
using qel::x509::BioPtr;
using qel::x509::EvpPkeyPtr;
using qel::x509::X509Ptr;

namespace {

constexpr unsigned hmacHexSize = 65;

using PkeyCtxPtr = qel::mivera::EvpPkeyCtxPtr;
using X509SigPtr = qel::mivera::OpenSslPtr<X509_SIG>;

// Records code through setErr and empties the OpenSSL error queue, so entries from the failed call
// cannot show up in a later, unrelated check. It returns 0, so callers can use `return fail(err,
// code);` as their failure result.
int fail(int* err, int code) {
  setErr(err, code);
  ERR_clear_error();
  return 0;
}

// A null pointer or a non-positive length gives null without calling OpenSSL. d2i_X509 advances
// only the local copy p, so the caller's pointer is left where it was.
X509Ptr decodeCert(const std::uint8_t* der, int length) {
  if (der == nullptr || length <= 0) {
    return nullptr;
  }
  const unsigned char* p = der;
  return X509Ptr(d2i_X509(nullptr, &p, length));
}

// The result is null both when the certificate does not parse and when it has no usable public
// key. The error queue is cleared in either case, so callers cannot tell these two apart.
EvpPkeyPtr certPublicKey(const std::uint8_t* der, int length) {
  const X509Ptr cert = decodeCert(der, length);
  EvpPkeyPtr key(cert ? X509_get_pubkey(cert.get()) : nullptr);
  ERR_clear_error();
  return key;
}

// Compares the base key type with plain RSA, so keys of any other base type, EC included, are
// refused.
bool isRsa(const EVP_PKEY* key) { return EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA; }

// The RSA public-key operation with PKCS#1 v1.5 padding: encryption (type 2) or the
// recovery of a signature's content (type 1). Empty on failure.
std::vector<std::uint8_t> rsaPublic(EVP_PKEY* key, bool encrypt, int padding, const std::uint8_t* in, int inLen) {
  const PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  const int init = !ctx ? 0 : encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_verify_recover_init(ctx.get());
  // For RSA this is the modulus length in bytes, for example 256 for a 2048-bit key. The operation
  // overwrites size with the real output length, and out is shrunk to it before returning.
  std::size_t size = static_cast<std::size_t>(EVP_PKEY_get_size(key));
  std::vector<std::uint8_t> out(size);
  // Each step runs only when the one before it succeeded, so a failed context, init or padding
  // setup skips the RSA operation itself.
  const int done =
      init > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) > 0 &&
      (encrypt ? EVP_PKEY_encrypt(ctx.get(), out.data(), &size, in, static_cast<std::size_t>(inLen))
               : EVP_PKEY_verify_recover(ctx.get(), out.data(), &size, in, static_cast<std::size_t>(inLen)));
  if (done <= 0) {
    ERR_clear_error();
    return {};
  }
  out.resize(size);
  return out;
}

// The digest algorithm a PKCS#1 DigestInfo names, as the error code that reports it.
int digestInfoError(const std::vector<std::uint8_t>& content) {
  const unsigned char* p = content.data();
  // Content that does not parse as a DigestInfo gives errBadSignature. So does a DigestInfo naming
  // a digest other than the four listed.
  const X509SigPtr info(d2i_X509_SIG(nullptr, &p, static_cast<long>(content.size())));
  if (!info) {
    return errBadSignature;
  }
  const X509_ALGOR* algorithm = nullptr;
  X509_SIG_get0(info.get(), &algorithm, nullptr);
  const ASN1_OBJECT* oid = nullptr;
  X509_ALGOR_get0(&oid, nullptr, nullptr, algorithm);
  switch (OBJ_obj2nid(oid)) {
    case NID_sha1:
      return errDigestInfoSha1;
    case NID_sha256:
      return errDigestInfoSha256;
    case NID_sha384:
      return errDigestInfoSha384;
    case NID_sha512:
      return errDigestInfoSha512;
    default:
      return errBadSignature;
  }
}

// hash is the already computed digest, not the message. The same digest from params is used for
// the signature and for MGF1, and the salt length comes from params as well. A null digest fails
// before any OpenSSL setup, and any failing step makes the result false.
bool verifyPss(EVP_PKEY* key, const std::uint8_t* sig, int sigLen, const std::uint8_t* hash, int hashLen,
               const PaddingParams& params) {
  const PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  return ctx && params.GetDigest() != nullptr && EVP_PKEY_verify_init(ctx.get()) > 0 &&
         EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING) > 0 &&
         EVP_PKEY_CTX_set_signature_md(ctx.get(), params.GetDigest()) > 0 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), params.GetDigest()) > 0 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), params.GetSaltLength()) > 0 &&
         EVP_PKEY_verify(ctx.get(), sig, static_cast<std::size_t>(sigLen), hash, static_cast<std::size_t>(hashLen)) ==
             1;
}

// Returns 1 when the signature verifies, otherwise 0 with err set. For a 2048-bit key, sigLen must
// be exactly 256 to get past the first check.
int verifyRsa(EVP_PKEY* key, const std::uint8_t* sig, int sigLen, const std::uint8_t* hash, int hashLen,
              const PaddingParams* params, int* err) {
  // The signature is exactly as long as the modulus; anything else cannot be one.
  if (sigLen != EVP_PKEY_get_size(key)) {
    return fail(err, errBadSignature);
  }
  // For PSS, a raw public operation without padding is run first. This separates a signature the
  // key cannot process at all (errRsaOperation) from one that processes but does not verify
  // (errBadSignature).
  if (params != nullptr && params->IsPss()) {
    if (rsaPublic(key, false, RSA_NO_PADDING, sig, sigLen).empty()) {
      return fail(err, errRsaOperation);
    }
    return verifyPss(key, sig, sigLen, hash, hashLen, *params) ? 1 : fail(err, errBadSignature);
  }
  const std::vector<std::uint8_t> content = rsaPublic(key, false, RSA_PKCS1_PADDING, sig, sigLen);
  if (content.empty()) {
    return fail(err, errRsaOperation);
  }
  // With PKCS#1 v1.5, content as long as the hash is compared with it byte for byte, for example
  // 32 recovered bytes against a 32-byte SHA-256 hash. Content of any other length is treated as a
  // DigestInfo. That case never verifies: it reports only the digest the DigestInfo names.
  if (content.size() == static_cast<std::size_t>(hashLen)) {
    return std::memcmp(content.data(), hash, content.size()) == 0 ? 1 : fail(err, errBadSignature);
  }
  return fail(err, digestInfoError(content));
}

// The converter builds an ECDSA_SIG from sig, told by params whether sig is already DER. The
// result is then re-encoded as DER for EVP_PKEY_verify. An empty encoding is reported as
// errBufferTooSmall. Apart from the DER flag, params is not used here.
int verifyEc(EVP_PKEY* key, const std::uint8_t* sig, int sigLen, const std::uint8_t* hash, int hashLen,
             const PaddingParams* params, int* err) {
  EcDsaSignConverter converter(sig, static_cast<unsigned>(sigLen), params != nullptr && params->IsDerSignature());
  const ECDSA_SIG* decoded = converter.getEcdsaSig();
  const std::string der = qel::x509::toDer<ECDSA_SIG>(decoded, i2d_ECDSA_SIG);
  if (der.empty()) {
    return fail(err, errBufferTooSmall);
  }
  const PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  const bool good = ctx && EVP_PKEY_verify_init(ctx.get()) > 0 &&
                    EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(der.data()), der.size(), hash,
                                    static_cast<std::size_t>(hashLen)) == 1;
  return good ? 1 : fail(err, errBadSignature);
}

// Replaces the file by one of mode 0600 (also when it existed with another mode) holding
// text; a failure leaves the old file as it was.
bool writePrivateFile(const char* path, const std::string& text) {
  // Any qel::Exception from replaceFile becomes false. Exceptions of other types propagate to the
  // caller.
  try {
    qel::fs::replaceFile(path, text.data(), text.size(), 0600);
    return true;
  } catch (const qel::Exception&) {
    return false;
  }
}

}  // namespace

// Both wrappers pass their arguments straight through, so results and buffer rules are those of
// EncryptProtectedBuffer and DecryptProtectedBuffer.
int QelPkiProtectBuffer(const std::uint8_t* in, int len, std::uint8_t* out, const std::uint8_t* key) {
  return EncryptProtectedBuffer(in, len, out, key);
}

int QelPkiUnprotectBuffer(const std::uint8_t* in, int len, std::uint8_t* out, const std::uint8_t* key) {
  return DecryptProtectedBuffer(in, len, out, key);
}

// Writes the SHA-256 HMAC of the NUL-terminated text into out as hex text with a terminator, and
// returns 1 on success or 0 on failure. A null key is accepted only together with keyLen 0.
int QelPkiHmacSha256Hex(const std::uint8_t* key, int keyLen, const char* text, char* out, unsigned outLen) {
  // These checks come before any work, so on a rejected call out is not touched.
  if (out == nullptr || outLen < hmacHexSize || text == nullptr || keyLen < 0 || (key == nullptr && keyLen > 0)) {
    return 0;
  }
  try {
    qel::mivera::HMAC hmac(qel::mivera::digest::sha256, key, static_cast<std::size_t>(keyLen));
    hmac.update(text);
    const std::string hex = hmac.finalHex();
    // copy writes no terminator, so one is added. With 64 digits it lands at out[64], which outLen
    // >= 65 keeps inside the buffer.
    hex.copy(out, hex.size());
    out[hex.size()] = '\0';
    return 1;
  } catch (const std::exception&) {
    return 0;
  }
}

// Reads a PEM private key, decrypting it with password through pemPassword, and returns it as DER
// through copyToCaller. Null arguments, an unopenable file, a wrong password or a key that is not
// RSA all give 0.
int QelPkiReadPemKeyFile(const char* path, const char* password, std::uint8_t* out, int* outLen) {
  if (path == nullptr || out == nullptr || outLen == nullptr) {
    return 0;
  }
  const BioPtr bio = qel::x509::openFileBio(path, false);
  const EvpPkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, qel::x509::pemPassword, const_cast<char*>(password))
                           : nullptr);
  ERR_clear_error();
  if (!key || !isRsa(key.get())) {
    return 0;
  }
  // der is not const so that OPENSSL_cleanse can wipe the plaintext key bytes after the copy,
  // whether copyToCaller succeeded or failed.
  std::string der = qel::x509::toDer<EVP_PKEY>(key.get(), i2d_PrivateKey);
  const int result = qel::pki::copyToCaller(der, out, outLen);
  OPENSSL_cleanse(der.data(), der.size());
  return result;
}

// Parses the DER as an RSA private key and writes it as traditional PEM, encrypted with triple-DES
// CBC under password. The password length comes from strlen.
int QelPkiWritePemKeyFile(const char* path, const char* password, const std::uint8_t* der, int derLen) {
  // A private key is never written in the clear.
  if (path == nullptr || password == nullptr || *password == '\0' || der == nullptr || derLen <= 0) {
    return 0;
  }
  const unsigned char* p = der;
  const EvpPkeyPtr key(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, derLen));
  const BioPtr bio(BIO_new(BIO_s_mem()));
  const int passwordLength = static_cast<int>(std::strlen(password));
  // The PEM text is built in memory first. A key that does not parse, or an encoding that fails,
  // therefore never touches the file on disk.
  const bool encoded = key && bio &&
                       PEM_write_bio_PrivateKey_traditional(bio.get(), key.get(), EVP_des_ede3_cbc(),
                                                            reinterpret_cast<const unsigned char*>(password),
                                                            passwordLength, nullptr, nullptr) == 1;
  ERR_clear_error();
  if (!encoded) {
    return 0;
  }
  return writePrivateFile(path, bioContent(bio.get())) ? 1 : 0;
}

// i2d_PublicKey gives the RSA key in PKCS#1 RSAPublicKey form (modulus and exponent), not as a
// SubjectPublicKeyInfo.
int QelPkiGetRsaPublicKey(const std::uint8_t* certDer, int certLen, std::uint8_t* out, int* outLen) {
  const EvpPkeyPtr key = certPublicKey(certDer, certLen);
  if (!key || !isRsa(key.get())) {
    return 0;
  }
  const std::string der = qel::x509::toDer<EVP_PKEY>(key.get(), i2d_PublicKey);
  return qel::pki::copyToCaller(der, out, outLen);
}

// Undoes PKCS#1 v1.5 type 1 padding with the certificate's public key, recovering what the
// matching private key processed. No error code is reported, only 0 or 1.
int QelPkiRsaPublicDecrypt(const std::uint8_t* certDer, int certLen, const std::uint8_t* in, int inLen,
                           std::uint8_t* out, int* outLen) {
  if (outLen == nullptr) {
    return 0;
  }
  // *outLen is the room of out on entry.
  int room = *outLen;
  *outLen = 0;
  // *outLen is already 0 at this point, so every failure below reports zero bytes. The real length
  // is stored only after a successful copy into the caller's buffer.
  const EvpPkeyPtr key = certPublicKey(certDer, certLen);
  if (!key || !isRsa(key.get()) || in == nullptr || inLen <= 0) {
    return 0;
  }
  const std::vector<std::uint8_t> content = rsaPublic(key.get(), false, RSA_PKCS1_PADDING, in, inLen);
  if (qel::pki::copyToCaller(content, out, &room) == 0) {
    return 0;
  }
  *outLen = room;
  return 1;
}

// Encrypts with type 2 padding. Input may be at most the modulus length minus 11 bytes, for
// example 245 bytes for a 2048-bit key. inLen 0 is accepted. errRsaOperation covers both a failed
// encryption and a result that copyToCaller refuses.
int QelPkiRsaPublicEncrypt(const std::uint8_t* certDer, int certLen, const std::uint8_t* in, int inLen,
                           std::uint8_t* out, int* outLen, int* err) {
  setErr(err, 0);
  if (outLen == nullptr) {
    return 0;
  }
  int room = *outLen;
  *outLen = 0;
  const EvpPkeyPtr key = certPublicKey(certDer, certLen);
  if (!key) {
    return fail(err, errNoPublicKey);
  }
  if (!isRsa(key.get())) {
    return fail(err, errNotRsa);
  }
  if (in == nullptr || inLen < 0) {
    return fail(err, errBadParameter);
  }
  const std::vector<std::uint8_t> cipher = rsaPublic(key.get(), true, RSA_PKCS1_PADDING, in, inLen);
  if (qel::pki::copyToCaller(cipher, out, &room) == 0) {
    return fail(err, errRsaOperation);
  }
  *outLen = room;
  return 1;
}

// Verifies sig over an already computed hash with the certificate's public key, choosing RSA
// (PKCS#1 v1.5 or PSS, as params says) or EC by the key's base type. Returns 1 when valid,
// otherwise 0 with err set.
int QelPkiVerifySignature(const std::uint8_t* certDer, int certLen, const std::uint8_t* sig, int sigLen,
                          const std::uint8_t* hash, int hashLen, const PaddingParams* params, int* err) {
  setErr(err, 0);
  // certLen is not checked here. A non-positive length fails in decodeCert and is reported as
  // errBadCertificate.
  if (certDer == nullptr || sig == nullptr || hash == nullptr || sigLen <= 0 || hashLen < 0) {
    return fail(err, errBadParameter);
  }
  const X509Ptr cert = decodeCert(certDer, certLen);
  if (!cert) {
    return fail(err, errBadCertificate);
  }
  const EvpPkeyPtr key(X509_get_pubkey(cert.get()));
  if (!key) {
    return fail(err, errNoPublicKey);
  }
  switch (EVP_PKEY_get_base_id(key.get())) {
    case EVP_PKEY_RSA:
      return verifyRsa(key.get(), sig, sigLen, hash, hashLen, params, err);
    case EVP_PKEY_EC:
      return verifyEc(key.get(), sig, sigLen, hash, hashLen, params, err);
    default:
      return fail(err, errKeyType);
  }
}
