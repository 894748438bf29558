// PKCS#15 PinAttributes: SEQUENCE { pinFlags BIT STRING, pinType ENUMERATED, minLength,
// storedLength, maxLength INTEGER OPTIONAL, pinReference [0] DEFAULT 0, padChar OCTET
// STRING OPTIONAL, ... }.
//
// Decode: child 1 pinFlags, child 3 minLength, child 4 storedLength (pinType is not read);
// then in turn, each when present: a child with tag number 2 is maxLength, a
// context-specific child the pinReference, a child with tag number 4 the padChar.
#pragma once

#include <cstdint>

#include "asn1/QELASN1_BIT_STRING.h"
#include "asn1/QELASN1_CONTEXT_SPECIFIC.h"
#include "asn1/QELASN1_INTEGER.h"
#include "asn1/QELASN1_MATCH.h"
#include "asn1/QELASN1_OCTET_STRING.h"

class PKCS15_PINATTRIBUTES : public QELASN1_MATCH {
 public:
  PKCS15_PINATTRIBUTES();

  const QELASN1_BIT_STRING& pinFlags() const { return pinFlags_; }
  const QELASN1_INTEGER& minLength() const { return minLength_; }
  const QELASN1_INTEGER& storedLength() const { return storedLength_; }
  const QELASN1_INTEGER& maxLength() const { return maxLength_; }
  const QELASN1_CONTEXT_SPECIFIC& pinReference() const { return pinReference_; }
  const QELASN1_OCTET_STRING& padChar() const { return padChar_; }

  // The first (up to) four bytes of the flags after the unused-bits count, little-endian
  // (byte 0 lowest); 0 when they were not matched.
  std::uint32_t pinFlagsValue() const;
  // P2 of VERIFY and CHANGE REFERENCE DATA: the low byte of the pinReference (0 without
  // one), with 80 added when the pinFlags value has bit value 2 set.
  std::uint8_t referenceP2() const;
  // The first byte of the padChar, 00 without one.
  std::uint8_t padByte() const;
  void forget() override;

 protected:
  bool decode() override;

 private:
  QELASN1_BIT_STRING pinFlags_;
  QELASN1_INTEGER minLength_{0};
  QELASN1_INTEGER storedLength_{0};
  QELASN1_INTEGER maxLength_{0};
  QELASN1_CONTEXT_SPECIFIC pinReference_{0};
  QELASN1_OCTET_STRING padChar_;
};
