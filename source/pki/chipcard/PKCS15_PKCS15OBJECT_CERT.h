// A PKCS#15 certificate object (an x509Certificate entry of EF(CDF)).
//
// The card driver numbers the certificates that have a private key with the same iD
// (bind); until then an object is not valid and has no number.
#pragma once

#include <cstdint>
#include <memory>

#include "pki/chipcard/PKCS15_COMMONCERTIFICATEATTRIBUTES.h"
#include "pki/chipcard/PKCS15_X509CERTIFICATEATTRIBUTES.h"
#include "pki/chipcard/Pkcs15Object.h"

class PKCS15_PKCS15OBJECT_PRIVKEY;

class PKCS15_PKCS15OBJECT_CERT : public Pkcs15Object {
 public:
  PKCS15_PKCS15OBJECT_CERT();
  ~PKCS15_PKCS15OBJECT_CERT() override;

  const PKCS15_COMMONCERTIFICATEATTRIBUTES& commonCertificateAttributes() const { return commonCertificateAttributes_; }
  const PKCS15_X509CERTIFICATEATTRIBUTES* x509CertificateAttributes() const { return x509CertificateAttributes_.get(); }

  // The iD bytes, or null when they were not matched.
  const std::uint8_t* iD(int* length) const { return commonCertificateAttributes_.iD().matchedContent(length); }
  // The certificate file's path bytes (x509CertificateAttributes.value.path), or null.
  const std::uint8_t* pathBytes(int* length) const {
    return PKCS15_PATH::bytesOf(x509CertificateAttributes_ != nullptr ? x509CertificateAttributes_->path() : nullptr,
                                length);
  }

  // Gives the certificate its number and its private key (which must outlive the use of
  // this object): valid from now on, keyRef the key's reference when it has one.
  void bind(int certNr, const PKCS15_PKCS15OBJECT_PRIVKEY& key);
  int certNr() const { return certNr_; }
  int keyRef() const { return keyRef_; }
  bool valid() const { return valid_; }
  const PKCS15_PKCS15OBJECT_PRIVKEY* keyObject() const { return keyObject_; }
  // The key's authId, or null (without a key, or when the key has none).
  const std::uint8_t* authId(int* length) const;

 protected:
  QELASN1_MATCH& classAttributes() override { return commonCertificateAttributes_; }
  QELASN1_MATCH& createTypeAttributes() override;
  void forgetTypeAttributes() override { x509CertificateAttributes_.reset(); }

 private:
  PKCS15_COMMONCERTIFICATEATTRIBUTES commonCertificateAttributes_;
  std::unique_ptr<PKCS15_X509CERTIFICATEATTRIBUTES> x509CertificateAttributes_;
  int certNr_ = 0;
  int keyRef_ = 0;
  bool valid_ = false;
  const PKCS15_PKCS15OBJECT_PRIVKEY* keyObject_ = nullptr;
};
