/*
 * Decodes PinAttributes by position and turns the matched fields into command parameters:
 * referenceP2 combines the pinReference with a flag bit, and padByte gives the pad character, each
 * falling back to 0 when its field is absent.
 */
#include "pki/chipcard/PKCS15_PINATTRIBUTES.h"

#include <algorithm>

PKCS15_PINATTRIBUTES::PKCS15_PINATTRIBUTES() : QELASN1_MATCH(16, QELASN1::classUniversal) {}

void PKCS15_PINATTRIBUTES::forget() {
  pinFlags_.forget();
  minLength_.forget();
  storedLength_.forget();
  maxLength_.forget();
  pinReference_.forget();
  padChar_.forget();
  QELASN1_MATCH::forget();
}

bool PKCS15_PINATTRIBUTES::decode() {
  // Once minLength and storedLength have matched, the position is 5, and the optional fields are
  // then tried there in order.
  int position = 3;
  bool result = pinFlags_.match(child(1));
  if (result) {
    result = minLength_.match(child(3));
    position = 4;
    if (result) {
      result = storedLength_.match(child(4));
      position = 5;
    }
  }
  if (!result) {
    return false;
  }
  if (QELASN1* node = child(position); node != nullptr && node->tag() == 2) {
    result = maxLength_.match(node);
    ++position;
  }
  if (QELASN1* node = child(position); result && Asn1IsContextSpecific(node)) {
    result = pinReference_.match(node);
    ++position;
  }
  if (QELASN1* node = child(position); result && node != nullptr && node->tag() == 4) {
    result = padChar_.match(node);
  }
  return result;
}

std::uint32_t PKCS15_PINATTRIBUTES::pinFlagsValue() const {
  int length = 0;
  const std::uint8_t* bytes = pinFlags_.matchedContent(&length);
  std::uint32_t value = 0;
  for (int i = std::min(length, 4) - 1; i >= 0; --i) {
    // Example: content bytes 02 01 give 0x0102, with byte 0 ending in the low byte.
    value = value << 8 | bytes[i];
  }
  return value;
}

std::uint8_t PKCS15_PINATTRIBUTES::referenceP2() const {
  std::uint8_t p2 = 0;
  if (pinReference_.matched()) {
    p2 = static_cast<std::uint8_t>(pinReference_.node()->intValue() & 0xFF);
  }
  // Example: pinReference 1 with this flag set gives P2 81; without a pinReference the result is
  // 00 or 80.
  if ((pinFlagsValue() & 2) != 0) {
    p2 |= 0x80;
  }
  return p2;
}

std::uint8_t PKCS15_PINATTRIBUTES::padByte() const {
  int length = 0;
  const std::uint8_t* bytes = padChar_.matchedContent(&length);
  return length > 0 ? bytes[0] : 0;
}
