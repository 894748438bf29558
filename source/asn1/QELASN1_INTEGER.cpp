/*
 * Matches universal tag 2 and keeps its 32-bit value. forget restores the value given at
 * construction.
 */
#include "asn1/QELASN1_INTEGER.h"

QELASN1_INTEGER::QELASN1_INTEGER(std::int32_t defaultValue)
    : QELASN1_MATCH(2, QELASN1::classUniversal), defaultValue_(defaultValue), value_(defaultValue) {}

void QELASN1_INTEGER::forget() {
  value_ = defaultValue_;
  QELASN1_MATCH::forget();
}

bool QELASN1_INTEGER::decode() {
  value_ = node()->intValue();
  return true;
}
