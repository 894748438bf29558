/*
 * Holds the parts that every PKCS#15 object shares: its common attributes, its class attributes
 * and its optional type attributes, matched from a universal SEQUENCE.
 */
#include "pki/chipcard/Pkcs15Object.h"

Pkcs15Object::Pkcs15Object() : QELASN1_MATCH(16, QELASN1::classUniversal) {}

void Pkcs15Object::forget() {
  commonObjectAttributes_.forget();
  classAttributes().forget();
  forgetTypeAttributes();
  QELASN1_MATCH::forget();
}

bool Pkcs15Object::decode() {
  bool result = commonObjectAttributes_.match(child(1));
  // If the common attributes fail, position stays at 2, so child 2 is examined as the possible [0]
  // or [1] node and the result stays false.
  int position = 2;
  if (result) {
    result = classAttributes().match(child(2));
    position = 3;
  }
  QELASN1* typeAttributes = child(position);
  if (Asn1ContextTag(typeAttributes) == 0) {
    typeAttributes = typeAttributes->nextSibling();
  }
  if (Asn1ContextTag(typeAttributes) != 1 || !Asn1IsUniversalTag(16, typeAttributes->firstChild())) {
    return result;
  }
  QELASN1_MATCH& attributes = createTypeAttributes();
  return result && attributes.match(typeAttributes->firstChild());
}
