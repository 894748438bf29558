#include "pki/RsaBlinding.h"

#include <openssl/bn.h>
#include <openssl/err.h>

namespace qel::pki {

bool RsaBlinding::blind(BIGNUM* f, const BIGNUM* n, const BIGNUM* e, BN_CTX* ctx) {
  if (f == nullptr || n == nullptr || e == nullptr || ctx == nullptr) {
    return false;
  }
  const bool sameKey = held() && BN_cmp(n, n_.get()) == 0 && BN_cmp(e, e_.get()) == 0;
  // The first use of new values takes them as made; every later use squares them first,
  // and the 32nd makes them anew.
  if ((sameKey || make(n, e, ctx)) && BN_BLINDING_convert_ex(f, nullptr, values_.get(), ctx) == 1) {
    return true;
  }
  reset();
  ERR_clear_error();
  return false;
}

bool RsaBlinding::unblind(BIGNUM* result, BN_CTX* ctx) {
  return held() && result != nullptr && ctx != nullptr &&
         BN_BLINDING_invert_ex(result, nullptr, values_.get(), ctx) == 1;
}

void RsaBlinding::reset() {
  values_.reset();  // before the Montgomery form it uses
  montgomery_.reset();
  n_.reset();
  e_.reset();
}

// As OpenSSL makes the blinding of a key: a random r below n with its inverse, both in the
// Montgomery form of n, through the constant-time paths (the modulus is flagged so).
bool RsaBlinding::make(const BIGNUM* n, const BIGNUM* e, BN_CTX* ctx) {
  reset();
  mivera::BignumPtr modulus(BN_dup(n));
  mivera::BignumPtr exponent(BN_dup(e));
  mivera::OpenSslPtr<BN_MONT_CTX> montgomery(BN_MONT_CTX_new());
  if (!modulus || !exponent || !montgomery || BN_MONT_CTX_set(montgomery.get(), n, ctx) != 1) {
    return false;
  }
  BN_set_flags(modulus.get(), BN_FLG_CONSTTIME);  // the values take a copy, with its flag
  values_.reset(
      BN_BLINDING_create_param(nullptr, exponent.get(), modulus.get(), ctx, BN_mod_exp_mont, montgomery.get()));
  if (!values_) {
    return false;
  }
  montgomery_ = std::move(montgomery);
  n_ = std::move(modulus);
  e_ = std::move(exponent);
  return true;
}

}  // namespace qel::pki
