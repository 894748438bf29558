// The public-key encodings that tokens deliver for a key number: PKCS#1 RSAPublicKey for RSA
// keys, SubjectPublicKeyInfo for EC keys.
#pragma once

#include <cstdint>

#include "x509/OpenSslSupport.h"

namespace qel::pki {

// An RSAPublicKey, else an EC SubjectPublicKeyInfo; null for anything else.
x509::EvpPkeyPtr decodeTokenPublicKey(const std::uint8_t* der, int length);

}  // namespace qel::pki
