// The key id that ties the entries of a key store together: SHA-1 over the public key bits,
// that is the DER of the PKCS#1 RSAPublicKey of an RSA key and the encoded point of an EC
// key, which is also the content of the subjectPublicKey BIT STRING of the key's
// certificates and requests. All zero stands for "none".
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace qel::pki {

class KeyStoreKeyId {
 public:
  static constexpr std::size_t size = 20;

  KeyStoreKeyId() = default;
  // At most size bytes; the rest stays zero.
  KeyStoreKeyId(const std::uint8_t* bytes, std::size_t length);

  // None when the key has no public part OpenSSL can encode.
  static KeyStoreKeyId ofKey(const EVP_PKEY* key);
  // Over the subjectPublicKey of a certificate or request.
  static KeyStoreKeyId ofSubjectKey(const X509_PUBKEY* info);

  bool isNone() const;
  const std::array<std::uint8_t, size>& bytes() const { return bytes_; }
  // Lower-case hex pairs joined by ':' ("0a:1b:...").
  std::string text() const;

  bool operator==(const KeyStoreKeyId&) const = default;

 private:
  static KeyStoreKeyId digest(const unsigned char* data, std::size_t length);

  std::array<std::uint8_t, size> bytes_{};
};

}  // namespace qel::pki
