/*
 * Wraps an OpenSSL MAC context set up for HMAC. The constructor validates the number, fetches HMAC
 * and initialises it with the key and the digest's name; update and final then map onto EVP_MAC
 * calls, raising CryptoError on failure.
 */
#include "mivera/HMAC.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "mivera/DigestAlgorithm.h"
#include "mivera/Exception.h"

namespace qel::mivera {
namespace {

// Also in FIPS mode, as for the digests.
char anyProvider[] = "-fips";

}  // namespace

HMAC::HMAC(int algorithm, const void* key, std::size_t keyLen) : BasicDigest(algorithm) {
  if (digestAlgorithm(algorithm) == nullptr) {
    throw Exception("HMAC: invalid hash algorithm");
  }
  // EVP_MAC_init treats a null key as "keep the current key", and a fresh context has none; a
  // non-null pointer with length 0 sets the empty key instead.
  static const unsigned char emptyKey[1] = {};
  if (key == nullptr && keyLen == 0) {
    key = emptyKey;
  }
  const OpenSslPtr<EVP_MAC> mac(EVP_MAC_fetch(nullptr, "HMAC", anyProvider));
  ctx_.reset(EVP_MAC_CTX_new(mac.get()));
  std::string digest = digestAlgorithmName(algorithm);
  // A length of 0 lets OpenSSL take each string's length from its NUL; digest is, for example,
  // "SHA256" for number 5.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest.data(), 0),
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_PROPERTIES, anyProvider, 0),
      OSSL_PARAM_construct_end(),
  };
  if (!ctx_ || EVP_MAC_init(ctx_.get(), static_cast<const unsigned char*>(key), keyLen, params) != 1) {
    throw CryptoError("HMAC");
  }
}

HMAC::~HMAC() = default;

std::string HMAC::name() const { return "HMAC-" + digestAlgorithmName(algorithm_); }

int HMAC::size() const { return static_cast<int>(EVP_MAC_CTX_get_mac_size(ctx_.get())); }

int HMAC::init() {
  if (EVP_MAC_init(ctx_.get(), nullptr, 0, nullptr) != 1) {
    throw CryptoError("HMAC::init");
  }
  return 1;
}

int HMAC::update(const void* data, std::size_t len) {
  if (EVP_MAC_update(ctx_.get(), static_cast<const unsigned char*>(data), len) != 1) {
    throw CryptoError("HMAC::update");
  }
  return 1;
}

int HMAC::final(unsigned char* out) {
  std::size_t written = 0;
  // The buffer is declared as size() bytes; the count actually written is not returned.
  if (EVP_MAC_final(ctx_.get(), out, &written, static_cast<std::size_t>(size())) != 1) {
    throw CryptoError("HMAC::final");
  }
  return 1;
}

}  // namespace qel::mivera
