/*
 * Decodes CommonObjectAttributes by testing each optional child's universal tag before matching
 * it, so absent fields are skipped.
 */
#include "pki/chipcard/PKCS15_COMMONOBJECTATTRIBUTES.h"

PKCS15_COMMONOBJECTATTRIBUTES::PKCS15_COMMONOBJECTATTRIBUTES() : QELASN1_MATCH(16, QELASN1::classUniversal) {}

void PKCS15_COMMONOBJECTATTRIBUTES::forget() {
  label_.forget();
  flags_.forget();
  authId_.forget();
  QELASN1_MATCH::forget();
}

bool PKCS15_COMMONOBJECTATTRIBUTES::decode() {
  int position = 1;
  if (Asn1IsUniversalTag(12, child(1))) {
    if (!label_.match(child(1))) {
      return false;
    }
    position = 2;
  }
  bool result = true;
  // Example: with no label and a BIT STRING as child 1, the flags take child 1 and the authId is
  // looked for at child 2.
  if (Asn1IsUniversalTag(3, child(position))) {
    result = flags_.match(child(position));
    ++position;
  }
  if (result && Asn1IsUniversalTag(4, child(position))) {
    result = authId_.match(child(position));
  }
  return result;
}
