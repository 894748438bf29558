/*
 * Matches a SEQUENCE and decodes it by matching its first child as the algorithm's OBJECT
 * IDENTIFIER. The dotted text of that child then answers isRsaEncryption.
 */
#include "asn1/QELASN1_ALGORITHMIDENTIFIER.h"

QELASN1_ALGORITHMIDENTIFIER::QELASN1_ALGORITHMIDENTIFIER() : QELASN1_MATCH(16, QELASN1::classUniversal) {}

bool QELASN1_ALGORITHMIDENTIFIER::isRsaEncryption() const { return algorithm_.text() == "1.2.840.113549.1.1.1"; }

void QELASN1_ALGORITHMIDENTIFIER::forget() {
  algorithm_.forget();
  QELASN1_MATCH::forget();
}

// A SEQUENCE without children passes null here, and that makes the match fail.
bool QELASN1_ALGORITHMIDENTIFIER::decode() { return algorithm_.match(node()->firstChild()); }
