/*
 * Carries out RSA and ECDSA signing and RSA decryption on OpenSSL keys, and reports key type and
 * size. Each operation first checks the key's algorithm with algorithmOf. Signing goes through one
 * helper that builds a context, lets the caller set padding and digests, and sizes the output.
 * Every OpenSSL failure clears the error queue and returns nothing.
 */
#include "wincrypt/KeyCrypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

namespace qel::wincrypt {
namespace {

using mivera::EvpPkeyCtxPtr;
using mivera::OpenSslPtr;

// Runs EVP_PKEY_sign with the context set up by setup; nothing on any failure.
template <class Setup>
std::optional<Bytes> sign(EVP_PKEY* key, const Bytes& data, Setup&& setup) {
  const EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  std::size_t length = 0;
  // The first EVP_PKEY_sign, with a null buffer, reports only the largest length. The second
  // writes the signature and gives its real length, which can be shorter (ECDSA's DER), hence the
  // resize.
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || !setup(ctx.get()) ||
      EVP_PKEY_sign(ctx.get(), nullptr, &length, data.data(), data.size()) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  Bytes out(length);
  if (EVP_PKEY_sign(ctx.get(), out.data(), &length, data.data(), data.size()) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

}  // namespace

KeyAlgorithm algorithmOf(const EVP_PKEY* key) {
  if (key == nullptr) {
    return KeyAlgorithm::other;
  }
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
      return KeyAlgorithm::rsa;
    case EVP_PKEY_EC:
      return KeyAlgorithm::ec;
    default:
      return KeyAlgorithm::other;
  }
}

int keyBits(const EVP_PKEY* key) { return key != nullptr ? EVP_PKEY_get_bits(key) : 0; }

// Bits are rounded up to bytes: 2048 gives 256, and P-521's 521 bits give 66.
int signatureUnit(const EVP_PKEY* key) { return (keyBits(key) + 7) / 8; }

bool samePublicKey(const EVP_PKEY* a, const EVP_PKEY* b) {
  // EVP_PKEY_eq can also return negative values for keys it cannot compare; only 1 counts as the
  // same.
  const bool same = a != nullptr && b != nullptr && EVP_PKEY_eq(a, b) == 1;
  ERR_clear_error();
  return same;
}

std::optional<Bytes> signRsaPkcs1(EVP_PKEY* key, const EVP_MD* digest, const Bytes& data) {
  if (algorithmOf(key) != KeyAlgorithm::rsa) {
    return std::nullopt;
  }
  return sign(key, data, [digest](EVP_PKEY_CTX* ctx) {
    return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
           (digest == nullptr || EVP_PKEY_CTX_set_signature_md(ctx, digest) == 1);
  });
}

std::optional<Bytes> signRsaPss(EVP_PKEY* key, const EVP_MD* digest, const Bytes& hash, int saltLength) {
  if (algorithmOf(key) != KeyAlgorithm::rsa || digest == nullptr) {
    return std::nullopt;
  }
  return sign(key, hash, [digest, saltLength](EVP_PKEY_CTX* ctx) {
    // MGF1 uses the signature digest too, and saltLength goes to OpenSSL unchanged.
    return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) == 1 &&
           EVP_PKEY_CTX_set_signature_md(ctx, digest) == 1 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, digest) == 1 &&
           EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, saltLength) == 1;
  });
}

std::optional<Bytes> signEcdsa(EVP_PKEY* key, const Bytes& hash) {
  if (algorithmOf(key) != KeyAlgorithm::ec) {
    return std::nullopt;
  }
  const std::optional<Bytes> der = sign(key, hash, [](EVP_PKEY_CTX*) { return true; });
  if (!der) {
    return std::nullopt;
  }
  const unsigned char* p = der->data();
  const OpenSslPtr<ECDSA_SIG> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der->size())));
  const int half = signatureUnit(key);
  // The DER from sign is replaced by r then s at fixed width, so a P-256 signature is 64 bytes
  // with r in the first 32. A value too long for half makes BN_bn2binpad fail.
  Bytes out(static_cast<std::size_t>(2 * half));
  if (!sig || BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out.data(), half) != half ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out.data() + half, half) != half) {
    ERR_clear_error();
    return std::nullopt;
  }
  return out;
}

std::optional<Bytes> decryptRsa(EVP_PKEY* key, const Bytes& input, int padding) {
  if (algorithmOf(key) != KeyAlgorithm::rsa) {
    return std::nullopt;
  }
  const EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  std::size_t length = 0;
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) != 1 ||
      EVP_PKEY_decrypt(ctx.get(), nullptr, &length, input.data(), input.size()) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  Bytes out(length);
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &length, input.data(), input.size()) != 1) {
    // The buffer may hold part of a plaintext, so it is wiped before being dropped.
    OPENSSL_cleanse(out.data(), out.size());
    ERR_clear_error();
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

}  // namespace qel::wincrypt
