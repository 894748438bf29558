/*
 * Matches universal tag 3, strips the leading unused-bits octet from the node's content and keeps
 * the count until forget.
 */
#include "asn1/QELASN1_BIT_STRING.h"

QELASN1_BIT_STRING::QELASN1_BIT_STRING() : QELASN1_MATCH(3, QELASN1::classUniversal) {}

void QELASN1_BIT_STRING::forget() {
  unusedBits_ = 0;
  QELASN1_MATCH::forget();
}

bool QELASN1_BIT_STRING::decode() {
  QELASN1* bits = node();
  if (bits->content() == nullptr || bits->length() < 1) {
    return false;
  }
  unusedBits_ = bits->content()[0];
  // This changes the node in the tree itself: a later match against the same node takes the next
  // octet as the count.
  bits->setContent(bits->content() + 1, bits->length() - 1);
  return true;
}
