/*
 * Calls the wiping allocator directly and checks that its blocks are zero-filled, 16-byte aligned
 * and record their requested size, that realloc keeps the common prefix and zero-fills the rest,
 * and that null pointers are handled.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "mivera/SecureAlloc.h"

namespace qel::mivera {
namespace {

bool allZero(const unsigned char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] != 0) {
      return false;
    }
  }
  return true;
}

TEST(SecureAlloc, BlocksAreZeroFilledAlignedAndKnowTheirSize) {
  // A size of 0 still gives a non-null block whose recorded size is 0.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{4097}}) {
    auto* p = static_cast<unsigned char*>(secureMalloc(n, __FILE__, __LINE__));
    ASSERT_NE(p, nullptr) << n;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u) << n;
    EXPECT_EQ(secureBlockSize(p), n);
    EXPECT_TRUE(allZero(p, n)) << n;
    secureFree(p, __FILE__, __LINE__);
  }
  // A request this close to SIZE_MAX leaves no room for the block's header, so it returns null
  // rather than a wrapped, too-small block.
  EXPECT_EQ(secureMalloc(SIZE_MAX - 8, __FILE__, __LINE__), nullptr) << "size overflow";
}

TEST(SecureAlloc, ReallocKeepsThePrefix) {
  struct Case {
    std::size_t from, to;
  } cases[] = {{8, 32}, {32, 8}, {8, 0}, {0, 8}};
  for (const auto& c : cases) {
    auto* old = static_cast<unsigned char*>(secureMalloc(c.from, __FILE__, __LINE__));
    std::memset(old, 0xA5, c.from);
    auto* grown = static_cast<unsigned char*>(secureRealloc(old, c.to, __FILE__, __LINE__));
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(secureBlockSize(grown), c.to);
    // For 8 -> 32 the first 8 bytes stay 0xA5 and the other 24 are zero; for 32 -> 8 all 8
    // remaining bytes are 0xA5.
    const std::size_t kept = std::min(c.from, c.to);
    for (std::size_t i = 0; i < c.to; ++i) {
      EXPECT_EQ(grown[i], i < kept ? 0xA5 : 0) << c.from << "->" << c.to << " at " << i;
    }
    secureFree(grown, __FILE__, __LINE__);
  }
}

TEST(SecureAlloc, NullPointers) {
  secureFree(nullptr, __FILE__, __LINE__);
  // A null old pointer makes realloc act as malloc of the new size.
  void* p = secureRealloc(nullptr, 5, __FILE__, __LINE__);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(secureBlockSize(p), 5u);
  secureFree(p, __FILE__, __LINE__);
}

}  // namespace
}  // namespace qel::mivera
