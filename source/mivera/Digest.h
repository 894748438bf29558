// A message digest over one of the wrapper's hash algorithms (see DigestAlgorithm.h).
#pragma once

#include "mivera/BasicDigest.h"
#include "mivera/OpenSslPtr.h"

namespace qel::mivera {

class Digest : public BasicDigest {
 public:
  // Exception "Digest: invalid hash algorithm" for an unknown number or SHA-0.
  explicit Digest(int algorithm);
  // Constructs, then feeds data.
  Digest(int algorithm, const std::string& data);
  // Takes over the other object's algorithm and state.
  Digest& operator=(const Digest& other);
  ~Digest() override;

  std::string name() const override;
  int size() const override;
  int init() override;
  using BasicDigest::update;
  int update(const void* data, std::size_t len) override;
  using BasicDigest::final;
  int final(unsigned char* out) override;

 private:
  EvpMdCtxPtr ctx_;
};

// A Digest whose algorithm is fixed at compile time. Flag has no effect; it is 1 for MD4
// and MD5 by the wrapper's convention.
template <int Algorithm, int Flag>
class DigestT : public Digest {
 public:
  DigestT() : Digest(Algorithm) {}
  explicit DigestT(const char* text) : Digest(Algorithm) { update(text); }
  DigestT(const void* data, std::size_t len) : Digest(Algorithm) { update(data, len); }
  explicit DigestT(const std::string& data)
    requires(Algorithm == 3)
      : Digest(Algorithm, data) {}
};

}  // namespace qel::mivera
