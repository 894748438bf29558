// The seed source under the random generator's DRBG.
//
// OpenSSL 3 DRBGs draw their entropy and nonce from a parent DRBG or seed source. This is
// such a parent: a small provider inside this process ("qel-seed") whose one algorithm,
// "QEL-SEED", hands out the bytes of a SeedSupplier, so that the generator decides where
// every seed byte comes from.
#pragma once

#include <cstddef>

#include "mivera/OpenSslPtr.h"

namespace qel::mivera {

class SeedSupplier {
 public:
  virtual ~SeedSupplier() = default;

  // Fills buf with len bytes of fresh entropy; the number of bytes delivered.
  virtual std::size_t fetchEntropy(unsigned char* buf, std::size_t len) = 0;
};

class SeedSource {
 public:
  // Bytes asked of the supplier for a request of entropyBits bits: the bits plus 15 bytes
  // of margin, at least minLen, rounded up to whole 16-byte blocks and cut to maxLen.
  static std::size_t requestLength(int entropyBits, std::size_t minLen, std::size_t maxLen);

  // The supplier must outlive the source. Raises CryptoError when OpenSSL refuses.
  explicit SeedSource(SeedSupplier& supplier);
  SeedSource(const SeedSource&) = delete;
  SeedSource& operator=(const SeedSource&) = delete;
  ~SeedSource();

  // The context to hand to EVP_RAND_CTX_new as parent.
  EVP_RAND_CTX* context() const { return context_.get(); }

 private:
  // In this order, so that the context goes before its provider.
  OpenSslPtr<OSSL_PROVIDER> provider_;
  OpenSslPtr<EVP_RAND_CTX> context_;
};

}  // namespace qel::mivera
