// Keys and the numbers they are made of, as key blobs and token formats carry them: big-endian
// bytes without leading zeros.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mivera/OpenSslPtr.h"

namespace qel::x509 {

using Bytes = std::vector<std::uint8_t>;

// A key parameter (OSSL_PKEY_PARAM_*); nothing when the key has none. The caller wipes
// private ones.
std::optional<Bytes> keyNumber(const EVP_PKEY* key, const char* param);
// The curve of an EC key as OpenSSL names it ("prime256v1", ...); empty for other keys.
std::string curveName(const EVP_PKEY* key);

// The numbers of an RSA private key, wiped when they go.
struct RsaPrivateNumbers {
  Bytes n, e, d, p, q, dp, dq, qinv;

  // Those of the key; nothing when one is missing.
  static std::optional<RsaPrivateNumbers> of(const EVP_PKEY* key);
  RsaPrivateNumbers() = default;
  RsaPrivateNumbers(const RsaPrivateNumbers&) = delete;
  RsaPrivateNumbers& operator=(const RsaPrivateNumbers&) = delete;
  RsaPrivateNumbers(RsaPrivateNumbers&&) = default;
  RsaPrivateNumbers& operator=(RsaPrivateNumbers&&) = default;
  ~RsaPrivateNumbers();
};

// Keys from their numbers; null when OpenSSL refuses them, and for a private key whose
// numbers do not make one key (the modulus is not the product of the primes; the point does
// not belong to the scalar or is not on the curve).
mivera::EvpPkeyPtr rsaPublicKeyFrom(const Bytes& modulus, const Bytes& exponent);
mivera::EvpPkeyPtr rsaPrivateKeyFrom(const RsaPrivateNumbers& numbers);
// point: 04 | X | Y; scalar empty for a public key.
mivera::EvpPkeyPtr ecKeyFrom(const std::string& curve, const Bytes& point, const Bytes& scalar);

}  // namespace qel::x509
