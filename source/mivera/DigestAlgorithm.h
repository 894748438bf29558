// The hash algorithms of the crypto wrapper, chosen by number.
//
//   0 MD4   1 MD5   2 SHA (SHA-0)   3 SHA1   4 SHA224   5 SHA256   6 SHA384   7 SHA512
//
// SHA-0 no longer exists in OpenSSL: number 2 keeps its name but has no digest, so digest
// objects refuse it like an unknown number.
#pragma once

#include <openssl/types.h>

#include <string>

namespace qel::mivera {

// The algorithm numbers by name, for callers that choose one in code.
namespace digest {
inline constexpr int md4 = 0;
inline constexpr int md5 = 1;
inline constexpr int sha = 2;
inline constexpr int sha1 = 3;
inline constexpr int sha224 = 4;
inline constexpr int sha256 = 5;
inline constexpr int sha384 = 6;
inline constexpr int sha512 = 7;
}  // namespace digest

// OpenSSL's digest for the number, null for an unknown number and for SHA-0.
const EVP_MD* digestAlgorithm(int algorithm);
// "MD4", "MD5", "SHA", "SHA1", ...; "<unknown>" for an unknown number.
std::string digestAlgorithmName(int algorithm);

// The digest fetched for the wrapper's objects, also in FIPS mode (MD4, MD5 and SHA-1
// stay usable there); null for an unknown number or SHA-0, or when no provider has it.
EVP_MD* fetchDigest(int algorithm);

}  // namespace qel::mivera
