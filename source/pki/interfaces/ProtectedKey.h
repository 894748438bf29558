// The in-memory form in which soft tokens keep private keys: the key's DER (PKCS#1
// RSAPrivateKey, SEC 1 ECPrivateKey) enciphered with the process's protection key
// (ProtectedBufferKey). Work buffers are wiped after use.
//
// The key object for a private operation is built for that operation and freed after it;
// an RSA key's object then blinds with values the token keeps for that key between
// operations (RsaBlinding), instead of OpenSSL making new ones for every object.
#pragma once

#include <openssl/types.h>

#include <cstdint>

namespace qel::pki {
class RsaBlinding;
}

// Room out needs for a protected key.
inline constexpr int protectedRsaKeyRoom = 4008;
inline constexpr int protectedEcKeyRoom = 2008;

// The length of the protected key written to out; 0 for another key type, a DER longer
// than 4000 (RSA) or 2000 (EC) bytes, or a failure.
int ProtectRsaKey(const EVP_PKEY* key, std::uint8_t* out);
int ProtectEcKey(const EVP_PKEY* key, std::uint8_t* out);
// The key, which the caller frees; null for more than 7976 (RSA) or 1976 (EC) bytes or
// when the data does not decipher and decode.
EVP_PKEY* DecodeProtectedRsaKey(const std::uint8_t* data, int length);
EVP_PKEY* DecodeProtectedEcKey(const std::uint8_t* data, int length);
// The RSA key for one private operation, blinded with blinding's values (a two-prime key;
// another decodes as above and blinds itself); null as above.
EVP_PKEY* DecodeProtectedRsaKey(const std::uint8_t* data, int length, qel::pki::RsaBlinding& blinding);
// The same from a PKCS#1 RSAPrivateKey DER in the clear; null when it does not decode.
EVP_PKEY* RsaKeyForOperation(const std::uint8_t* der, int length, qel::pki::RsaBlinding& blinding);
