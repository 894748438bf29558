// An HMAC over one of the wrapper's hash algorithms (see DigestAlgorithm.h).
#pragma once

#include "mivera/BasicDigest.h"
#include "mivera/OpenSslPtr.h"

namespace qel::mivera {

class HMAC : public BasicDigest {
 public:
  // A null key of length 0 is the empty key. Exception "HMAC: invalid hash algorithm" for
  // an unknown number or SHA-0.
  HMAC(int algorithm, const void* key, std::size_t keyLen);
  HMAC(const HMAC&) = delete;
  HMAC& operator=(const HMAC&) = delete;
  ~HMAC() override;

  // "HMAC-" and the algorithm's name.
  std::string name() const override;
  int size() const override;
  // Restarts with the constructor's key.
  int init() override;
  using BasicDigest::update;
  int update(const void* data, std::size_t len) override;
  using BasicDigest::final;
  int final(unsigned char* out) override;

 private:
  OpenSslPtr<EVP_MAC_CTX> ctx_;
};

// An HMAC whose algorithm is fixed at compile time; Flag as for DigestT.
template <int Algorithm, int Flag>
class HMAC_T : public HMAC {
 public:
  HMAC_T(const void* key, std::size_t keyLen) : HMAC(Algorithm, key, keyLen) {}
  HMAC_T(const void* key, std::size_t keyLen, const void* data, std::size_t len) : HMAC(Algorithm, key, keyLen) {
    update(data, len);
  }
  HMAC_T(const void* key, std::size_t keyLen, const char* text) : HMAC(Algorithm, key, keyLen) { update(text); }
};

}  // namespace qel::mivera
