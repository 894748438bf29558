/*
 * Wraps an OpenSSL digest context. The constructor validates the number, fetches the digest and
 * initialises the context; after that, update and final map one-to-one onto EVP calls, and any
 * failure raises CryptoError.
 */
#include "mivera/Digest.h"

#include <openssl/evp.h>

#include "mivera/DigestAlgorithm.h"
#include "mivera/Exception.h"

namespace qel::mivera {

Digest::Digest(int algorithm) : BasicDigest(algorithm) {
  // Checked first so that SHA-0 and unknown numbers raise Exception rather than a CryptoError from
  // the fetch.
  if (digestAlgorithm(algorithm) == nullptr) {
    throw Exception("Digest: invalid hash algorithm");
  }
  const OpenSslPtr<EVP_MD> md(fetchDigest(algorithm));
  ctx_.reset(EVP_MD_CTX_new());
  // The context keeps its own reference to the digest.
  if (!md || !ctx_ || EVP_DigestInit_ex2(ctx_.get(), md.get(), nullptr) != 1) {
    throw CryptoError("Digest");
  }
}

Digest::Digest(int algorithm, const std::string& data) : Digest(algorithm) { update(data); }

Digest& Digest::operator=(const Digest& other) {
  if (this != &other) {
    if (EVP_MD_CTX_copy_ex(ctx_.get(), other.ctx_.get()) != 1) {
      throw CryptoError("Digest");
    }
    // The context is copied before the base, so a failed copy leaves algorithm_ unchanged.
    BasicDigest::operator=(other);
  }
  return *this;
}

Digest::~Digest() = default;

std::string Digest::name() const { return digestAlgorithmName(algorithm_); }

int Digest::size() const { return EVP_MD_CTX_get_size(ctx_.get()); }

int Digest::init() {
  // A null digest restarts the context with the digest it already holds.
  if (EVP_DigestInit_ex2(ctx_.get(), nullptr, nullptr) != 1) {
    throw CryptoError("Digest::init");
  }
  return 1;
}

int Digest::update(const void* data, std::size_t len) {
  if (EVP_DigestUpdate(ctx_.get(), data, len) != 1) {
    throw CryptoError("Digest::update");
  }
  return 1;
}

int Digest::final(unsigned char* out) {
  if (EVP_DigestFinal_ex(ctx_.get(), out, nullptr) != 1) {
    throw CryptoError("Digest::final");
  }
  return 1;
}

}  // namespace qel::mivera
