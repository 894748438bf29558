// The blinding values of one private RSA key, kept from one private operation to the next:
// a random r, made from the public key alone, held as r^e mod n and r^-1 mod n (OpenSSL's
// BN_BLINDING). Each private operation multiplies its input by r^e before the
// exponentiation and its result by r^-1 after it, so that the exponentiation never sees the
// input itself. As OpenSSL does with the blinding of a long-lived key, both values are
// squared before every use but the first, and made anew with a fresh r every 32nd use; they
// are made anew as well when the operation's key differs (modulus or exponent). Nothing of
// the private key is in them.
//
// Not thread-safe: the token that keeps it serialises its private operations.
#pragma once

#include <openssl/types.h>

#include "mivera/OpenSslPtr.h"

namespace qel::pki {

class RsaBlinding {
 public:
  // f := f * r^e mod n with this key's values, refreshed (or made, for a first use or
  // another key). False when OpenSSL fails; the values are then dropped.
  bool blind(BIGNUM* f, const BIGNUM* n, const BIGNUM* e, BN_CTX* ctx);
  // result := result * r^-1 mod n with the values of the last blind. False when there are
  // none or OpenSSL fails.
  bool unblind(BIGNUM* result, BN_CTX* ctx);

  // Whether values are held (made by a blind and not dropped since).
  bool held() const { return values_ != nullptr; }
  // Drops the values (the allocator wipes what OpenSSL frees).
  void reset();

 private:
  bool make(const BIGNUM* n, const BIGNUM* e, BN_CTX* ctx);

  mivera::BignumPtr n_;
  mivera::BignumPtr e_;
  mivera::OpenSslPtr<BN_MONT_CTX> montgomery_;  // of n_, which values_ points to
  mivera::OpenSslPtr<BN_BLINDING> values_;
};

}  // namespace qel::pki
