#include "pki/interfaces/ProtectedKey.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <bit>
#include <optional>
#include <span>

#include "asn1/QELASN1.h"
#include "mivera/Mivera.h"
#include "mivera/OpenSslPtr.h"
#include "pki/SecretBuffer.h"
#include "pki/TokenKey.h"
#include "x509/CertUtils.h"

namespace {

constexpr int rsaWorkSize = 4000;
constexpr int ecWorkSize = 2000;
constexpr int rsaDecodeWorkSize = 8000;
constexpr int maxProtectedRsa = 7976;
constexpr int maxProtectedEc = 1976;

constexpr int universalSequence = 16;
constexpr int universalInteger = 2;

// The components of a two-prime RSAPrivateKey (PKCS#1) after its version, in their order
// there, by the names OpenSSL imports them under.
constexpr std::array<const char*, 8> rsaComponents = {
    OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,         OSSL_PKEY_PARAM_RSA_D,
    OSSL_PKEY_PARAM_RSA_FACTOR1,   OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
    OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};

bool isUniversal(const QELASN1* node, int tag, bool constructed) {
  return node != nullptr && node->tagClass() == QELASN1::classUniversal && node->tag() == tag &&
         node->constructed() == constructed && !node->indefinite() && node->length() > 0;
}

// The numbers of a two-prime RSAPrivateKey (PKCS#1) after its version, as views into der;
// nothing for any other DER (the caller then takes OpenSSL's decoder). A key is deciphered
// for every private operation, and the generic decoder's set-up costs that operation nearly
// as much as the signature itself.
std::optional<qel::pki::RsaKeyNumbers> rsaNumbersOf(const std::uint8_t* der, int length) {
  QELASN1 tree;
  if (!tree.parse(der, static_cast<std::size_t>(length)) || !isUniversal(&tree, universalSequence, true) ||
      tree.nextSibling() != nullptr) {
    return std::nullopt;
  }
  const QELASN1* version = tree.firstChild();
  if (!isUniversal(version, universalInteger, false) || version->length() != 1 || version->content()[0] != 0) {
    return std::nullopt;
  }
  qel::pki::RsaKeyNumbers numbers;
  const QELASN1* node = version->nextSibling();
  for (std::size_t i = 0; i < numbers.size(); ++i, node = node->nextSibling()) {
    if (!isUniversal(node, universalInteger, false) || (node->content()[0] & 0x80) != 0) return std::nullopt;
    numbers[i] = {node->content(), static_cast<std::size_t>(node->length())};
  }
  if (node != nullptr) return std::nullopt;
  return numbers;
}

// An OpenSSL key of the numbers, which blinds its private operations itself.
EVP_PKEY* rsaKeyFrom(const qel::pki::RsaKeyNumbers& numbers, int length) {
  // OpenSSL takes unsigned integers in the machine's byte order.
  qel::pki::SecretBuffer values(length);
  std::array<OSSL_PARAM, rsaComponents.size() + 1> params{};
  std::uint8_t* next = values.data();
  for (std::size_t i = 0; i < rsaComponents.size(); ++i) {
    const std::span<const std::uint8_t> number = numbers[i];
    std::copy(number.begin(), number.end(), next);
    if constexpr (std::endian::native == std::endian::little) std::reverse(next, next + number.size());
    params[i] = OSSL_PARAM_construct_BN(rsaComponents[i], next, number.size());
    next += number.size();
  }
  params[rsaComponents.size()] = OSSL_PARAM_construct_end();
  const qel::mivera::EvpPkeyCtxPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (!context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
      EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_KEYPAIR, params.data()) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return key;
}

// The key of an RSA private key DER: with blinding, for one operation blinded with its
// values (a two-prime RSAPrivateKey; any other form decodes as without). In FIPS mode the
// operation stays with the FIPS provider, whose key blinds itself.
EVP_PKEY* rsaKeyOf(const std::uint8_t* der, int length, qel::pki::RsaBlinding* blinding) {
  if (blinding != nullptr && qel::mivera::isFipsMode()) {
    blinding = nullptr;
  }
  if (const std::optional<qel::pki::RsaKeyNumbers> numbers = rsaNumbersOf(der, length)) {
    if (EVP_PKEY* key = blinding != nullptr ? qel::pki::makeKeptBlindingRsaKey(*numbers, *blinding)
                                            : rsaKeyFrom(*numbers, length)) {
      return key;
    }
  }
  const unsigned char* p = der;
  EVP_PKEY* key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, length);
  ERR_clear_error();
  return key;
}

int protect(const EVP_PKEY* key, int type, int workSize, std::uint8_t* out) {
  if (key == nullptr || out == nullptr || EVP_PKEY_get_base_id(key) != type) {
    return 0;
  }
  const int length = i2d_PrivateKey(key, nullptr);
  if (length <= 0 || length > workSize) {
    ERR_clear_error();
    return 0;
  }
  qel::pki::SecretBuffer work(workSize);
  unsigned char* p = work.data();
  if (i2d_PrivateKey(key, &p) != length) {
    ERR_clear_error();
    return 0;
  }
  return EncryptProtectedBuffer(work.data(), length, out, ProtectedBufferKey());
}

EVP_PKEY* decode(const std::uint8_t* data, int length, int type, int maxLength, int workSize,
                 qel::pki::RsaBlinding* blinding = nullptr) {
  if (data == nullptr || length <= 0 || length > maxLength) {
    return nullptr;
  }
  qel::pki::SecretBuffer work(workSize);
  const int plainLength = DecryptProtectedBuffer(data, length, work.data(), ProtectedBufferKey());
  if (plainLength <= 0) {
    return nullptr;
  }
  if (type == EVP_PKEY_RSA) {
    return rsaKeyOf(work.data(), plainLength, blinding);
  }
  const unsigned char* p = work.data();
  EVP_PKEY* key = d2i_PrivateKey(type, nullptr, &p, plainLength);
  ERR_clear_error();
  return key;
}

}  // namespace

int ProtectRsaKey(const EVP_PKEY* key, std::uint8_t* out) { return protect(key, EVP_PKEY_RSA, rsaWorkSize, out); }

int ProtectEcKey(const EVP_PKEY* key, std::uint8_t* out) { return protect(key, EVP_PKEY_EC, ecWorkSize, out); }

EVP_PKEY* DecodeProtectedRsaKey(const std::uint8_t* data, int length) {
  return decode(data, length, EVP_PKEY_RSA, maxProtectedRsa, rsaDecodeWorkSize);
}

EVP_PKEY* DecodeProtectedRsaKey(const std::uint8_t* data, int length, qel::pki::RsaBlinding& blinding) {
  return decode(data, length, EVP_PKEY_RSA, maxProtectedRsa, rsaDecodeWorkSize, &blinding);
}

EVP_PKEY* RsaKeyForOperation(const std::uint8_t* der, int length, qel::pki::RsaBlinding& blinding) {
  return der != nullptr && length > 0 ? rsaKeyOf(der, length, &blinding) : nullptr;
}

EVP_PKEY* DecodeProtectedEcKey(const std::uint8_t* data, int length) {
  return decode(data, length, EVP_PKEY_EC, maxProtectedEc, ecWorkSize);
}
