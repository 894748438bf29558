/*
 * Plays a token over real OpenSSL keys held in entries by certificate number, and serves other
 * data from a map keyed by (type, index). Each private-key call builds a fresh EVP_PKEY_CTX
 * through privateOp. RSA signing reuses PKCS#1 private encryption. EC signing makes a DER
 * signature and reshapes it with EcDsaSignConverter. Private operations are appended to ops_ under
 * mutex_, so privateOps can copy the log while other threads record. Every answer goes out through
 * put, which refuses a buffer that is too small.
 */
#include "support/FakeToken.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

#include "mivera/OpenSslPtr.h"
#include "pki/EcDsaSignConverter.h"
#include "pki/PaddingParams.h"

namespace qel::test {
namespace {

using CtxPtr = qel::mivera::EvpPkeyCtxPtr;

// Fails without touching *length when the buffer is null or too small, so a caller cannot learn
// the size it needs: a 300-byte certificate against *length 256 gives 0 and leaves 256.
int put(const std::string& bytes, std::uint8_t* buffer, int* length) {
  if (buffer == nullptr || length == nullptr || *length < static_cast<int>(bytes.size())) {
    return 0;
  }
  std::memcpy(buffer, bytes.data(), bytes.size());
  *length = static_cast<int>(bytes.size());
  return 1;
}

// The PKCS#1 RSAPublicKey of an RSA key, the SubjectPublicKeyInfo of another.
std::string publicKeyData(EVP_PKEY* key) {
  // A failed encoding gives a non-positive len and so an empty string.
  unsigned char* der = nullptr;
  const int len = EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA ? i2d_PublicKey(key, &der) : i2d_PUBKEY(key, &der);
  std::string out(len > 0 ? std::string(reinterpret_cast<char*>(der), static_cast<std::size_t>(len)) : "");
  OPENSSL_free(der);
  return out;
}

// One raw private-key operation (sign with padding, or decrypt with padding).
int privateOp(EVP_PKEY* key, bool sign, int padding, const std::uint8_t* in, int inLength, std::uint8_t* out,
              int* outLength) {
  // size starts as the caller's capacity, and EVP_PKEY_sign and EVP_PKEY_decrypt overwrite it with
  // the length they produced.
  CtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  std::size_t size = static_cast<std::size_t>(*outLength);
  // Padding 0 leaves the context's default padding, which SignHash relies on for EC keys.
  const bool ok = ctx && (sign ? EVP_PKEY_sign_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) > 0 &&
                  (padding == 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) > 0) &&
                  (sign ? EVP_PKEY_sign(ctx.get(), out, &size, in, static_cast<std::size_t>(inLength))
                        : EVP_PKEY_decrypt(ctx.get(), out, &size, in, static_cast<std::size_t>(inLength))) > 0;
  // Clears the thread's OpenSSL error queue whether or not the call succeeded, so a refused
  // operation leaves nothing behind for later error checks.
  ERR_clear_error();
  if (!ok) {
    // *outLength keeps the caller's capacity on failure.
    return 0;
  }
  *outLength = static_cast<int>(size);
  return 1;
}

}  // namespace

FakeToken::FakeToken() { typeName_ = "FakeToken"; }

// Returns a copy taken under the lock, so a test can read it while another thread records.
std::vector<FakeToken::PrivateOp> FakeToken::privateOps() const {
  std::lock_guard lock(mutex_);
  return ops_;
}

void FakeToken::record(const char* name, int certNr, int padding) {
  std::lock_guard lock(mutex_);
  ops_.push_back({name, certNr, padding});
}

// Null for an unknown number; the pointer stays valid while that map entry is not erased.
const FakeToken::Entry* FakeToken::find(int certNr) const {
  const auto it = entries.find(certNr);
  return it != entries.end() ? &it->second : nullptr;
}

int FakeToken::GetInfo(int type, int index, void* buffer, int* length) {
  const Entry* entry = find(index);
  // Only an exactly 4-byte int buffer is accepted, and *length is not rewritten.
  if (entry == nullptr || buffer == nullptr || length == nullptr || *length != 4) {
    return 0;
  }
  EVP_PKEY* key = entry->cert.key().get();
  int value = 0;
  if (type == 100) {
    value = EVP_PKEY_get_bits(key);
  } else if (type == 101) {
    // Without an override, an RSA key answers 1 and any other key answers 2, so an EC key with
    // reportedType 0 gives 2.
    value = entry->reportedType != 0 ? entry->reportedType : EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA ? 1 : 2;
  } else {
    return 0;
  }
  std::memcpy(buffer, &value, sizeof value);
  return 1;
}

int FakeToken::GetCert(int certNr, std::uint8_t* buffer, int* length) {
  const Entry* entry = find(certNr);
  return entry != nullptr ? put(entry->cert.der(), buffer, length) : 0;
}

// Records before any check, so calls refused for an unknown number or failPrivateOps still appear
// in the log with padding 0.
int FakeToken::RsaPrivateEncrypt(int certNr, const std::uint8_t* in, int inLength, std::uint8_t* out, int* outLength,
                                 int* /*err*/) {
  record("RsaPrivateEncrypt", certNr, 0);
  const Entry* entry = find(certNr);
  if (entry == nullptr || failPrivateOps || outLength == nullptr) {
    return 0;
  }
  return privateOp(entry->cert.key().get(), true, RSA_PKCS1_PADDING, in, inLength, out, outLength);
}

int FakeToken::RsaPrivateDecrypt(int certNr, const std::uint8_t* in, int inLength, const PaddingParams* params,
                                 std::uint8_t* out, int* outLength, int* /*err*/) {
  // Null params counts as PKCS#1; kinds other than pkcs1 and none are recorded and then refused.
  const int kind = params != nullptr ? params->GetPadding() : PaddingParams::pkcs1;
  record("RsaPrivateDecrypt", certNr, kind);
  const Entry* entry = find(certNr);
  if (entry == nullptr || failPrivateOps || outLength == nullptr ||
      (kind != PaddingParams::pkcs1 && kind != PaddingParams::none)) {
    return 0;
  }
  const int padding = kind == PaddingParams::none ? RSA_NO_PADDING : RSA_PKCS1_PADDING;
  return privateOp(entry->cert.key().get(), false, padding, in, inLength, out, outLength);
}

// An RSA key is delegated whole to RsaPrivateEncrypt, so the log shows RsaPrivateEncrypt rather
// than SignHash. An unknown number or a null signatureLength fails before anything is recorded.
int FakeToken::SignHash(int certNr, const std::uint8_t* hash, int hashLength, const PaddingParams* params,
                        std::uint8_t* signature, int* signatureLength, int* err) {
  const Entry* entry = find(certNr);
  if (entry == nullptr || signatureLength == nullptr) {
    return 0;
  }
  EVP_PKEY* key = entry->cert.key().get();
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) {
    return RsaPrivateEncrypt(certNr, hash, hashLength, signature, signatureLength, err);
  }
  record("SignHash", certNr, 0);
  if (failPrivateOps) {
    return 0;
  }
  std::uint8_t der[256];
  int derLength = sizeof der;
  if (privateOp(key, true, 0, hash, hashLength, der, &derLength) == 0) {
    return 0;
  }
  // Byte width of one signature component, rounded up from the key's bit size: 256 bits give 32,
  // 521 give 66.
  const int half = (EVP_PKEY_get_bits(key) + 7) / 8;
  EcDsaSignConverter converter(der, static_cast<unsigned>(derLength), true);
  unsigned length = 0;
  // The signature goes out as r | s unless params asks for DER.
  const bool wantDer = params != nullptr && params->IsDerSignature();
  // Passes the caller's capacity and the component width, and gets back the written length.
  if (converter.getSignature(wantDer, signature, &length, static_cast<unsigned>(*signatureLength), half) == 0) {
    return 0;
  }
  *signatureLength = static_cast<int>(length);
  return 1;
}

int FakeToken::GetData(int type, int index, std::uint8_t* buffer, int* length, int* /*err*/) {
  if (type == 2) {
    const Entry* entry = find(index);
    // Type 2 is answered from the entry: fixed publicKeyData when set, else the key's own
    // encoding.
    if (entry == nullptr || !entry->deliversPublicKey) {
      return 0;
    }
    const std::string bytes =
        !entry->publicKeyData.empty() ? entry->publicKeyData : publicKeyData(entry->cert.key().get());
    return put(bytes, buffer, length);
  }
  // Every other type comes only from data.
  const auto it = data.find({type, index});
  return it != data.end() ? put(it->second, buffer, length) : 0;
}

int FakeToken::UpdateData(int type, int index, const std::uint8_t* bytes, int length, int* /*err*/) {
  // updateLimit counts successful writes: with a limit of 2, the third call fails. Null bytes or a
  // negative length are refused without counting.
  if (bytes == nullptr || length < 0 || (updateLimit >= 0 && updates_ >= updateLimit)) {
    return 0;
  }
  ++updates_;
  // Rewriting an existing (type, index) replaces it and still counts toward the limit.
  data[{type, index}] = std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
  return 1;
}

}  // namespace qel::test
