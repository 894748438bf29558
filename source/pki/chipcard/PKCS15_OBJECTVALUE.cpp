/*
 * Keeps an ObjectValue's Path, owned and built anew on each parse; forget runs first, so an
 * earlier path never survives, and a null node fails.
 */
#include "pki/chipcard/PKCS15_OBJECTVALUE.h"

PKCS15_OBJECTVALUE::PKCS15_OBJECTVALUE() : QELASN1_MATCH(16, QELASN1::classUniversal) {}

PKCS15_OBJECTVALUE::~PKCS15_OBJECTVALUE() = default;

void PKCS15_OBJECTVALUE::forget() {
  path_.reset();
  QELASN1_MATCH::forget();
}

bool PKCS15_OBJECTVALUE::parseNodeContent(QELASN1* node) {
  forget();
  if (node == nullptr) {
    return false;
  }
  if (!Asn1IsUniversalTag(16, node)) {
    return true;
  }
  path_ = std::make_unique<PKCS15_PATH>();
  return path_->match(node);
}
