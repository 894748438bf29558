// PKCS#15 CommonCertificateAttributes: SEQUENCE { iD OCTET STRING, ... }; child 1 is the
// iD.
#pragma once

#include "asn1/QELASN1_MATCH.h"
#include "asn1/QELASN1_OCTET_STRING.h"

// Matches a universal SEQUENCE (tag 16) and decodes child 1 as the iD OCTET STRING, failing when
// it does not match; forget clears the iD, then the base state.
class PKCS15_COMMONCERTIFICATEATTRIBUTES : public QELASN1_MATCH {
 public:
  PKCS15_COMMONCERTIFICATEATTRIBUTES() : QELASN1_MATCH(16, QELASN1::classUniversal) {}

  const QELASN1_OCTET_STRING& iD() const { return iD_; }
  void forget() override {
    iD_.forget();
    QELASN1_MATCH::forget();
  }

 protected:
  bool decode() override { return iD_.match(child(1)); }

 private:
  QELASN1_OCTET_STRING iD_;
};
