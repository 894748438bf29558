// Padding and signature parameters of RSA decryption and of signing. A null PaddingParams
// means PKCS#1 v1.5 and a raw r | s ECDSA signature.
#pragma once

#include <openssl/types.h>

class Mif;

class PaddingParams {
 public:
  enum Kind : int { pkcs1 = 1, pss = 2, none = 3 };
  enum HashId : int { sha1 = 1, sha256 = 2, sha384 = 3, sha512 = 4 };

  PaddingParams() = default;

  // Stores the kind, then Derive.
  void SetPadding(int kind);
  void SetHashId(int hashId) { hashId_ = hashId; }
  void SetDerSignature(bool der) { derSignature_ = der; }
  // For PSS, salt length and digest follow from the hash id (no digest for an unknown id);
  // otherwise there is no digest.
  void Derive();

  // Records 1 kind, 2 hash id, 3 salt length, 4 DER flag (4-byte integers), then the end
  // marker.
  bool WriteTo(Mif& mif) const;
  // Takes the records that are present, then Derive.
  void ReadFrom(const Mif& mif);

  int GetPadding() const { return kind_; }
  int GetHashId() const { return hashId_; }
  bool IsPss() const { return kind_ == pss; }
  bool IsDerSignature() const { return derSignature_; }
  int GetSaltLength() const { return saltLength_; }
  const EVP_MD* GetDigest() const { return digest_; }

 private:
  int kind_ = 0;
  int hashId_ = 0;
  int saltLength_ = 0;
  bool derSignature_ = false;
  const EVP_MD* digest_ = nullptr;
};
