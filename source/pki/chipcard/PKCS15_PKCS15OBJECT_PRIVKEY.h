// A PKCS#15 private-key object: an RSA key (a SEQUENCE) or, as [0], an EC key.
#pragma once

#include <cstdint>
#include <memory>

#include "pki/chipcard/PKCS15_COMMONKEYATTRIBUTES.h"
#include "pki/chipcard/PKCS15_PRIVATEKEYATTRIBUTES.h"
#include "pki/chipcard/Pkcs15Object.h"

class PKCS15_PKCS15OBJECT_PRIVKEY : public Pkcs15Object {
 public:
  static constexpr int keyTypeRsa = 1;
  static constexpr int keyTypeEc = 2;

  PKCS15_PKCS15OBJECT_PRIVKEY();
  ~PKCS15_PKCS15OBJECT_PRIVKEY() override;

  const PKCS15_COMMONKEYATTRIBUTES& commonKeyAttributes() const { return commonKeyAttributes_; }
  const PKCS15_PRIVATEKEYATTRIBUTES* privateKeyAttributes() const { return privateKeyAttributes_.get(); }

  // The iD bytes, or null when they were not matched.
  const std::uint8_t* iD(int* length) const { return commonKeyAttributes_.iD().matchedContent(length); }
  // The key reference in *out; false (out unchanged) when the attributes carry none.
  bool keyReference(int* out) const;
  // The authId of the CommonObjectAttributes, or null when it was not matched.
  const std::uint8_t* authId(int* length) const;
  // The key file's path bytes (privateKeyAttributes.value.path), or null.
  const std::uint8_t* pathBytes(int* length) const {
    return PKCS15_PATH::bytesOf(privateKeyAttributes_ != nullptr ? privateKeyAttributes_->path() : nullptr, length);
  }
  int keyType() const { return keyType_; }
  void forget() override;

 protected:
  bool decode() override;
  QELASN1_MATCH& classAttributes() override { return commonKeyAttributes_; }
  QELASN1_MATCH& createTypeAttributes() override;
  void forgetTypeAttributes() override { privateKeyAttributes_.reset(); }

 private:
  PKCS15_COMMONKEYATTRIBUTES commonKeyAttributes_;
  std::unique_ptr<PKCS15_PRIVATEKEYATTRIBUTES> privateKeyAttributes_;
  int keyType_ = keyTypeRsa;
};
