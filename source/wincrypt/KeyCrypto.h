// The private-key operations of the key storage, done with OpenSSL, and the key facts the
// faces report. Numbers come out big-endian; the faces turn them into their blob forms.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mivera/OpenSslPtr.h"
#include "x509/KeyNumbers.h"

namespace qel::wincrypt {

using x509::Bytes;
using x509::curveName;
using x509::ecKeyFrom;
using x509::keyNumber;
using x509::RsaPrivateNumbers;
using x509::rsaPrivateKeyFrom;
using x509::rsaPublicKeyFrom;

enum class KeyAlgorithm { rsa, ec, other };

KeyAlgorithm algorithmOf(const EVP_PKEY* key);
// The modulus or the curve order in bits.
int keyBits(const EVP_PKEY* key);
// The size of an RSA signature, or of one half (r or s) of an ECDSA signature, in bytes.
int signatureUnit(const EVP_PKEY* key);
// Whether the public parts are the same key.
bool samePublicKey(const EVP_PKEY* a, const EVP_PKEY* b);

// A PKCS#1 v1.5 signature: over data as it is (digest null, data at most k - 11 bytes) or
// over the DigestInfo of the digest data.
std::optional<Bytes> signRsaPkcs1(EVP_PKEY* key, const EVP_MD* digest, const Bytes& data);
std::optional<Bytes> signRsaPss(EVP_PKEY* key, const EVP_MD* digest, const Bytes& hash, int saltLength);
// r | s, each left-padded to the curve's size.
std::optional<Bytes> signEcdsa(EVP_PKEY* key, const Bytes& hash);
// padding: RSA_PKCS1_PADDING or RSA_NO_PADDING. The plaintext is the caller's to wipe.
std::optional<Bytes> decryptRsa(EVP_PKEY* key, const Bytes& input, int padding);

}  // namespace qel::wincrypt
