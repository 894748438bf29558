/*
 * Converts keys between token DER encodings and OpenSSL EVP_PKEY objects. The decode functions try
 * RSA first and fall back to EC, inside an error mark so failed attempts leave the error queue as
 * it was. rsaPublicKeyDer builds an RSA public key from raw modulus and exponent through OpenSSL's
 * parameter builder and encodes it as PKCS#1. GetEcCurveOidDer writes the DER OID of an EC key's
 * named curve.
 */
#include "pki/PublicKeyDer.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include "mivera/OpenSslPtr.h"
#include "x509/OpenSslSupport.h"

namespace qel::pki {

x509::EvpPkeyPtr decodeTokenPublicKey(const std::uint8_t* der, int length) {
  if (der == nullptr || length <= 0) {
    return nullptr;
  }
  // The mark lets ERR_pop_to_mark drop only the errors from these attempts and keep any that were
  // queued before.
  ERR_set_mark();
  const unsigned char* p = der;
  x509::EvpPkeyPtr key(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, length));
  if (!key) {
    // d2i advances p even when it fails, so it is reset to the start before the second attempt.
    p = der;
    key.reset(d2i_PUBKEY(nullptr, &p, length));
    // A SubjectPublicKeyInfo of any other type, RSA included, is refused; RSA is accepted only in
    // PKCS#1 form.
    if (key && EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) {
      key.reset();
    }
  }
  ERR_pop_to_mark();
  return key;
}

x509::EvpPkeyPtr decodeTokenPrivateKey(const std::uint8_t* der, int length) {
  if (der == nullptr || length <= 0) {
    return nullptr;
  }
  ERR_set_mark();
  const unsigned char* p = der;
  x509::EvpPkeyPtr key(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, length));
  if (!key) {
    // Reset for the same reason as in decodeTokenPublicKey.
    p = der;
    key.reset(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, length));
  }
  ERR_pop_to_mark();
  return key;
}

std::string rsaPublicKeyDer(const std::vector<std::uint8_t>& modulus, const std::vector<std::uint8_t>& exponent) {
  using qel::mivera::OpenSslPtr;
  // Both byte strings are read as unsigned big-endian numbers.
  const OpenSslPtr<BIGNUM> n(BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr));
  const OpenSslPtr<BIGNUM> e(BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr));
  const OpenSslPtr<OSSL_PARAM_BLD> build(OSSL_PARAM_BLD_new());
  // Every failure on the way returns an empty string with the error queue cleared.
  if (!n || !e || !build || OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    ERR_clear_error();
    return {};
  }
  const OpenSslPtr<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(build.get()));
  // A public-only RSA key is made from the two parameters through the provider interface.
  const OpenSslPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    ERR_clear_error();
    return {};
  }
  // Takes ownership of the new key, so it is freed on return.
  const OpenSslPtr<EVP_PKEY> held(key);
  const std::string der = x509::toDer<EVP_PKEY>(held.get(), i2d_PublicKey);
  ERR_clear_error();
  return der;
}

}  // namespace qel::pki

// For a P-256 key the DER is 10 bytes, so a max below 10 returns 0 and writes nothing.
int GetEcCurveOidDer(const EVP_PKEY* key, std::uint8_t* out, unsigned max) {
  // The curve's short name is read into this fixed buffer; a name that does not fit makes the read
  // fail and returns 0.
  char name[80];
  if (key == nullptr || out == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC ||
      EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, nullptr) != 1) {
    ERR_clear_error();
    return 0;
  }
  const int nid = OBJ_sn2nid(name);
  const ASN1_OBJECT* oid = nid != NID_undef ? OBJ_nid2obj(nid) : nullptr;
  // A first call with a null output measures the length, which is checked against max before
  // anything is written.
  const int length = oid != nullptr ? i2d_ASN1_OBJECT(oid, nullptr) : 0;
  if (length <= 0 || static_cast<unsigned>(length) > max) {
    ERR_clear_error();
    return 0;
  }
  unsigned char* p = out;
  return i2d_ASN1_OBJECT(oid, &p);
}
