/*
 * Computes and holds the 20-byte key id. ofKey encodes an EVP_PKEY's public part with
 * i2d_PublicKey, and ofSubjectKey takes the public key bits out of an X509_PUBKEY. Both hash those
 * bytes with SHA-1 in digest, so a key, its certificate and its request give equal ids. Every
 * failure yields the all-zero id that isNone recognises.
 */
#include "pki/interfaces/KeyStoreKeyId.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>

#include "pal/Text.h"
#include "x509/OpenSslSupport.h"

namespace qel::pki {

KeyStoreKeyId::KeyStoreKeyId(const std::uint8_t* bytes, std::size_t length) {
  std::copy_n(bytes, std::min(length, size), bytes_.begin());
}

KeyStoreKeyId KeyStoreKeyId::ofKey(const EVP_PKEY* key) {
  const std::string der = x509::toDer<EVP_PKEY>(key, i2d_PublicKey);
  ERR_clear_error();
  // An empty encoding means the key could not be encoded. It gives none rather than the hash of
  // zero bytes.
  return der.empty() ? KeyStoreKeyId() : digest(reinterpret_cast<const std::uint8_t*>(der.data()), der.size());
}

KeyStoreKeyId KeyStoreKeyId::ofSubjectKey(const X509_PUBKEY* info) {
  const unsigned char* bits = nullptr;
  int length = 0;
  // X509_PUBKEY_get0_param points bits into info without copying, so the digest below reads info's
  // own storage.
  if (info == nullptr || X509_PUBKEY_get0_param(nullptr, &bits, &length, nullptr, info) != 1 || length <= 0) {
    ERR_clear_error();
    return {};
  }
  return digest(bits, static_cast<std::size_t>(length));
}

KeyStoreKeyId KeyStoreKeyId::digest(const unsigned char* data, std::size_t length) {
  KeyStoreKeyId id;
  unsigned int written = 0;
  // The written-length check keeps a digest of any other size from passing as an id. On failure a
  // fresh, zero id is returned, because bytes_ may already be partly written.
  if (EVP_Digest(data, length, id.bytes_.data(), &written, EVP_sha1(), nullptr) != 1 || written != size) {
    ERR_clear_error();
    return {};
  }
  return id;
}

bool KeyStoreKeyId::isNone() const {
  return std::all_of(bytes_.begin(), bytes_.end(), [](std::uint8_t b) { return b == 0; });
}

std::string KeyStoreKeyId::text() const { return bytesToHex(bytes_.data(), bytes_.size(), ':'); }

}  // namespace qel::pki
