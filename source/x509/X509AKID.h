// An authority key identifier, decoded from a certificate or CRL extension.
#pragma once

#include <openssl/types.h>

#include <string>

#include "mivera/OpenSslPtr.h"

class X509AKID {
 public:
  // Takes ownership of akid (may be null).
  explicit X509AKID(AUTHORITY_KEYID* akid = nullptr);
  X509AKID(const X509AKID&) = delete;
  X509AKID& operator=(const X509AKID&) = delete;
  virtual ~X509AKID() = default;

  static const X509AKID& empty();

  // The keyIdentifier bytes, empty when absent.
  std::string keyId() const;
  // The authorityCertSerialNumber content bytes, empty when absent.
  std::string serial() const;
  // True when nothing can contradict: no identifier, no keyIdentifier, or an empty keyId;
  // otherwise the keyIdentifier bytes equal keyId.
  bool matchesKeyId(const std::string& keyId) const;

 private:
  qel::mivera::OpenSslPtr<AUTHORITY_KEYID> akid_;
};
