// What digests and HMACs have in common, so that callers can feed and finish either.
//
// Use: construct (ready at once), update any number of times, final once; init restarts.
// Every OpenSSL failure raises CryptoError with the operation's name ("Digest::update").
#pragma once

#include <cstddef>
#include <string>

namespace qel::mivera {

class BasicDigest {
 public:
  explicit BasicDigest(int algorithm) : algorithm_(algorithm) {}
  virtual ~BasicDigest() = default;

  virtual std::string name() const = 0;
  // Bytes of the result.
  virtual int size() const = 0;
  virtual int init() = 0;
  virtual int update(const void* data, std::size_t len) = 0;
  // Writes size() bytes to out.
  virtual int final(unsigned char* out) = 0;

  BasicDigest& update(const std::string& data);
  // The text's bytes up to its NUL.
  BasicDigest& update(const char* text);
  // The raw result bytes.
  std::string final();
  std::string finalHex();
  std::string finalHexUpper();

  int algorithm() const { return algorithm_; }

 protected:
  BasicDigest(const BasicDigest&) = default;
  BasicDigest& operator=(const BasicDigest&) = default;

  int algorithm_;
};

}  // namespace qel::mivera
