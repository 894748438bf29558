/*
 * Decodes a private-key object as RSA by default, or as EC when its node is context-specific [0];
 * any other context tag fails before the common decode runs.
 */
#include "pki/chipcard/PKCS15_PKCS15OBJECT_PRIVKEY.h"

PKCS15_PKCS15OBJECT_PRIVKEY::PKCS15_PKCS15OBJECT_PRIVKEY() = default;

PKCS15_PKCS15OBJECT_PRIVKEY::~PKCS15_PKCS15OBJECT_PRIVKEY() = default;

void PKCS15_PKCS15OBJECT_PRIVKEY::forget() {
  // The key type returns to RSA so that a reused object once decoded as EC does not stay EC.
  keyType_ = keyTypeRsa;
  Pkcs15Object::forget();
}

bool PKCS15_PKCS15OBJECT_PRIVKEY::decode() {
  if (Asn1IsContextSpecific(node())) {
    if (node()->tag() != 0) {
      return false;
    }
    keyType_ = keyTypeEc;
  }
  return Pkcs15Object::decode();
}

QELASN1_MATCH& PKCS15_PKCS15OBJECT_PRIVKEY::createTypeAttributes() {
  privateKeyAttributes_ = std::make_unique<PKCS15_PRIVATEKEYATTRIBUTES>();
  return *privateKeyAttributes_;
}

bool PKCS15_PKCS15OBJECT_PRIVKEY::keyReference(int* out) const {
  if (!commonKeyAttributes_.keyReferencePresent()) {
    return false;
  }
  if (out != nullptr) {
    *out = commonKeyAttributes_.keyReference().value();
  }
  return true;
}

const std::uint8_t* PKCS15_PKCS15OBJECT_PRIVKEY::authId(int* length) const {
  return commonObjectAttributes().authId().matchedContent(length);
}
