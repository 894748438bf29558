// A private key that a software token holds in the clear for the length of one operation,
// with the private-key operations the token interfaces offer on it. Each operation writes
// into out (room for outSize bytes) and returns the length written; 0 when OpenSSL refuses
// or the result does not fit.
#pragma once

#include <openssl/types.h>

#include <cstdint>

#include "mivera/OpenSslPtr.h"

namespace qel::pki {

class SoftPrivateKey {
 public:
  explicit SoftPrivateKey(mivera::EvpPkeyPtr key) : key_(std::move(key)) {}

  EVP_PKEY* get() const { return key_.get(); }
  bool isRsa() const;
  bool isEc() const;
  // The size of an RSA result, or of the longest DER ECDSA signature.
  int size() const;
  // Bits of the RSA modulus or of the EC group order.
  int bits() const;

  // RSA: PKCS#1 v1.5 type-1 padding over the given bytes (a DigestInfo, or TLS's MD5|SHA-1).
  int signPkcs1(const std::uint8_t* in, int inLength, std::uint8_t* out, int outSize) const;
  // RSA-PSS over a hash made with digest, MGF1 with the same digest.
  int signPss(const std::uint8_t* hash, int hashLength, const EVP_MD* digest, int saltLength, std::uint8_t* out,
              int outSize) const;
  // RSA decryption with RSA_PKCS1_PADDING or RSA_NO_PADDING.
  int decrypt(const std::uint8_t* in, int inLength, int padding, std::uint8_t* out, int outSize) const;
  // ECDSA over a hash; the signature in DER.
  int signEcdsa(const std::uint8_t* hash, int hashLength, std::uint8_t* out, int outSize) const;

 private:
  using OpInit = int (*)(EVP_PKEY_CTX*);
  using Op = int (*)(EVP_PKEY_CTX*, unsigned char*, std::size_t*, const unsigned char*, std::size_t);
  int run(OpInit init, Op op, int padding, const EVP_MD* pssDigest, int saltLength, const std::uint8_t* in,
          int inLength, std::uint8_t* out, int outSize) const;

  mivera::EvpPkeyPtr key_;
};

}  // namespace qel::pki
