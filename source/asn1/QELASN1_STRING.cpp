/*
 * Matches a universal character-string node and keeps its content as text, cut at the first NUL,
 * once decode runs.
 */
#include "asn1/QELASN1_STRING.h"

#include <algorithm>

QELASN1_STRING::QELASN1_STRING(int tag) : QELASN1_MATCH(tag, QELASN1::classUniversal) {}

void QELASN1_STRING::forget() {
  text_.clear();
  QELASN1_MATCH::forget();
}

bool QELASN1_STRING::identifierFits(const QELASN1& node) {
  if (node.tagClass() != expectedClass()) {
    return false;
  }
  if (expectedTag() != -1) {
    return node.tag() == expectedTag();
  }
  const int tag = node.tag();
  if (tag != 12 && tag != 19 && tag != 20 && tag != 22 && tag != 26) {
    return false;
  }
  setExpectedTag(tag);
  return true;
}

bool QELASN1_STRING::decode() {
  const std::uint8_t* bytes = content();
  const int count = length();
  // With no content or a zero length, text_ keeps what it held, which forget has cleared.
  if (bytes != nullptr && count > 0) {
    text_.assign(bytes, std::find(bytes, bytes + count, std::uint8_t{0}));
  }
  return true;
}
