/*
 * Keeps the padding choice for RSA and signing and stores it as integer records. The salt length
 * and digest are never stored for their own sake; Derive works them out from the kind and hash id
 * after every change of the kind and after every read.
 */
#include "pki/PaddingParams.h"

#include <openssl/evp.h>

#include "asn1/Mif.h"

namespace {

enum Record : std::uint16_t { recordKind = 1, recordHashId = 2, recordSaltLength = 3, recordDerFlag = 4 };

}  // namespace

void PaddingParams::SetPadding(int kind) {
  kind_ = kind;
  Derive();
}

void PaddingParams::Derive() {
  digest_ = nullptr;
  // Non-PSS kinds end with no digest, and their salt length is left as it was.
  if (kind_ != pss) {
    return;
  }
  // Example: pss with hash id 2 (sha256) gives salt length 32 and EVP_sha256(). An unknown id
  // gives no digest and keeps the previous salt length.
  switch (hashId_) {
    case sha1:
      saltLength_ = 20;
      digest_ = EVP_sha1();
      break;
    case sha256:
      saltLength_ = 32;
      digest_ = EVP_sha256();
      break;
    case sha384:
      saltLength_ = 48;
      digest_ = EVP_sha384();
      break;
    case sha512:
      saltLength_ = 64;
      digest_ = EVP_sha512();
      break;
    default:
      break;
  }
}

bool PaddingParams::WriteTo(Mif& mif) const {
  return mif.AddInt(recordKind, kind_) && mif.AddInt(recordHashId, hashId_) &&
         mif.AddInt(recordSaltLength, saltLength_) && mif.AddInt(recordDerFlag, derSignature_ ? 1 : 0) && mif.AddEnd();
}

// A record that is missing leaves the matching field as it was. value is written only by a
// successful TryGetInt, so it never carries over to a later field.
void PaddingParams::ReadFrom(const Mif& mif) {
  std::int32_t value = 0;
  if (mif.TryGetInt(recordKind, &value)) {
    kind_ = value;
  }
  if (mif.TryGetInt(recordHashId, &value)) {
    hashId_ = value;
  }
  if (mif.TryGetInt(recordSaltLength, &value)) {
    saltLength_ = value;
  }
  if (mif.TryGetInt(recordDerFlag, &value)) {
    // Only the value 1 counts as DER; any other stored number reads as false.
    derSignature_ = value == 1;
  }
  Derive();
}
