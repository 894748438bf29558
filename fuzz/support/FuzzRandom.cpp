// Puts a RAND method in front of the process's one, an interface that OpenSSL 3 deprecates
// but still honours in RAND_bytes and RAND_priv_bytes; this file is built with the
// deprecated declarations.
#include "FuzzRandom.h"

#include <openssl/rand.h>

#include <cstring>
#include <optional>

namespace fuzz {
namespace {

// SplitMix64: small, fast and good enough for keys that guard nothing.
struct Sequence {
  std::uint64_t state;

  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
};

thread_local std::optional<Sequence> sequence;
const RAND_METHOD* previous = nullptr;

int bytes(unsigned char* out, int length) {
  if (!sequence) {
    return previous != nullptr && previous->bytes != nullptr ? previous->bytes(out, length) : 0;
  }
  for (int i = 0; i < length; i += 8) {
    const std::uint64_t word = sequence->next();
    std::memcpy(out + i, &word, static_cast<std::size_t>(length - i < 8 ? length - i : 8));
  }
  return 1;
}

int status() { return 1; }

}  // namespace

void installDeterministicRandom() {
  static const RAND_METHOD* installed = [] {
    previous = RAND_get_rand_method();
    static RAND_METHOD method = previous != nullptr ? *previous : RAND_METHOD{};
    method.bytes = bytes;
    method.pseudorand = bytes;
    method.status = status;
    RAND_set_rand_method(&method);
    return &method;
  }();
  (void)installed;
}

void resetRandom(std::uint64_t seed) { sequence = Sequence{seed}; }

void stopRandom() { sequence.reset(); }

RandomScope::RandomScope(std::uint64_t seed)
    : hadSequence_(sequence.has_value()), saved_(sequence ? sequence->state : 0) {
  resetRandom(seed);
}

RandomScope::~RandomScope() {
  if (hadSequence_) {
    sequence = Sequence{saved_};
  } else {
    sequence.reset();
  }
}

}  // namespace fuzz
