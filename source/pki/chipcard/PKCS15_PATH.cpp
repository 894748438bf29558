/*
 * Decodes a Path SEQUENCE into its efidOrPath bytes plus an optional index and length, each
 * allocated only when its child is seen; forget drops both so a reused path starts without them.
 */
#include "pki/chipcard/PKCS15_PATH.h"

PKCS15_PATH::PKCS15_PATH() : QELASN1_MATCH(16, QELASN1::classUniversal) {}

PKCS15_PATH::~PKCS15_PATH() = default;

const std::uint8_t* PKCS15_PATH::bytesOf(const PKCS15_PATH* path, int* length) {
  if (path != nullptr) {
    return path->bytes(length);
  }
  if (length != nullptr) {
    *length = 0;
  }
  return nullptr;
}

void PKCS15_PATH::forget() {
  path_.forget();
  index_.reset();
  length_.reset();
  QELASN1_MATCH::forget();
}

bool PKCS15_PATH::decode() {
  if (!path_.match(child(1))) {
    return false;
  }
  bool result = true;
  // Tag number 2 is INTEGER; any other child 2 is simply not taken as an index.
  if (QELASN1* second = child(2); second != nullptr && second->tag() == 2) {
    index_ = std::make_unique<QELASN1_INTEGER>();
    result = index_->match(second);
  }
  for (QELASN1* node = child(3); result && node != nullptr; node = node->nextSibling()) {
    if (Asn1ContextTag(node) == 0) {
      length_ = std::make_unique<QELASN1_CONTEXT_SPECIFIC>(0);
      result = length_->match(node);
    }
  }
  return result;
}
