// The key blobs of CNG and CryptoAPI as the key storage reads and writes them: header fields
// little-endian; CNG numbers big-endian, CryptoAPI numbers little-endian.
#pragma once

#include <optional>
#include <string>

#include "wincrypt/KeyCrypto.h"
#include "wincrypt/WinCrypt.h"

namespace qel::wincrypt {

// The curves CNG names, with their blob magics.
struct EccCurve {
  const char* name;  // OpenSSL's group name
  ULONG keyBytes;
  ULONG ecdsaPublicMagic;
  ULONG ecdsaPrivateMagic;
  ULONG ecdhPublicMagic;
  LPCWSTR ecdsaAlgorithm;
};
const EccCurve* eccCurveByName(const std::string& name);
const EccCurve* eccCurveByAlgorithm(std::u16string_view algorithm);

// CNG: RSAPUBLICBLOB and ECCPUBLICBLOB (the ECDSA magics) of a key.
std::optional<Bytes> rsaPublicBlob(const EVP_PKEY* key);
std::optional<Bytes> eccPublicBlob(const EVP_PKEY* key);
// CNG: the key of an RSAFULLPRIVATEBLOB, or of an ECCPRIVATEBLOB on the curve; null for a
// blob that is malformed or does not make a key.
mivera::EvpPkeyPtr keyFromRsaFullPrivateBlob(const BYTE* blob, std::size_t length);
mivera::EvpPkeyPtr keyFromEccPrivateBlob(const BYTE* blob, std::size_t length, const EccCurve& curve);

// CryptoAPI: the PUBLICKEYBLOB of an RSA key.
std::optional<Bytes> publicKeyBlob(const EVP_PKEY* key, ALG_ID algorithm);
// CryptoAPI: the key of a PRIVATEKEYBLOB (version 2, RSA2); null otherwise.
mivera::EvpPkeyPtr keyFromPrivateKeyBlob(const BYTE* blob, std::size_t length);

}  // namespace qel::wincrypt
