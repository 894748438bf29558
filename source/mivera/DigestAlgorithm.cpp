/*
 * Maps the wrapper's algorithm numbers to names and OpenSSL digests through one table indexed by
 * number, whose order must match the constants in the header.
 */
#include "mivera/DigestAlgorithm.h"

#include <openssl/evp.h>

#include <array>

namespace qel::mivera {
namespace {

struct Algorithm {
  const char* name;
  const EVP_MD* (*digest)();
};

constexpr std::array<Algorithm, 8> algorithms{{
    {"MD4", EVP_md4},
    {"MD5", EVP_md5},
    {"SHA", nullptr},
    {"SHA1", EVP_sha1},
    {"SHA224", EVP_sha224},
    {"SHA256", EVP_sha256},
    {"SHA384", EVP_sha384},
    {"SHA512", EVP_sha512},
}};

const Algorithm* find(int algorithm) {
  // Negative or too large numbers give null, so callers need no range check of their own.
  if (algorithm < 0 || static_cast<std::size_t>(algorithm) >= algorithms.size()) {
    return nullptr;
  }
  return &algorithms[static_cast<std::size_t>(algorithm)];
}

}  // namespace

const EVP_MD* digestAlgorithm(int algorithm) {
  const Algorithm* a = find(algorithm);
  return a != nullptr && a->digest != nullptr ? a->digest() : nullptr;
}

std::string digestAlgorithmName(int algorithm) {
  const Algorithm* a = find(algorithm);
  return a != nullptr ? a->name : "<unknown>";
}

// Unlike digestAlgorithm, this returns a newly fetched digest that the caller must free; the
// built-in accessor in the table only tells whether the slot has a digest at all.
EVP_MD* fetchDigest(int algorithm) {
  const Algorithm* a = find(algorithm);
  if (a == nullptr || a->digest == nullptr) {
    return nullptr;
  }
  // "-fips" drops a FIPS default property for this fetch only.
  return EVP_MD_fetch(nullptr, a->name, "-fips");
}

}  // namespace qel::mivera
