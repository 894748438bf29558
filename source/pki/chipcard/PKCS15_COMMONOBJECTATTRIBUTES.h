// PKCS#15 CommonObjectAttributes: SEQUENCE { label UTF8String OPTIONAL, flags BIT STRING
// OPTIONAL, authId OCTET STRING OPTIONAL, ... }.
//
// Decode: a UTF8String child 1 is the label (it must match); the next child, when it is a
// BIT STRING, the flags; the child after those, when it is an OCTET STRING, the authId.
#pragma once

#include "asn1/QELASN1_BIT_STRING.h"
#include "asn1/QELASN1_MATCH.h"
#include "asn1/QELASN1_OCTET_STRING.h"
#include "asn1/QELASN1_STRING.h"

class PKCS15_COMMONOBJECTATTRIBUTES : public QELASN1_MATCH {
 public:
  PKCS15_COMMONOBJECTATTRIBUTES();

  const QELASN1_STRING& label() const { return label_; }
  const QELASN1_BIT_STRING& flags() const { return flags_; }
  const QELASN1_OCTET_STRING& authId() const { return authId_; }
  void forget() override;

 protected:
  bool decode() override;

 private:
  QELASN1_STRING label_;
  QELASN1_BIT_STRING flags_;
  QELASN1_OCTET_STRING authId_;
};
