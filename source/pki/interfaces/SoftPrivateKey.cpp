/*
 * Runs a software token's private-key operations on one EVP_PKEY. Each public method checks the
 * caller's buffer, picks RSA or EC handling and ends in run, which builds a fresh EVP_PKEY_CTX,
 * sets padding and PSS parameters, and clears OpenSSL's error queue. finish then turns the written
 * length into the 1-or-0 result and *outLength. Failures set *err to errBufferTooSmall,
 * errBadParameter or errKeyOperation, and *outLength changes only on success.
 */
#include "pki/interfaces/SoftPrivateKey.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "pki/CallerBuffer.h"
#include "pki/EcDsaSignConverter.h"
#include "pki/PaddingParams.h"
#include "pki/PkiErrors.h"
#include "pki/SecretBuffer.h"

namespace qel::pki {
namespace {

constexpr int maxOutput = 2000;       // results from this length on are refused
constexpr int maxPssKeyBytes = 1024;  // the PSS work buffer of the tokens

// The result of an operation that wrote n bytes: 1, or 0 with *err 21.
int finish(int n, int* outLength, int* err) {
  // e.g. a 256-byte RSA-2048 result passes and becomes *outLength; 0, a negative length, or 2000
  // bytes and more (a 16384-bit modulus gives 2048) all fail.
  if (n <= 0 || n >= maxOutput) {
    *err = errKeyOperation;
    return 0;
  }
  *outLength = n;
  return 1;
}

}  // namespace

bool SoftPrivateKey::isRsa() const { return key_ && EVP_PKEY_get_base_id(key_.get()) == EVP_PKEY_RSA; }

bool SoftPrivateKey::isEc() const { return key_ && EVP_PKEY_get_base_id(key_.get()) == EVP_PKEY_EC; }

int SoftPrivateKey::RsaPrivateEncrypt(const std::uint8_t* in, int inLength, std::uint8_t* out, int* outLength,
                                      int* err) const {
  int ignored = 0;
  err = errOrIgnored(err, ignored);
  // size is the modulus length in bytes, e.g. 256 for RSA-2048. For a non-RSA key it is 0, so the
  // room test passes, run is skipped and finish reports errKeyOperation.
  const int size = isRsa() ? EVP_PKEY_get_size(key_.get()) : 0;
  if (out == nullptr || outLength == nullptr || *outLength < size) {
    *err = errBufferTooSmall;
    return 0;
  }
  // No digest is set, so the input is padded and signed exactly as given.
  const int n =
      isRsa() ? run(EVP_PKEY_sign_init, EVP_PKEY_sign, RSA_PKCS1_PADDING, nullptr, in, inLength, out, size) : 0;
  return finish(n, outLength, err);
}

int SoftPrivateKey::RsaPrivateDecrypt(const std::uint8_t* in, int inLength, const PaddingParams* params,
                                      std::uint8_t* out, int* outLength, int* err) const {
  int ignored = 0;
  err = errOrIgnored(err, ignored);
  const int padding =
      params != nullptr && params->GetPadding() == PaddingParams::none ? RSA_NO_PADDING : RSA_PKCS1_PADDING;
  // The plaintext goes to a buffer of the modulus size first, so the caller's room is checked
  // against the real plaintext length, e.g. 32 bytes of a session key under RSA-2048.
  SecretBuffer plain(isRsa() ? EVP_PKEY_get_size(key_.get()) : 0);
  const int n = plain.size() > 0 ? run(EVP_PKEY_decrypt_init, EVP_PKEY_decrypt, padding, nullptr, in, inLength,
                                       plain.data(), plain.size())
                                 : 0;
  if (n <= 0) {
    *err = errKeyOperation;
    return 0;
  }
  if (out == nullptr || outLength == nullptr || *outLength < n) {
    *err = errBufferTooSmall;
    return 0;
  }
  std::memcpy(out, plain.data(), static_cast<std::size_t>(n));
  *outLength = n;
  return 1;
}

int SoftPrivateKey::SignHash(const std::uint8_t* hash, int hashLength, const PaddingParams* params,
                             std::uint8_t* signature, int* signatureLength, int* err) const {
  int ignored = 0;
  err = errOrIgnored(err, ignored);
  if (signature == nullptr || signatureLength == nullptr) {
    *err = errBufferTooSmall;
    return 0;
  }
  const int room = *signatureLength;
  int n = 0;
  if (isRsa()) {
    n = signRsa(hash, hashLength, params, signature, room, err);
  } else if (isEc()) {
    n = signEc(hash, hashLength, params, signature, room, err);
  }
  // A value below 0 means the helper has already set *err. A 0 from a failed operation, or from a
  // key that is neither RSA nor EC, becomes errKeyOperation in finish.
  if (n < 0) {
    return 0;  // *err set
  }
  return finish(n, signatureLength, err);
}

int SoftPrivateKey::signRsa(const std::uint8_t* hash, int hashLength, const PaddingParams* params,
                            std::uint8_t* signature, int room, int* err) const {
  const int size = EVP_PKEY_get_size(key_.get());
  if (room < size) {
    *err = errBufferTooSmall;
    return -1;
  }
  if (params == nullptr || !params->IsPss()) {
    return run(EVP_PKEY_sign_init, EVP_PKEY_sign, RSA_PKCS1_PADDING, nullptr, hash, hashLength, signature, size);
  }
  // PSS needs a digest and a hash of exactly its size, e.g. 32 bytes for SHA-256.
  if (params->GetDigest() == nullptr || hashLength != EVP_MD_get_size(params->GetDigest())) {
    *err = errBadParameter;
    return -1;
  }
  // A modulus over 1024 bytes gives 0, which SignHash turns into errKeyOperation.
  return size <= maxPssKeyBytes
             ? run(EVP_PKEY_sign_init, EVP_PKEY_sign, RSA_PKCS1_PSS_PADDING, params, hash, hashLength, signature, size)
             : 0;
}

int SoftPrivateKey::signEc(const std::uint8_t* hash, int hashLength, const PaddingParams* params,
                           std::uint8_t* signature, int room, int* err) const {
  // EVP_PKEY_get_size gives the largest DER signature, so the signature is first made in DER and
  // converted afterwards.
  std::vector<std::uint8_t> der(static_cast<std::size_t>(EVP_PKEY_get_size(key_.get())));
  const int derLength =
      run(EVP_PKEY_sign_init, EVP_PKEY_sign, 0, nullptr, hash, hashLength, der.data(), static_cast<int>(der.size()));
  if (derLength <= 0) {
    return 0;
  }
  const bool wantDer = params != nullptr && params->IsDerSignature();
  // The byte length of each raw half, e.g. 32 for P-256 and (521 + 7) / 8 = 66 for P-521, so r | s
  // takes 64 or 132 bytes.
  const int half = (EVP_PKEY_get_bits(key_.get()) + 7) / 8;
  if (room < (wantDer ? derLength : 2 * half)) {
    *err = errBufferTooSmall;
    return -1;
  }
  unsigned length = 0;
  EcDsaSignConverter converter(der.data(), static_cast<unsigned>(derLength), true);
  return converter.getSignature(wantDer, signature, &length, static_cast<unsigned>(room), half) == 1
             ? static_cast<int>(length)
             : 0;
}

// A fresh context is made for each call. A padding of 0 and a null pss skip those settings, and
// the chain stops at the first OpenSSL step that fails.
int SoftPrivateKey::run(OpInit init, Op op, int padding, const PaddingParams* pss, const std::uint8_t* in, int inLength,
                        std::uint8_t* out, int outSize) const {
  if (in == nullptr || inLength < 0 || out == nullptr || outSize <= 0) {
    return 0;
  }
  const mivera::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
  std::size_t length = static_cast<std::size_t>(outSize);
  const bool ok = ctx && init(ctx.get()) == 1 &&
                  (padding == 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) > 0) &&
                  (pss == nullptr || (EVP_PKEY_CTX_set_signature_md(ctx.get(), pss->GetDigest()) > 0 &&
                                      EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), pss->GetSaltLength()) > 0)) &&
                  op(ctx.get(), out, &length, in, static_cast<std::size_t>(inLength)) == 1;
  // The queue is cleared on success too, so no error entry outlives the call.
  ERR_clear_error();
  // A reported length beyond outSize counts as a failure.
  return ok && length <= static_cast<std::size_t>(outSize) ? static_cast<int>(length) : 0;
}

}  // namespace qel::pki
