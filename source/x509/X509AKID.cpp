/*
 * Owns a decoded AUTHORITY_KEYID and gives its key identifier and serial as raw bytes; a null
 * identifier yields empty bytes and matches any key id.
 */
#include "x509/X509AKID.h"

#include <openssl/x509v3.h>

#include "x509/X509Text.h"

X509AKID::X509AKID(AUTHORITY_KEYID* akid) : akid_(akid) {}

const X509AKID& X509AKID::empty() {
  static const X509AKID none;
  return none;
}

std::string X509AKID::keyId() const { return akid_ ? asn1StringBytes(akid_->keyid) : std::string(); }

std::string X509AKID::serial() const { return akid_ ? asn1StringBytes(akid_->serial) : std::string(); }

bool X509AKID::matchesKeyId(const std::string& keyId) const {
  if (!akid_ || akid_->keyid == nullptr || keyId.empty()) {
    return true;
  }
  return asn1StringBytes(akid_->keyid) == keyId;
}
