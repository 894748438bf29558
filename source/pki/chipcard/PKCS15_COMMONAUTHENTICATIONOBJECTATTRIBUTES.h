// PKCS#15 CommonAuthenticationObjectAttributes: SEQUENCE { authId OCTET STRING, ... };
// child 1 is the authId.
#pragma once

#include "asn1/QELASN1_MATCH.h"
#include "asn1/QELASN1_OCTET_STRING.h"

// Matches a universal SEQUENCE (tag 16) and decodes only child 1, as the authId OCTET STRING;
// later children are not read, and forget clears the authId before the base state.
class PKCS15_COMMONAUTHENTICATIONOBJECTATTRIBUTES : public QELASN1_MATCH {
 public:
  PKCS15_COMMONAUTHENTICATIONOBJECTATTRIBUTES() : QELASN1_MATCH(16, QELASN1::classUniversal) {}

  const QELASN1_OCTET_STRING& authId() const { return authId_; }
  void forget() override {
    authId_.forget();
    QELASN1_MATCH::forget();
  }

 protected:
  bool decode() override { return authId_.match(child(1)); }

 private:
  QELASN1_OCTET_STRING authId_;
};
