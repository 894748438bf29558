// Installs the generator as OpenSSL's RAND method, an interface that OpenSSL 3 deprecates
// but still honours in RAND_bytes and RAND_priv_bytes; this file is built with the
// deprecated declarations.
#include "mivera/RandomGenerator.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>

#include "mivera/EntropyPool.h"
#include "mivera/Exception.h"

namespace qel::mivera {
namespace {

// Its bytes, without the terminating null, open the personalisation; the rest comes from the
// entropy pool.
constexpr char personalisationText[] = "Brisvane";
// Size of the throwaway request that ends every generate.
constexpr std::size_t discardLength = 16;

// Default clock: steady_clock, so changes of the wall clock do not move the prediction-resistance
// timer.
std::int64_t monotonicMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// OpenSSL's own method with every output entry pointing at the generator.
const RAND_METHOD* randMethod() {
  // Built once, thread-safely, as a copy of OpenSSL's default method, so that every entry other
  // than bytes and pseudorand stays OpenSSL's own.
  static const RAND_METHOD method = [] {
    RAND_METHOD m = *RAND_OpenSSL();
    m.bytes = &RandomGenerator::randBytes;
    m.pseudorand = &RandomGenerator::randBytes;
    return m;
  }();
  return &method;
}

}  // namespace

// Created on first use and destroyed at process exit, after the constructor has initialised
// OpenSSL.
RandomGenerator& RandomGenerator::instance() {
  static RandomGenerator generator;
  return generator;
}

RandomGenerator::RandomGenerator() : clock_(monotonicMs) {
  // OpenSSL registers its exit handler on its first initialisation; doing that before this
  // object is complete makes the handler run after this object's destructor, which still
  // frees OpenSSL objects.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
}

RandomGenerator::~RandomGenerator() { release(); }

// attach runs first and may throw; the pools and flags stay as they were in that case.
bool RandomGenerator::setEntropySources(std::shared_ptr<EntropyPool> entropy,
                                        std::shared_ptr<EntropyPool> additional,
                                        bool alwaysPredictionResistance) {
  std::lock_guard lock(mutex_);
  attach();
  // Clears instantiated_, so that instantiateLocked below really draws from the new pools.
  uninstantiateLocked();
  entropyPool_ = std::move(entropy);
  additionalPool_ = std::move(additional);
  alwaysPredictionResistance_ = alwaysPredictionResistance;
  if (!instantiateLocked()) {
    // The next generate tries again; its failure is what callers see.
    ERR_clear_error();
  }
  return true;
}

bool RandomGenerator::instantiate() {
  std::lock_guard lock(mutex_);
  return instantiateLocked();
}

int RandomGenerator::generate(std::uint8_t* out, std::size_t len) {
  std::lock_guard lock(mutex_);
  // For example entropyTime_ 100000 and a clock at 400000 give 300000, which is not below the
  // interval, so fresh entropy is requested.
  const bool predictionResistance =
      alwaysPredictionResistance_ || clock_() - entropyTime_ >= predictionResistanceIntervalMs;
  int result = 0;
  // A null out is refused unless len is 0; instantiateLocked also re-instantiates after an earlier
  // failure.
  if ((out != nullptr || len == 0) && instantiateLocked()) {
    result = generateLocked(out, len, predictionResistance);
  }
  // Any failure drops the DRBG state, so the next call starts from fresh entropy.
  if (result == 0) {
    uninstantiateLocked();
  }
  if (observer_) {
    observer_->outputProduced(out, len, result != 0);
  }
  return result;
}

void RandomGenerator::uninstantiate() {
  std::lock_guard lock(mutex_);
  uninstantiateLocked();
}

void RandomGenerator::release() {
  std::lock_guard lock(mutex_);
  uninstantiateLocked();
  if (randMethodInstalled_) {
    // Gives OpenSSL back its default method.
    RAND_set_rand_method(RAND_OpenSSL());
    randMethodInstalled_ = false;
  }
  // The DRBG goes before the seed source whose context is its parent.
  drbg_.reset();
  seedSource_.reset();
  additionalPool_.reset();
  entropyPool_.reset();
  observer_.reset();
}

void RandomGenerator::setObserver(std::unique_ptr<Observer> observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

void RandomGenerator::setClock(Clock clock) {
  std::lock_guard lock(mutex_);
  // Null restores the default clock.
  clock_ = clock != nullptr ? clock : monotonicMs;
}

// Static, because the RAND method has no object to call; it reaches the generator through
// instance().
int RandomGenerator::randBytes(unsigned char* out, int len) {
  if (len < 0) {
    return 0;
  }
  return instance().generate(out, static_cast<std::size_t>(len));
}

// Runs inside EVP_RAND calls made with mutex_ held. Only a complete draw moves entropyTime_, so a
// short read leaves prediction resistance due.
std::size_t RandomGenerator::fetchEntropy(unsigned char* buf, std::size_t len) {
  const std::size_t got = entropyPool_ ? entropyPool_->read(buf, len) : 0;
  if (observer_) {
    observer_->entropyDrawn(buf, len, got == len);
  }
  if (got != len) {
    return 0;
  }
  entropyTime_ = clock_();
  return len;
}

std::size_t RandomGenerator::fetchAdditionalInput(unsigned char* buf, std::size_t len) {
  const std::size_t got = additionalPool_ ? additionalPool_->read(buf, len) : 0;
  if (observer_) {
    observer_->additionalInputDrawn(buf, len, got == len);
  }
  // A short read is used as it is, down to no additional input at all.
  return got;
}

// Everything is built in locals and committed only at the end, so a throw leaves the members
// untouched.
void RandomGenerator::attach() {
  if (drbg_) {
    return;
  }
  // The cast reaches the private base; the seed source calls fetchEntropy back through it.
  auto seedSource = std::make_unique<SeedSource>(static_cast<SeedSupplier&>(*this));
  const OpenSslPtr<EVP_RAND> rand(EVP_RAND_fetch(nullptr, "CTR-DRBG", nullptr));
  if (!rand) {
    throw CryptoError("RandomGenerator: EVP_RAND_fetch");
  }
  // With the seed source's context as parent, entropy and nonce come from the pools; a null result
  // is caught below.
  OpenSslPtr<EVP_RAND_CTX> drbg(EVP_RAND_CTX_new(rand.get(), seedSource->context()));
  // A non-const array, as the utf8 constructor takes char*; the length 0 lets OpenSSL measure the
  // string.
  char cipher[] = "AES-256-CTR";
  int useDerivationFunction = 1;
  unsigned int reseedRequests = reseedInterval;
  // Reseeding by time is the generator's own business (prediction resistance).
  std::time_t reseedTimeInterval = 0;
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_CIPHER, cipher, 0),
      OSSL_PARAM_construct_int(OSSL_DRBG_PARAM_USE_DF, &useDerivationFunction),
      OSSL_PARAM_construct_uint(OSSL_DRBG_PARAM_RESEED_REQUESTS, &reseedRequests),
      OSSL_PARAM_construct_time_t(OSSL_DRBG_PARAM_RESEED_TIME_INTERVAL, &reseedTimeInterval),
      OSSL_PARAM_construct_end(),
  };
  if (!drbg || EVP_RAND_CTX_set_params(drbg.get(), params) == 0) {
    throw CryptoError("RandomGenerator: EVP_RAND_CTX_new");
  }
  // Installed once; release restores OpenSSL's method and clears the flag.
  if (!randMethodInstalled_) {
    if (RAND_set_rand_method(randMethod()) == 0) {
      throw CryptoError("RandomGenerator: RAND_set_rand_method");
    }
    randMethodInstalled_ = true;
  }
  seedSource_ = std::move(seedSource);
  drbg_ = std::move(drbg);
}

bool RandomGenerator::instantiateLocked() {
  if (instantiated_) {
    return true;
  }
  if (!drbg_ || !entropyPool_) {
    return false;
  }
  // Built once and reused for every later instantiation.
  if (personalisation_.empty()) {
    buildPersonalisation();
  }
  // Strength 0 takes the DRBG's default; no prediction resistance at instantiation.
  if (EVP_RAND_instantiate(drbg_.get(), 0, 0, personalisation_.data(), personalisation_.size(), nullptr) == 0) {
    // Resets the DRBG after a failed attempt, so the next one starts uninstantiated.
    EVP_RAND_uninstantiate(drbg_.get());
    return false;
  }
  instantiated_ = true;
  return true;
}

void RandomGenerator::uninstantiateLocked() {
  if (drbg_) {
    EVP_RAND_uninstantiate(drbg_.get());
  }
  instantiated_ = false;
}

int RandomGenerator::generateLocked(std::uint8_t* out, std::size_t len, bool predictionResistance) {
  // One byte per eight bits of strength: a 256-bit DRBG asks for 32 bytes of additional input.
  std::vector<std::uint8_t> additional(EVP_RAND_get_strength(drbg_.get()) / 8);
  std::size_t wanted = additional.size();
  for (;;) {
    // For example len 10000 gives chunks of 4096, 4096 and 1808; len 0 gives one empty request.
    const std::size_t chunk = std::min(len, maxChunk);
    const std::size_t got = fetchAdditionalInput(additional.data(), wanted);
    const int ok = EVP_RAND_generate(drbg_.get(), out, chunk, 0, predictionResistance ? 1 : 0,
                                     additional.data(), got);
    // Only the bytes read are cleansed, since only those were written.
    OPENSSL_cleanse(additional.data(), got);
    if (ok == 0) {
      return 0;
    }
    // The last chunk; the discard request's result becomes the result of the whole call.
    if (chunk == len) {
      // A last request whose bytes are thrown away, as the generator's FIPS DRBG origins
      // had it: the state a caller's bytes came from is never the next caller's start.
      unsigned char discard[discardLength];
      const int result = EVP_RAND_generate(drbg_.get(), discard, sizeof discard, 0, 0, nullptr, 0);
      OPENSSL_cleanse(discard, sizeof discard);
      return result;
    }
    out += chunk;
    len -= chunk;
    // Once the pool delivers short, later chunks ask for no more than it gave: 20 of 32 bytes
    // means 20 next time.
    wanted = got;
  }
}

void RandomGenerator::buildPersonalisation() {
  // Zero-filled first, so a short read leaves zeros in the tail.
  personalisation_.assign(personalisationLength, 0);
  // The terminating null is left out.
  constexpr std::size_t textLength = sizeof personalisationText - 1;
  std::memcpy(personalisation_.data(), personalisationText, textLength);
  // A short read still leaves a usable personalisation.
  entropyPool_->read(personalisation_.data() + textLength, personalisationLength - textLength);
}

}  // namespace qel::mivera
