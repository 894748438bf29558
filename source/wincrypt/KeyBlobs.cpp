/*
 * Converts between OpenSSL keys and the binary key blobs of CNG and CryptoAPI. Writers take
 * big-endian numbers from a key, put the 32-bit header fields little-endian with putLe32, and
 * append the numbers, padded or reversed as each format needs. Readers check the header with
 * getLe32, cut the numbers off in order with a FieldReader, and pass them to rsaPrivateKeyFrom or
 * ecKeyFrom. The curve table links OpenSSL group names to CNG magics and coordinate sizes.
 */
#include "wincrypt/KeyBlobs.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <array>

namespace qel::wincrypt {
namespace {

// keyBytes is the coordinate size in bytes, the bit size rounded up: 256/8 = 32, 384/8 = 48, and
// 521 bits round up to 66.
const std::array<EccCurve, 3> curves{{
    {"prime256v1", 32, BCRYPT_ECDSA_PUBLIC_P256_MAGIC, BCRYPT_ECDSA_PRIVATE_P256_MAGIC, BCRYPT_ECDH_PUBLIC_P256_MAGIC,
     BCRYPT_ECDSA_P256_ALGORITHM},
    {"secp384r1", 48, BCRYPT_ECDSA_PUBLIC_P384_MAGIC, BCRYPT_ECDSA_PRIVATE_P384_MAGIC, BCRYPT_ECDH_PUBLIC_P384_MAGIC,
     BCRYPT_ECDSA_P384_ALGORITHM},
    {"secp521r1", 66, BCRYPT_ECDSA_PUBLIC_P521_MAGIC, BCRYPT_ECDSA_PRIVATE_P521_MAGIC, BCRYPT_ECDH_PUBLIC_P521_MAGIC,
     BCRYPT_ECDSA_P521_ALGORITHM},
}};

void putLe32(Bytes& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    out.push_back(static_cast<BYTE>(value >> (8 * i)));
  }
}

std::uint32_t getLe32(const BYTE* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Appends a big-endian number left-padded to width; false when it does not fit.
bool putPadded(Bytes& out, const Bytes& number, std::size_t width) {
  if (number.size() > width) {
    return false;
  }
  // Leading zeros fill the gap: a 3-byte number at width 32 becomes 29 zero bytes and then its 3
  // bytes.
  out.insert(out.end(), width - number.size(), 0);
  out.insert(out.end(), number.begin(), number.end());
  return true;
}

// Reads fields of the given widths one after the other; false when the blob is too short.
class FieldReader {
 public:
  FieldReader(const BYTE* data, std::size_t length) : data_(data), length_(length) {}
  bool take(std::size_t width, Bytes& out, bool littleEndian = false) {
    // offset_ never passes length_, so length_ - offset_ cannot wrap. Comparing width with it
    // avoids the overflow that offset_ + width could hit when a blob header gives a huge width.
    if (width > length_ - offset_) {
      return false;
    }
    out.assign(data_ + offset_, data_ + offset_ + width);
    if (littleEndian) {
      std::reverse(out.begin(), out.end());
    }
    offset_ += width;
    return true;
  }
  bool skip(std::size_t width) {
    if (width > length_ - offset_) {
      return false;
    }
    offset_ += width;
    return true;
  }

 private:
  const BYTE* data_;
  std::size_t length_;
  std::size_t offset_ = 0;
};

}  // namespace

const EccCurve* eccCurveByName(const std::string& name) {
  const auto it = std::find_if(curves.begin(), curves.end(), [&](const EccCurve& c) { return name == c.name; });
  return it != curves.end() ? &*it : nullptr;
}

const EccCurve* eccCurveByAlgorithm(std::u16string_view algorithm) {
  const auto it =
      std::find_if(curves.begin(), curves.end(), [&](const EccCurve& c) { return algorithm == c.ecdsaAlgorithm; });
  return it != curves.end() ? &*it : nullptr;
}

std::optional<Bytes> rsaPublicBlob(const EVP_PKEY* key) {
  const std::optional<Bytes> n = keyNumber(key, OSSL_PKEY_PARAM_RSA_N);
  const std::optional<Bytes> e = keyNumber(key, OSSL_PKEY_PARAM_RSA_E);
  if (algorithmOf(key) != KeyAlgorithm::rsa || !n || !e) {
    return std::nullopt;
  }
  // Six 4-byte header fields come first: magic, bit length, exponent size, modulus size, and two
  // prime sizes that stay 0 in a public blob. Then e and n follow big-endian, so a 2048-bit key
  // with e = 01 00 01 gives 24 + 3 + 256 = 283 bytes.
  Bytes blob;
  putLe32(blob, BCRYPT_RSAPUBLIC_MAGIC);
  putLe32(blob, static_cast<std::uint32_t>(keyBits(key)));
  putLe32(blob, static_cast<std::uint32_t>(e->size()));
  putLe32(blob, static_cast<std::uint32_t>(n->size()));
  putLe32(blob, 0);
  putLe32(blob, 0);
  blob.insert(blob.end(), e->begin(), e->end());
  blob.insert(blob.end(), n->begin(), n->end());
  return blob;
}

std::optional<Bytes> eccPublicBlob(const EVP_PKEY* key) {
  const EccCurve* curve = eccCurveByName(curveName(key));
  const std::optional<Bytes> x = keyNumber(key, OSSL_PKEY_PARAM_EC_PUB_X);
  const std::optional<Bytes> y = keyNumber(key, OSSL_PKEY_PARAM_EC_PUB_Y);
  if (curve == nullptr || !x || !y) {
    return std::nullopt;
  }
  // The magic and the coordinate size come first, then X and Y each padded to keyBytes, so a P-256
  // blob is 8 + 2 × 32 = 72 bytes. A coordinate longer than keyBytes gives nothing.
  Bytes blob;
  putLe32(blob, curve->ecdsaPublicMagic);
  putLe32(blob, curve->keyBytes);
  if (!putPadded(blob, *x, curve->keyBytes) || !putPadded(blob, *y, curve->keyBytes)) {
    return std::nullopt;
  }
  return blob;
}

mivera::EvpPkeyPtr keyFromRsaFullPrivateBlob(const BYTE* blob, std::size_t length) {
  if (blob == nullptr || length < sizeof(BCRYPT_RSAKEY_BLOB)) {
    return nullptr;
  }
  const ULONG magic = getLe32(blob);
  const ULONG bitLength = getLe32(blob + 4);
  const ULONG publicExp = getLe32(blob + 8);
  const ULONG modulus = getLe32(blob + 12);
  const ULONG prime1 = getLe32(blob + 16);
  const ULONG prime2 = getLe32(blob + 20);
  if (magic != BCRYPT_RSAFULLPRIVATE_MAGIC || publicExp == 0 || modulus == 0 || prime1 == 0 || prime2 == 0 ||
      bitLength == 0 || bitLength > 8ULL * modulus) {
    return nullptr;
  }
  RsaPrivateNumbers numbers;
  FieldReader reader(blob, length);
  // After the header the fields are e, n, p and q, then dp, dq and qinv at the size of p, and d at
  // the size of n. For a 2048-bit key with a 3-byte e that is 3 + 256 + 5 × 128 + 256 bytes.
  if (!reader.skip(sizeof(BCRYPT_RSAKEY_BLOB)) || !reader.take(publicExp, numbers.e) ||
      !reader.take(modulus, numbers.n) || !reader.take(prime1, numbers.p) || !reader.take(prime2, numbers.q) ||
      !reader.take(prime1, numbers.dp) || !reader.take(prime2, numbers.dq) || !reader.take(prime1, numbers.qinv) ||
      !reader.take(modulus, numbers.d)) {
    return nullptr;
  }
  return rsaPrivateKeyFrom(numbers);
}

mivera::EvpPkeyPtr keyFromEccPrivateBlob(const BYTE* blob, std::size_t length, const EccCurve& curve) {
  if (blob == nullptr || length < sizeof(BCRYPT_ECCKEY_BLOB) || getLe32(blob) != curve.ecdsaPrivateMagic ||
      getLe32(blob + 4) != curve.keyBytes) {
    return nullptr;
  }
  Bytes x;
  Bytes y;
  Bytes scalar;
  FieldReader reader(blob, length);
  if (!reader.skip(sizeof(BCRYPT_ECCKEY_BLOB)) || !reader.take(curve.keyBytes, x) ||
      !reader.take(curve.keyBytes, y) || !reader.take(curve.keyBytes, scalar)) {
    return nullptr;
  }
  // OpenSSL takes the public point as an uncompressed SEC1 point: the byte 04, then X and Y.
  Bytes point;
  point.reserve(1 + x.size() + y.size());
  point.push_back(0x04);
  point.insert(point.end(), x.begin(), x.end());
  point.insert(point.end(), y.begin(), y.end());
  mivera::EvpPkeyPtr key = ecKeyFrom(curve.name, point, scalar);
  OPENSSL_cleanse(scalar.data(), scalar.size());
  return key;
}

std::optional<Bytes> publicKeyBlob(const EVP_PKEY* key, ALG_ID algorithm) {
  const std::optional<Bytes> n = keyNumber(key, OSSL_PKEY_PARAM_RSA_N);
  const std::optional<Bytes> e = keyNumber(key, OSSL_PKEY_PARAM_RSA_E);
  if (algorithmOf(key) != KeyAlgorithm::rsa || !n || !e || e->size() > 4) {
    return std::nullopt;
  }
  // The CryptoAPI header holds only a 32-bit exponent, which is why e is limited to 4 bytes above.
  // The bytes 01 00 01 fold to 65537.
  std::uint32_t exponent = 0;
  for (const BYTE b : *e) {
    exponent = exponent << 8 | b;
  }
  // The BLOBHEADER comes first (type, version, two reserved bytes, aiKeyAlg), then RSAPUBKEY, then
  // the modulus, least significant byte first. The bit length is 8 times the byte length of n.
  Bytes blob{PUBLICKEYBLOB, CUR_BLOB_VERSION, 0, 0};
  putLe32(blob, algorithm);
  putLe32(blob, RSA1_MAGIC);
  putLe32(blob, static_cast<std::uint32_t>(8 * n->size()));
  putLe32(blob, exponent);
  blob.insert(blob.end(), n->rbegin(), n->rend());
  return blob;
}

mivera::EvpPkeyPtr keyFromPrivateKeyBlob(const BYTE* blob, std::size_t length) {
  // BLOBHEADER takes 8 bytes and RSAPUBKEY 12, so the magic sits at offset 8, the bit length at 12
  // and the exponent at 16.
  constexpr std::size_t headers = sizeof(BLOBHEADER) + sizeof(RSAPUBKEY);
  if (blob == nullptr || length < headers || blob[0] != PRIVATEKEYBLOB || blob[1] != CUR_BLOB_VERSION ||
      getLe32(blob + 8) != RSA2_MAGIC) {
    return nullptr;
  }
  const ULONG bits = getLe32(blob + 12);
  const ULONG exponent = getLe32(blob + 16);
  // bits must split into whole bytes for the halves: 2048 bits give full = 256 and half = 128.
  if (bits == 0 || bits % 16 != 0 || exponent == 0) {
    return nullptr;
  }
  const std::size_t full = bits / 8;
  const std::size_t half = bits / 16;
  RsaPrivateNumbers numbers;
  // The exponent becomes minimal big-endian bytes: leading zero bytes are dropped and later zeros
  // kept, so 65537 becomes 01 00 01.
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!numbers.e.empty() || (exponent >> shift) != 0) {
      numbers.e.push_back(static_cast<BYTE>(exponent >> shift));
    }
  }
  FieldReader reader(blob, length);
  // The order matches the CNG full blob, but the five prime-sized numbers each take half the
  // modulus, and all numbers are little-endian.
  if (!reader.skip(headers) || !reader.take(full, numbers.n, true) || !reader.take(half, numbers.p, true) ||
      !reader.take(half, numbers.q, true) || !reader.take(half, numbers.dp, true) ||
      !reader.take(half, numbers.dq, true) || !reader.take(half, numbers.qinv, true) ||
      !reader.take(full, numbers.d, true)) {
    return nullptr;
  }
  return rsaPrivateKeyFrom(numbers);
}

}  // namespace qel::wincrypt
