// Mutations of valid inputs for bounded fuzz loops under the sanitizers: a seeded source
// of variants of a byte string (flipped, overwritten with length and tag octets that
// parsers trip over, inserted, deleted, duplicated, cut), and exactly-sized heap copies so
// that reading one byte past the input is a sanitizer error.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace qel::test {

class ByteMutator {
 public:
  explicit ByteMutator(std::uint32_t seed) : rng_(seed) {}

  // One to four mutations of input.
  std::vector<std::uint8_t> mutate(const std::vector<std::uint8_t>& input);
  // Up to maxLength random bytes, skewed towards identifier and length octets.
  std::vector<std::uint8_t> randomBytes(std::size_t maxLength);
  std::mt19937& rng() { return rng_; }

 private:
  std::uint8_t interestingByte();
  std::mt19937 rng_;
};

// A heap block of exactly the input's size (one byte for an empty input).
class ExactCopy {
 public:
  explicit ExactCopy(const std::vector<std::uint8_t>& input);
  const std::uint8_t* data() const { return bytes_.get(); }
  std::uint8_t* data() { return bytes_.get(); }
  std::size_t size() const { return size_; }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t size_;
};

}  // namespace qel::test
