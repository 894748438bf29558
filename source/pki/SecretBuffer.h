// A byte buffer for secrets in the clear (a PIN, a private key's DER): wiped when it goes.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <vector>

class SecretBuffer {
 public:
  explicit SecretBuffer(int size) : bytes_(size > 0 ? static_cast<std::size_t>(size) : 0) {}
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  ~SecretBuffer() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  int size() const { return static_cast<int>(bytes_.size()); }

 private:
  std::vector<std::uint8_t> bytes_;
};
