/*
 * Holds one reference to an EVP_PKEY and derives its DER encoding, its SHA-1 identifier, its type
 * and its size. keyType gates the type-specific getters, so rsaBits, curveNid and ecOrderBits
 * return 0 for other keys. curveName builds on curveNid, and description builds on rsaBits and
 * curveName.
 */
#include "x509/X509PublicKey.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <exception>

#include "mivera/Digest.h"
#include "mivera/DigestAlgorithm.h"
#include "x509/OpenSslSupport.h"

namespace {

constexpr int typeRsa = 1;
constexpr int typeEc = 2;

}  // namespace

X509PublicKey::X509PublicKey(EVP_PKEY* key) : key_(key) {}

const X509PublicKey& X509PublicKey::empty() {
  static const X509PublicKey none;
  return none;
}

std::string X509PublicKey::der() const { return qel::x509::toDer<EVP_PKEY>(key_.get(), i2d_PUBKEY); }

std::string X509PublicKey::keyId() const {
  const std::string encoded = der();
  if (encoded.empty()) {
    return {};
  }
  // A digest that fails with an exception yields an empty identifier instead of passing the
  // exception on.
  try {
    qel::mivera::Digest sha1(qel::mivera::digest::sha1, encoded);
    return sha1.final();
  } catch (const std::exception&) {
    return {};
  }
}

int X509PublicKey::keyType() const {
  if (!key_) {
    return 0;
  }
  switch (EVP_PKEY_get_id(key_.get())) {
    case EVP_PKEY_RSA:
      return typeRsa;
    case EVP_PKEY_EC:
      return typeEc;
    default:
      return 0;
  }
}

int X509PublicKey::rsaBits() const { return keyType() == typeRsa ? EVP_PKEY_get_bits(key_.get()) : 0; }

int X509PublicKey::curveNid() const {
  if (keyType() != typeEc) {
    return 0;
  }
  char group[80];
  // Keys without a group name, such as those with explicit curve parameters, give 0 here.
  if (EVP_PKEY_get_utf8_string_param(key_.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, nullptr) != 1) {
    return 0;
  }
  const int nid = OBJ_txt2nid(group);
  // OBJ_txt2nid knows names such as "prime256v1"; NIST names such as "P-256" need
  // EC_curve_nist2nid. NID_undef is 0, which also makes the failure result 0.
  return nid != NID_undef ? nid : EC_curve_nist2nid(group);
}

std::string X509PublicKey::curveName() const {
  const int nid = curveNid();
  const ASN1_OBJECT* object = nid != NID_undef ? OBJ_nid2obj(nid) : nullptr;
  char buf[128];
  // no_name 0 prints the registered name, e.g. "prime256v1"; an unknown NID gives empty.
  if (object == nullptr || OBJ_obj2txt(buf, sizeof buf, object, 0) <= 0) {
    return {};
  }
  return buf;
}

// EC keys report the bit length of their group order as their size.
int X509PublicKey::ecOrderBits() const { return keyType() == typeEc ? EVP_PKEY_get_bits(key_.get()) : 0; }

std::string X509PublicKey::description() const {
  if (!key_) {
    return {};
  }
  switch (EVP_PKEY_get_id(key_.get())) {
    case EVP_PKEY_RSA:
      return "RSA (" + std::to_string(rsaBits()) + " Bits)";
    case EVP_PKEY_DH:
      return "DH";
    case EVP_PKEY_DSA:
      return "DSA";
    case EVP_PKEY_EC: {
      const std::string curve = curveName();
      // Unlike X509Mif::keyDescription, the curve name is given without the "EC " prefix.
      return curve.empty() ? "EC unknown curve" : curve;
    }
    default:
      return "Unknown key type";
  }
}
