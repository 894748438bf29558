// The part that PKCS#15 PrivateRSAKeyAttributes, PrivateECKeyAttributes and
// X509CertificateAttributes share here: SEQUENCE { value ObjectValue, ... }, whose child 1
// must be a universal SEQUENCE (the value's Path).
#pragma once

#include <cstdint>
#include <memory>

#include "asn1/QELASN1_MATCH.h"
#include "pki/chipcard/PKCS15_OBJECTVALUE.h"

class Pkcs15ValueAttributes : public QELASN1_MATCH {
 public:
  ~Pkcs15ValueAttributes() override;

  const PKCS15_OBJECTVALUE* value() const { return value_.get(); }
  // The value's Path, or null without one.
  const PKCS15_PATH* path() const { return value_ != nullptr ? value_->path() : nullptr; }
  const std::uint8_t* pathBytes(int* length) const { return PKCS15_PATH::bytesOf(path(), length); }
  void forget() override;

 protected:
  Pkcs15ValueAttributes();
  bool decode() override;

 private:
  std::unique_ptr<PKCS15_OBJECTVALUE> value_;
};
