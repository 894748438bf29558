/*
 * Decodes the shared value part of key and certificate attributes: child 1 must be a universal
 * SEQUENCE, and its content is parsed into a fresh PKCS15_OBJECTVALUE.
 */
#include "pki/chipcard/Pkcs15ValueAttributes.h"

Pkcs15ValueAttributes::Pkcs15ValueAttributes() : QELASN1_MATCH(16, QELASN1::classUniversal) {}

Pkcs15ValueAttributes::~Pkcs15ValueAttributes() = default;

// Drops the value before the base state so that path() gives null until the next decode.
void Pkcs15ValueAttributes::forget() {
  value_.reset();
  QELASN1_MATCH::forget();
}

bool Pkcs15ValueAttributes::decode() {
  QELASN1* first = child(1);
  if (!Asn1IsUniversalTag(16, first)) {
    return false;
  }
  // Each decode replaces the earlier value.
  value_ = std::make_unique<PKCS15_OBJECTVALUE>();
  return value_->parseNodeContent(first);
}
