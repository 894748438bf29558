/*
 * Produces fuzz variants from one seeded Mersenne Twister. mutate edits a copy of its input and
 * randomBytes fills a fresh buffer, and both draw byte values from interestingByte, so the same
 * seed and the same order of calls give the same outputs.
 */
#include "support/ByteMutator.h"

#include <algorithm>
#include <iterator>

namespace qel::test {

std::uint8_t ByteMutator::interestingByte() {
  static constexpr std::uint8_t values[] = {0x00, 0x01, 0x02, 0x04, 0x1F, 0x30, 0x3F, 0x7F, 0x80,
                                            0x81, 0x82, 0x84, 0x85, 0xA0, 0xA1, 0xBF, 0xFF};
  // Half the time an entry of the fixed table, otherwise any of the 256 byte values; the parity
  // draw and the value draw are separate calls of rng_.
  return rng_() % 2 == 0 ? values[rng_() % std::size(values)] : static_cast<std::uint8_t>(rng_());
}

std::vector<std::uint8_t> ByteMutator::mutate(const std::vector<std::uint8_t>& input) {
  std::vector<std::uint8_t> out = input;
  for (int n = 1 + static_cast<int>(rng_() % 4); n > 0; --n) {
    // An empty vector gets position 0, so an insertion still lands at its end while the edits that
    // need an existing byte are skipped.
    const std::size_t at = out.empty() ? 0 : rng_() % out.size();
    switch (rng_() % 6) {
      case 0:
        if (!out.empty()) {
          out[at] ^= static_cast<std::uint8_t>(1u << (rng_() % 8));
        }
        break;
      case 1:
        if (!out.empty()) {
          out[at] = interestingByte();
        }
        break;
      case 2:
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), interestingByte());
        break;
      case 3:
        if (!out.empty()) {
          out.erase(out.begin() + static_cast<std::ptrdiff_t>(at));
        }
        break;
      case 4: {
        // Copies 1 to 16 bytes from at without running past the end, then inserts them anywhere up
        // to and including the end; with size 5 and at 3, only 1 or 2 bytes can be taken.
        const std::size_t length = out.empty() ? 0 : 1 + rng_() % std::min<std::size_t>(16, out.size() - at);
        const std::vector<std::uint8_t> piece(out.begin() + static_cast<std::ptrdiff_t>(at),
                                              out.begin() + static_cast<std::ptrdiff_t>(at + length));
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(rng_() % (out.size() + 1)), piece.begin(), piece.end());
        break;
      }
      default:
        // Cuts to a random length from 0 to the current size, so this edit alone can empty the
        // vector.
        out.resize(rng_() % (out.size() + 1));
        break;
    }
  }
  return out;
}

std::vector<std::uint8_t> ByteMutator::randomBytes(std::size_t maxLength) {
  std::vector<std::uint8_t> out(rng_() % (maxLength + 1));
  for (auto& b : out) {
    b = interestingByte();
  }
  return out;
}

// An empty input still gets a one-byte block, while size() stays 0.
ExactCopy::ExactCopy(const std::vector<std::uint8_t>& input)
    : bytes_(new std::uint8_t[input.empty() ? 1 : input.size()]), size_(input.size()) {
  std::copy(input.begin(), input.end(), bytes_.get());
}

}  // namespace qel::test
