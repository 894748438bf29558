/*
 * Turns RSA and EC private keys into enciphered blobs under the process's protection key, and
 * turns such blobs back into EVP_PKEY objects. protect encodes the key as DER into a scratch
 * SecretBuffer and enciphers it with EncryptProtectedBuffer. decode deciphers into a SecretBuffer
 * and parses the DER as the expected key type. Each public function fixes the key type, the size
 * limit and the scratch size.
 */
#include "pki/ProtectedKey.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "pki/SecretBuffer.h"
#include "x509/CertUtils.h"

namespace {

// Scratch sizes for encoding; a key whose DER is longer than its limit is refused, not cut.
constexpr int rsaWorkSize = 4000;
constexpr int ecWorkSize = 2000;
constexpr int rsaDecodeWorkSize = 8000;
// Upper bounds on the length of an enciphered blob that decode accepts for each key type.
constexpr int maxProtectedRsa = 7976;
constexpr int maxProtectedEc = 1976;

// Returns the enciphered length, or 0 when the key is missing or of another type, or when it
// cannot be encoded; out must have room for the enciphered result.
int protect(const EVP_PKEY* key, int type, int workSize, std::uint8_t* out) {
  if (key == nullptr || out == nullptr || EVP_PKEY_get_base_id(key) != type) {
    return 0;
  }
  // A first call with a null output only measures, so the length can be checked against workSize
  // before anything is written.
  const int length = i2d_PrivateKey(key, nullptr);
  if (length <= 0 || length > workSize) {
    ERR_clear_error();
    return 0;
  }
  qel::pki::SecretBuffer work(workSize);
  unsigned char* p = work.data();
  // The second call writes and advances p, which is why work.data() rather than p is what gets
  // enciphered.
  if (i2d_PrivateKey(key, &p) != length) {
    ERR_clear_error();
    return 0;
  }
  return EncryptProtectedBuffer(work.data(), length, out, ProtectedBufferKey());
}

// Returns a new key owned by the caller, or null when the input is missing or too long, does not
// decipher, or does not parse as the given type.
EVP_PKEY* decode(const std::uint8_t* data, int length, int type, int maxLength, int workSize) {
  if (data == nullptr || length <= 0 || length > maxLength) {
    return nullptr;
  }
  qel::pki::SecretBuffer work(workSize);
  const int plainLength = DecryptProtectedBuffer(data, length, work.data(), ProtectedBufferKey());
  if (plainLength <= 0) {
    return nullptr;
  }
  const unsigned char* p = work.data();
  EVP_PKEY* key = d2i_PrivateKey(type, nullptr, &p, plainLength);
  // Cleared on success and failure alike, so no OpenSSL error is left queued.
  ERR_clear_error();
  return key;
}

}  // namespace

int ProtectRsaKey(const EVP_PKEY* key, std::uint8_t* out) { return protect(key, EVP_PKEY_RSA, rsaWorkSize, out); }

int ProtectEcKey(const EVP_PKEY* key, std::uint8_t* out) { return protect(key, EVP_PKEY_EC, ecWorkSize, out); }

EVP_PKEY* DecodeProtectedRsaKey(const std::uint8_t* data, int length) {
  return decode(data, length, EVP_PKEY_RSA, maxProtectedRsa, rsaDecodeWorkSize);
}

EVP_PKEY* DecodeProtectedEcKey(const std::uint8_t* data, int length) {
  return decode(data, length, EVP_PKEY_EC, maxProtectedEc, ecWorkSize);
}
