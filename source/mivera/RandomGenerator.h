// The process's random generator: every random byte that OpenSSL hands out (RAND_bytes,
// key generation, TLS) comes from here.
//
// A CTR-DRBG (AES-256, derivation function, reseeded after 1024 requests) whose entropy and
// nonce come from an EntropyPool through the seed source, with additional input from a
// second pool (often the same one) on every request. Output is produced in chunks of at
// most 4096 bytes. Prediction resistance (fresh entropy before output) is requested on
// every call when configured, else whenever the last complete entropy draw is five minutes
// old. The generator installs itself as OpenSSL's RAND method while it has a DRBG.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "mivera/OpenSslPtr.h"
#include "mivera/SeedSource.h"

namespace qel::mivera {

class EntropyPool;

class RandomGenerator : private SeedSupplier {
 public:
  // Watches what the generator draws and produces; called with the generator's lock held.
  class Observer {
   public:
    virtual ~Observer() = default;
    virtual void entropyDrawn(const std::uint8_t* buf, std::size_t len, bool complete) = 0;
    virtual void additionalInputDrawn(const std::uint8_t* buf, std::size_t len, bool complete) = 0;
    virtual void outputProduced(const std::uint8_t* out, std::size_t len, bool ok) = 0;
  };

  // Milliseconds of a monotonic clock.
  using Clock = std::int64_t (*)();

  static constexpr std::size_t maxChunk = 4096;
  static constexpr std::int64_t predictionResistanceIntervalMs = 300000;
  static constexpr unsigned int reseedInterval = 1024;
  static constexpr std::size_t personalisationLength = 32;

  static RandomGenerator& instance();

  RandomGenerator(const RandomGenerator&) = delete;
  RandomGenerator& operator=(const RandomGenerator&) = delete;

  // Replaces the pools (the same pool may serve both, and the pools held so far may be
  // passed again) and instantiates the DRBG afresh; creates the DRBG and installs the RAND
  // method first when the generator has none. True; CryptoError when OpenSSL refuses the
  // DRBG.
  bool setEntropySources(std::shared_ptr<EntropyPool> entropy, std::shared_ptr<EntropyPool> additional,
                         bool alwaysPredictionResistance);
  // Instantiates the DRBG unless it is; false without a DRBG, without an entropy pool, or
  // when the pool cannot deliver.
  bool instantiate();
  // Fills len bytes; 1 on success, 0 on failure (the next call instantiates afresh).
  int generate(std::uint8_t* out, std::size_t len);
  void uninstantiate();
  // Frees the DRBG, gives OpenSSL its own RAND method back and drops pools and observer.
  void release();
  void setObserver(std::unique_ptr<Observer> observer);
  // The clock that times prediction resistance (tests set their own).
  void setClock(Clock clock);

  // The bytes entry of the installed RAND method.
  static int randBytes(unsigned char* out, int len);

 private:
  RandomGenerator();
  ~RandomGenerator() override;

  // Reads len bytes of entropy (or a nonce) from the entropy pool; 0 unless all came.
  std::size_t fetchEntropy(unsigned char* buf, std::size_t len) override;
  std::size_t fetchAdditionalInput(unsigned char* buf, std::size_t len);

  void attach();
  bool instantiateLocked();
  void uninstantiateLocked();
  int generateLocked(std::uint8_t* out, std::size_t len, bool predictionResistance);
  void buildPersonalisation();

  std::mutex mutex_;
  std::unique_ptr<SeedSource> seedSource_;
  OpenSslPtr<EVP_RAND_CTX> drbg_;
  bool randMethodInstalled_ = false;
  std::vector<std::uint8_t> personalisation_;
  bool alwaysPredictionResistance_ = false;
  bool instantiated_ = false;
  Clock clock_;
  std::int64_t entropyTime_ = 0;
  std::shared_ptr<EntropyPool> entropyPool_;
  std::shared_ptr<EntropyPool> additionalPool_;
  std::unique_ptr<Observer> observer_;
};

}  // namespace qel::mivera
