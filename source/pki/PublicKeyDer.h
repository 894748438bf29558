// The key encodings that tokens deliver and take for a key number: PKCS#1 RSAPublicKey for
// RSA public keys, SubjectPublicKeyInfo for EC ones; PKCS#1 RSAPrivateKey and SEC 1
// ECPrivateKey for private keys.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "x509/OpenSslSupport.h"

namespace qel::pki {

// An RSAPublicKey, else an EC SubjectPublicKeyInfo; null for anything else.
x509::EvpPkeyPtr decodeTokenPublicKey(const std::uint8_t* der, int length);
// An RSAPrivateKey, else an ECPrivateKey; null for anything else. Leaves no error queued.
x509::EvpPkeyPtr decodeTokenPrivateKey(const std::uint8_t* der, int length);
// The PKCS#1 RSAPublicKey of modulus and exponent (unsigned big-endian); empty when they
// make no key. Leaves no error queued.
std::string rsaPublicKeyDer(const std::vector<std::uint8_t>& modulus, const std::vector<std::uint8_t>& exponent);

}  // namespace qel::pki

// The DER of the EC key's curve OID into out; its length, or 0 for another key, a curve
// without OID or when it does not fit max bytes.
int GetEcCurveOidDer(const EVP_PKEY* key, std::uint8_t* out, unsigned max);
