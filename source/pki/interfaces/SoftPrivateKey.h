// A private key that a software token holds in the clear for the length of one operation,
// with the private-key operations of the token interfaces on it. Errors in *err: 66 the
// output does not fit the caller's room (*outLength on entry), 21 the operation failed, 56
// a PSS hash whose length does not fit the digest.
#pragma once

#include <openssl/types.h>

#include <cstdint>

#include "mivera/OpenSslPtr.h"

class PaddingParams;

namespace qel::pki {

class SoftPrivateKey {
 public:
  explicit SoftPrivateKey(mivera::EvpPkeyPtr key) : key_(std::move(key)) {}

  EVP_PKEY* get() const { return key_.get(); }
  bool isRsa() const;
  bool isEc() const;

  // RSA: PKCS#1 v1.5 type-1 padding over the given bytes (a DigestInfo, or TLS's MD5 |
  // SHA-1). out must hold the modulus.
  int RsaPrivateEncrypt(const std::uint8_t* in, int inLength, std::uint8_t* out, int* outLength, int* err) const;
  // RSA: PKCS#1 v1.5, or without padding for params of kind 3.
  int RsaPrivateDecrypt(const std::uint8_t* in, int inLength, const PaddingParams* params, std::uint8_t* out,
                        int* outLength, int* err) const;
  // RSA: PSS when params ask for it (moduli up to 1024 bytes), else as RsaPrivateEncrypt.
  // EC: ECDSA, in DER when params ask for it, else r | s with halves of the group order's
  // size.
  int SignHash(const std::uint8_t* hash, int hashLength, const PaddingParams* params, std::uint8_t* signature,
               int* signatureLength, int* err) const;

 private:
  using OpInit = int (*)(EVP_PKEY_CTX*);
  using Op = int (*)(EVP_PKEY_CTX*, unsigned char*, std::size_t*, const unsigned char*, std::size_t);
  // The length written to out (room for outSize bytes); 0 when OpenSSL refuses.
  int run(OpInit init, Op op, int padding, const PaddingParams* pss, const std::uint8_t* in, int inLength,
          std::uint8_t* out, int outSize) const;
  int signRsa(const std::uint8_t* hash, int hashLength, const PaddingParams* params, std::uint8_t* signature, int room,
              int* err) const;
  int signEc(const std::uint8_t* hash, int hashLength, const PaddingParams* params, std::uint8_t* signature, int room,
             int* err) const;

  mivera::EvpPkeyPtr key_;
};

}  // namespace qel::pki
