// OpenSSL key objects whose private operations run on a token, and the RSA key objects a
// soft token builds for one private operation.
//
// A key object carries the token's public key and, in its ex-data, the link to the
// interface that made it and its own certificate number. RSA private encryption (PKCS#1
// v1.5 only), RSA private decryption and ECDSA signing go to that interface's
// RsaPrivateEncrypt, RsaPrivateDecrypt and SignHash. Once the interface detaches its link
// (before it goes away), its key objects fail their private operations; they stay safe to
// use and to free.
#pragma once

#include <openssl/ec.h>
#include <openssl/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>

class QelPkiInterface;

namespace qel::pki {

class RsaBlinding;

// Shared by an interface and every key object it made.
class TokenKeyLink {
 public:
  explicit TokenKeyLink(QelPkiInterface* owner) : owner_(owner) {}
  TokenKeyLink(const TokenKeyLink&) = delete;
  TokenKeyLink& operator=(const TokenKeyLink&) = delete;

  // Cuts the key objects off the interface; waits for private operations under way.
  void detach() {
    std::unique_lock lock(mutex_);
    owner_ = nullptr;
  }

  // Runs op(interface) with the interface kept alive; returns fallback when detached.
  template <class Op, class Result>
  Result use(Op op, Result fallback) {
    std::shared_lock lock(mutex_);
    return owner_ != nullptr ? op(*owner_) : fallback;
  }

 private:
  std::shared_mutex mutex_;
  QelPkiInterface* owner_;
};

// A new key object over publicKey (RSA or EC) whose private operations use key certNr of the
// linked interface; null for another key type or when OpenSSL fails. The caller owns it.
EVP_PKEY* makeTokenKey(const EVP_PKEY* publicKey, const std::shared_ptr<TokenKeyLink>& link, int certNr);

// The numbers of a two-prime RSA private key in the order of PKCS#1's RSAPrivateKey (n, e,
// d, p, q, d mod (p-1), d mod (q-1), q^-1 mod p), big-endian, none of them empty.
using RsaKeyNumbers = std::array<std::span<const std::uint8_t>, 8>;

// A key object over the private key for the private operations of one call, which the caller
// frees at once. OpenSSL's own blinding, which it would make anew for every such object, is
// off; every private operation (each goes through the CRT exponentiation) is blinded with
// blinding's values instead, which outlive the object. Padding, checks and the
// exponentiation are OpenSSL's own. Null when OpenSSL fails.
EVP_PKEY* makeKeptBlindingRsaKey(const RsaKeyNumbers& numbers, RsaBlinding& blinding);

}  // namespace qel::pki

#if !defined(OPENSSL_NO_DEPRECATED_3_0)
// The private-key callbacks of the key objects; -1 (or null) on any failure and for a
// padding the token cannot apply.
int RsaPrivEncViaInterface(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding);
int RsaPrivDecViaInterface(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding);
ECDSA_SIG* EcSignViaInterface(const unsigned char* digest, int digestLen, const BIGNUM* kinv, const BIGNUM* rp,
                              EC_KEY* key);
#endif
