/*
 * Matches an EF(ODF) entry's Path: parse fails when the parsed root is absent or not a universal
 * SEQUENCE, else it gives the Path match.
 */
#include "pki/chipcard/PKCS15_PATHOROBJECT.h"

PKCS15_PATHOROBJECT::PKCS15_PATHOROBJECT() : QELASN1_MATCH(16, QELASN1::classUniversal) {}

void PKCS15_PATHOROBJECT::forget() {
  path_.forget();
  QELASN1_MATCH::forget();
}

bool PKCS15_PATHOROBJECT::parse(const std::uint8_t* data, std::size_t len) {
  QELASN1* root = parseTree(data, len, nullptr);
  return Asn1IsUniversalTag(16, root) && path_.match(root);
}
