/*
 * Links a certificate object to its private key: bind sets the number and validity and copies the
 * key reference, and authId is read through that key.
 */
#include "pki/chipcard/PKCS15_PKCS15OBJECT_CERT.h"

#include "pki/chipcard/PKCS15_PKCS15OBJECT_PRIVKEY.h"

PKCS15_PKCS15OBJECT_CERT::PKCS15_PKCS15OBJECT_CERT() = default;

PKCS15_PKCS15OBJECT_CERT::~PKCS15_PKCS15OBJECT_CERT() = default;

QELASN1_MATCH& PKCS15_PKCS15OBJECT_CERT::createTypeAttributes() {
  x509CertificateAttributes_ = std::make_unique<PKCS15_X509CERTIFICATEATTRIBUTES>();
  return *x509CertificateAttributes_;
}

void PKCS15_PKCS15OBJECT_CERT::bind(int certNr, const PKCS15_PKCS15OBJECT_PRIVKEY& key) {
  certNr_ = certNr;
  valid_ = true;
  keyObject_ = &key;
  // A key without a reference leaves keyRef_ at its previous value, which is 0 before any bind.
  key.keyReference(&keyRef_);
}

const std::uint8_t* PKCS15_PKCS15OBJECT_CERT::authId(int* length) const {
  if (keyObject_ != nullptr) {
    return keyObject_->authId(length);
  }
  if (length != nullptr) {
    *length = 0;
  }
  return nullptr;
}
