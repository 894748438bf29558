/*
 * Converts between OpenSSL keys and the big-endian numbers they are made of, through the OpenSSL 3
 * parameter interface. Reading goes through keyNumber, which fetches one named parameter as a
 * BIGNUM and turns it into minimal bytes; RsaPrivateNumbers::of repeats it for all eight RSA
 * numbers. Building pushes each number into an OSSL_PARAM builder, turns the builder into a
 * parameter array and lets keyFromParams make the key, after which private keys are checked for
 * consistency. The key-making and parameter-reading steps clear the OpenSSL error queue when they
 * fail, so a refused key leaves no error queued.
 */
#include "x509/KeyNumbers.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

namespace qel::x509 {
namespace {

using mivera::BignumPtr;
using mivera::EvpPkeyCtxPtr;
using mivera::EvpPkeyPtr;
using mivera::OpenSslPtr;

// BN_num_bytes gives the minimal length, so 65537 comes out as the three bytes 01 00 01 and zero
// as no bytes at all.
Bytes bytesOf(const BIGNUM* bn) {
  Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  return out;
}

// OpenSSL requires a pushed BIGNUM to live until OSSL_PARAM_BLD_to_param has run, so keep holds
// it; an empty value is pushed as zero.
bool pushNumber(OSSL_PARAM_BLD* builder, const char* name, const Bytes& value, std::vector<BignumPtr>& keep) {
  BignumPtr bn(BN_bin2bn(value.data(), static_cast<int>(value.size()), nullptr));
  if (!bn || OSSL_PARAM_BLD_push_BN(builder, name, bn.get()) != 1) {
    return false;
  }
  keep.push_back(std::move(bn));
  return true;
}

// selection tells EVP_PKEY_fromdata whether params describe a public key only or a whole key pair.
EvpPkeyPtr keyFromParams(const char* type, int selection, OSSL_PARAM* params) {
  const EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 || EVP_PKEY_fromdata(ctx.get(), &key, selection, params) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return EvpPkeyPtr(key);
}

}  // namespace

std::optional<Bytes> keyNumber(const EVP_PKEY* key, const char* param) {
  BIGNUM* bn = nullptr;
  // A null key is treated like a key without the parameter.
  if (key == nullptr || EVP_PKEY_get_bn_param(key, param, &bn) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  // The call allocated bn; owned frees it once its bytes are copied.
  const BignumPtr owned(bn);
  return bytesOf(bn);
}

std::string curveName(const EVP_PKEY* key) {
  char name[64] = {};
  std::size_t length = 0;
  // Only EC keys are asked for a group name; any other key type gives an empty result.
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC ||
      EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &length) != 1) {
    ERR_clear_error();
    return {};
  }
  return std::string(name, length);
}

std::optional<RsaPrivateNumbers> RsaPrivateNumbers::of(const EVP_PKEY* key) {
  RsaPrivateNumbers numbers;
  const std::pair<const char*, Bytes*> parts[] = {
      {OSSL_PKEY_PARAM_RSA_N, &numbers.n},          {OSSL_PKEY_PARAM_RSA_E, &numbers.e},
      {OSSL_PKEY_PARAM_RSA_D, &numbers.d},          {OSSL_PKEY_PARAM_RSA_FACTOR1, &numbers.p},
      {OSSL_PKEY_PARAM_RSA_FACTOR2, &numbers.q},    {OSSL_PKEY_PARAM_RSA_EXPONENT1, &numbers.dp},
      {OSSL_PKEY_PARAM_RSA_EXPONENT2, &numbers.dq}, {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, &numbers.qinv},
  };
  // The first missing number ends the loop; the numbers read so far go with numbers, whose
  // destructor wipes them.
  for (const auto& [param, value] : parts) {
    std::optional<Bytes> read = keyNumber(key, param);
    if (!read) {
      return std::nullopt;
    }
    *value = std::move(*read);
  }
  return numbers;
}

EvpPkeyPtr rsaPublicKeyFrom(const Bytes& modulus, const Bytes& exponent) {
  const OpenSslPtr<OSSL_PARAM_BLD> builder(OSSL_PARAM_BLD_new());
  std::vector<BignumPtr> keep;
  if (!builder || !pushNumber(builder.get(), OSSL_PKEY_PARAM_RSA_N, modulus, keep) ||
      !pushNumber(builder.get(), OSSL_PKEY_PARAM_RSA_E, exponent, keep)) {
    return nullptr;
  }
  const OpenSslPtr<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(builder.get()));
  return params ? keyFromParams("RSA", EVP_PKEY_PUBLIC_KEY, params.get()) : nullptr;
}

RsaPrivateNumbers::~RsaPrivateNumbers() {
  // n and e are public and left as they are; only the secret numbers are zeroed.
  for (Bytes* number : {&d, &p, &q, &dp, &dq, &qinv}) {
    OPENSSL_cleanse(number->data(), number->size());
  }
}

EvpPkeyPtr rsaPrivateKeyFrom(const RsaPrivateNumbers& numbers) {
  const OpenSslPtr<OSSL_PARAM_BLD> builder(OSSL_PARAM_BLD_new());
  std::vector<BignumPtr> keep;
  const std::pair<const char*, const Bytes*> parts[] = {
      {OSSL_PKEY_PARAM_RSA_N, &numbers.n},           {OSSL_PKEY_PARAM_RSA_E, &numbers.e},
      {OSSL_PKEY_PARAM_RSA_D, &numbers.d},           {OSSL_PKEY_PARAM_RSA_FACTOR1, &numbers.p},
      {OSSL_PKEY_PARAM_RSA_FACTOR2, &numbers.q},     {OSSL_PKEY_PARAM_RSA_EXPONENT1, &numbers.dp},
      {OSSL_PKEY_PARAM_RSA_EXPONENT2, &numbers.dq},  {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, &numbers.qinv},
  };
  if (!builder) {
    return nullptr;
  }
  // Numbers are pushed in the order of parts; the first one OpenSSL refuses makes the result null.
  for (const auto& [name, value] : parts) {
    if (!pushNumber(builder.get(), name, *value, keep)) {
      return nullptr;
    }
  }
  const OpenSslPtr<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(builder.get()));
  EvpPkeyPtr key = params ? keyFromParams("RSA", EVP_PKEY_KEYPAIR, params.get()) : nullptr;
  // The numbers must make one key: the modulus is the product of the primes.
  const BignumPtr n(BN_bin2bn(numbers.n.data(), static_cast<int>(numbers.n.size()), nullptr));
  const BignumPtr p(BN_bin2bn(numbers.p.data(), static_cast<int>(numbers.p.size()), nullptr));
  const BignumPtr q(BN_bin2bn(numbers.q.data(), static_cast<int>(numbers.q.size()), nullptr));
  // Example: p = 3 and q = 11 give 33, so only n = 33 passes; a failed allocation or
  // multiplication also gives null.
  const BignumPtr product(BN_new());
  const OpenSslPtr<BN_CTX> bnCtx(BN_CTX_new());
  if (!key || !n || !p || !q || !product || !bnCtx || BN_mul(product.get(), p.get(), q.get(), bnCtx.get()) != 1 ||
      BN_cmp(product.get(), n.get()) != 0) {
    ERR_clear_error();
    return nullptr;
  }
  return key;
}

EvpPkeyPtr ecKeyFrom(const std::string& curve, const Bytes& point, const Bytes& scalar) {
  const OpenSslPtr<OSSL_PARAM_BLD> builder(OSSL_PARAM_BLD_new());
  std::vector<BignumPtr> keep;
  // A length of 0 makes the builder take the length of the NUL-terminated curve name.
  if (!builder || OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve.c_str(), 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1 ||
      (!scalar.empty() && !pushNumber(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar, keep))) {
    return nullptr;
  }
  const OpenSslPtr<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(builder.get()));
  // An empty scalar selects a public key alone; otherwise the parameters must make a key pair.
  EvpPkeyPtr key =
      params ? keyFromParams("EC", scalar.empty() ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEYPAIR, params.get()) : nullptr;
  if (!key) {
    return nullptr;
  }
  // The point must lie on the curve and, for a private key, belong to the scalar.
  const EvpPkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  const bool valid = check && (scalar.empty() ? EVP_PKEY_public_check(check.get()) == 1
                                              : EVP_PKEY_pairwise_check(check.get()) == 1);
  // Cleared in both outcomes, so a refused point leaves no error queued.
  ERR_clear_error();
  return valid ? std::move(key) : nullptr;
}

}  // namespace qel::x509
