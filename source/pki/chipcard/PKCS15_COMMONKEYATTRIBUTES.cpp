/*
 * Decodes CommonKeyAttributes by child position, carrying a position and a candidate node from
 * step to step; forget resets every member and the presence flag so a reused element starts empty.
 */
#include "pki/chipcard/PKCS15_COMMONKEYATTRIBUTES.h"

namespace {

// Universal tag number 1 is BOOLEAN, the optional native field that may sit before the
// accessFlags.
constexpr int tagBoolean = 1;

}  // namespace

PKCS15_COMMONKEYATTRIBUTES::PKCS15_COMMONKEYATTRIBUTES() : QELASN1_MATCH(16, QELASN1::classUniversal) {}

void PKCS15_COMMONKEYATTRIBUTES::forget() {
  iD_.forget();
  usage_.forget();
  accessFlags_.forget();
  keyReference_.forget();
  keyReferencePresent_ = false;
  QELASN1_MATCH::forget();
}

bool PKCS15_COMMONKEYATTRIBUTES::decode() {
  bool result = iD_.match(child(1));
  int position = 2;
  if (result) {
    result = usage_.match(child(2));
    position = 3;
  }
  QELASN1* candidate = child(position);
  if (candidate == nullptr) {
    return false;
  }
  if (result) {
    if (candidate->tag() == tagBoolean) {
      ++position;
    }
    if (QELASN1* flags = child(position); flags != nullptr) {
      result = accessFlags_.match(flags);
      keyReferencePresent_ = true;
      candidate = result ? flags->nextSibling() : flags;
    }
  }
  if (candidate != nullptr) {
    result = keyReference_.match(candidate);
  }
  return result;
}
