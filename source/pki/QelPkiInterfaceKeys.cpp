// The token-key operations of QelPkiInterface: key objects, generated key pairs, key and
// certificate copies between tokens, certificate requests. Until the token key objects are
// in, the operations report that they have nothing.
#include "pki/QelPkiInterface.h"
#include "pki/TokenKey.h"

EVP_PKEY* QelPkiInterface::GetSigningKey(int /*certNr*/) { return nullptr; }

int QelPkiInterface::CopyEntryFrom(unsigned /*flags*/, QelPkiSession* /*source*/, int /*sourceIndex*/,
                                   int /*targetIndex*/) {
  return 0;
}

int QelPkiInterface::CopyAllFrom(unsigned /*flags*/, QelPkiSession* /*source*/) { return 0; }

int QelPkiInterface::CreateCertRequest(const char* /*challenge*/, int /*keyIndex*/, int /*certIndex*/,
                                       std::uint8_t* /*buffer*/, int* /*length*/) {
  return 0;
}

int QelPkiInterface::GenerateKeyPair(const std::uint8_t* /*block*/, int /*blockLength*/, int* err) {
  FreeGeneratedKey();
  if (err != nullptr) {
    *err = 56;
  }
  return 0;
}

int QelPkiInterface::GenerateRsaKeyPair(int /*bits*/) {
  FreeGeneratedKey();
  return 0;
}

void QelPkiInterface::FreeGeneratedKey() {
  generatedRsaKey_.reset();
  generatedEcKey_.reset();
}

int QelPkiInterface::GetGeneratedKeyData(int /*type*/, int /*index*/, std::uint8_t* /*buffer*/, int* /*length*/) {
  return 0;
}

int QelPkiInterface::SetGeneratedKeyData(int /*type*/, int /*index*/, const std::uint8_t* /*der*/, int /*length*/) {
  FreeGeneratedKey();
  return 0;
}

void QelPkiInterface::FreeSigningKey() { signingKey_.reset(); }

void QelPkiInterface::DetachKeyObjects() {
  if (keyLink_) {
    keyLink_->detach();
  }
}
