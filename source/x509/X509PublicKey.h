// A view of a public key: its encoding, identifier and size.
#pragma once

#include <openssl/types.h>

#include <string>

#include "mivera/OpenSslPtr.h"

class X509PublicKey {
 public:
  // Takes over one reference to key (may be null).
  explicit X509PublicKey(EVP_PKEY* key = nullptr);
  X509PublicKey(const X509PublicKey&) = delete;
  X509PublicKey& operator=(const X509PublicKey&) = delete;
  virtual ~X509PublicKey() = default;

  static const X509PublicKey& empty();

  EVP_PKEY* key() const { return key_.get(); }
  // SubjectPublicKeyInfo DER; empty without key.
  std::string der() const;
  // SHA-1 of der(): 20 bytes, or empty.
  std::string keyId() const;
  // 1 RSA, 2 EC, 0 anything else.
  int keyType() const;
  int rsaBits() const;
  // The named curve's NID; 0 for other keys and explicit curves.
  int curveNid() const;
  std::string curveName() const;
  int ecOrderBits() const;
  // "RSA (2048 Bits)", "DSA", "DH", the curve name, "EC unknown curve" or
  // "Unknown key type"; empty without key.
  std::string description() const;

 private:
  qel::mivera::EvpPkeyPtr key_;
};
