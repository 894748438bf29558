/*
 * Holds one EVP_PKEY and sends every private-key operation through a single helper, run. run makes
 * a fresh EVP_PKEY_CTX for the key and initialises it for signing or decryption. It sets RSA
 * padding and PSS parameters when asked, performs the operation and checks that the result fits.
 * The public methods first check the key type, and the padding or digest where they apply,
 * returning 0 without calling OpenSSL otherwise. The size queries give 0 for an empty key.
 */
#include "pki/SoftPrivateKey.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

namespace qel::pki {

bool SoftPrivateKey::isRsa() const { return key_ && EVP_PKEY_get_base_id(key_.get()) == EVP_PKEY_RSA; }

bool SoftPrivateKey::isEc() const { return key_ && EVP_PKEY_get_base_id(key_.get()) == EVP_PKEY_EC; }

int SoftPrivateKey::size() const { return key_ ? EVP_PKEY_get_size(key_.get()) : 0; }

int SoftPrivateKey::bits() const { return key_ ? EVP_PKEY_get_bits(key_.get()) : 0; }

int SoftPrivateKey::signPkcs1(const std::uint8_t* in, int inLength, std::uint8_t* out, int outSize) const {
  return isRsa() ? run(EVP_PKEY_sign_init, EVP_PKEY_sign, RSA_PKCS1_PADDING, nullptr, 0, in, inLength, out, outSize)
                 : 0;
}

int SoftPrivateKey::signPss(const std::uint8_t* hash, int hashLength, const EVP_MD* digest, int saltLength,
                            std::uint8_t* out, int outSize) const {
  return isRsa() && digest != nullptr ? run(EVP_PKEY_sign_init, EVP_PKEY_sign, RSA_PKCS1_PSS_PADDING, digest,
                                            saltLength, hash, hashLength, out, outSize)
                                      : 0;
}

int SoftPrivateKey::decrypt(const std::uint8_t* in, int inLength, int padding, std::uint8_t* out, int outSize) const {
  // Any other padding is refused here with 0 rather than passed on to OpenSSL.
  return isRsa() && (padding == RSA_PKCS1_PADDING || padding == RSA_NO_PADDING)
             ? run(EVP_PKEY_decrypt_init, EVP_PKEY_decrypt, padding, nullptr, 0, in, inLength, out, outSize)
             : 0;
}

int SoftPrivateKey::signEcdsa(const std::uint8_t* hash, int hashLength, std::uint8_t* out, int outSize) const {
  // Padding 0 tells run to leave the padding unset, as ECDSA has none.
  return isEc() ? run(EVP_PKEY_sign_init, EVP_PKEY_sign, 0, nullptr, 0, hash, hashLength, out, outSize) : 0;
}

int SoftPrivateKey::run(OpInit init, Op op, int padding, const EVP_MD* pssDigest, int saltLength,
                        const std::uint8_t* in, int inLength, std::uint8_t* out, int outSize) const {
  // Null buffers, a negative input length or no room at all give 0 before a context is made.
  if (in == nullptr || inLength < 0 || out == nullptr || outSize <= 0) {
    return 0;
  }
  const mivera::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
  // OpenSSL reads length as the room in out and overwrites it with the number of bytes written.
  std::size_t length = static_cast<std::size_t>(outSize);
  const bool ok = ctx && init(ctx.get()) == 1 &&
                  (padding == 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) > 0) &&
                  (pssDigest == nullptr || (EVP_PKEY_CTX_set_signature_md(ctx.get(), pssDigest) > 0 &&
                                            EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), saltLength) > 0)) &&
                  op(ctx.get(), out, &length, in, static_cast<std::size_t>(inLength)) == 1;
  // Cleared after success and failure alike, so no error from this operation lingers for later
  // OpenSSL calls.
  ERR_clear_error();
  // A length above the caller's room counts as failure, never as a truncated result.
  return ok && length <= static_cast<std::size_t>(outSize) ? static_cast<int>(length) : 0;
}

}  // namespace qel::pki
