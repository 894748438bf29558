// Random bytes that repeat: a fuzz input must make the code under test take the same path
// every time it runs, and an input recorded from a live conversation must meet the same
// keys, nonces and TLS randoms when it is replayed. A TLS peer's next flight depends on
// every random byte of the last one.
//
// installDeterministicRandom() (once, after OpenSSL was started) puts a RAND method in front
// of the process's generator. A thread that called resetRandom(seed) draws every random byte
// from a fixed sequence of that seed until it calls stopRandom(); every other thread draws
// from the process's generator as before. So a seed generator can run a deterministic server
// on one thread and a client with real randomness on another.
#pragma once

#include <cstdint>

namespace fuzz {

void installDeterministicRandom();
void resetRandom(std::uint64_t seed);
void stopRandom();

// The sequence of seed for the scope; then the thread draws as before it.
class RandomScope {
 public:
  explicit RandomScope(std::uint64_t seed);
  ~RandomScope();
  RandomScope(const RandomScope&) = delete;
  RandomScope& operator=(const RandomScope&) = delete;

 private:
  bool hadSequence_;
  std::uint64_t saved_;
};

}  // namespace fuzz
