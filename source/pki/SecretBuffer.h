// A byte buffer that holds a secret (a private key, a PIN) in the clear while it lives, and
// is wiped when it goes; wipe for secrets held in strings and vectors.
#pragma once

#include <openssl/crypto.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qel::pki {

class SecretBuffer {
 public:
  explicit SecretBuffer(int size) : bytes_(static_cast<std::size_t>(size)) {}
  // Takes the secret over from bytes.
  explicit SecretBuffer(std::vector<std::uint8_t>&& bytes) : bytes_(std::move(bytes)) {}
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  ~SecretBuffer() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  int size() const { return static_cast<int>(bytes_.size()); }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Overwrites the secret and empties it.
inline void wipe(std::string& secret) {
  OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

inline void wipe(std::vector<std::uint8_t>& secret) {
  OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

}  // namespace qel::pki
