/*
 * Tests the bounded C-string helpers: a formatter, copy and append with or without a count,
 * clearing, a bounded length, a realloc wrapper, and conversion between comma lists and
 * multi-strings. Guarded fills its 32 bytes with '#', so each case can check that nothing at or
 * past the capacity under test was written. The table-driven cases pair a capacity and input with
 * the expected text and result.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "util/OsText.h"

namespace {

// A buffer whose bytes past the capacity under test are guarded.
struct Guarded {
  char bytes[32];
  Guarded() { std::memset(bytes, '#', sizeof bytes); }
  // Checks indexes from `from` through 31.
  bool untouchedFrom(unsigned from) const {
    for (unsigned i = from; i < sizeof bytes; ++i) {
      if (bytes[i] != '#') {
        return false;
      }
    }
    return true;
  }
};

TEST(OsText, SafeSnprintfCutsAndReportsTheLengthInTheBuffer) {
  struct Case {
    unsigned size;
    const char* text;
    const char* expected;
    int result;
  };
  // The result is the length written, not the length wanted: with size 8 the text is cut to 7
  // characters plus the NUL, and 7 is returned.
  const Case cases[] = {
      {20, "0123456789", "0123456789", 10},
      {11, "0123456789", "0123456789", 10},  // fits with its NUL
      {10, "0123456789", "012345678", 9},    // exactly size characters: cut by one
      {8, "0123456789", "0123456", 7},
      {1, "0123456789", "", 0},
  };
  for (const auto& c : cases) {
    Guarded buf;
    EXPECT_EQ(SafeSnprintf(buf.bytes, c.size, "%s", c.text), c.result) << c.size;
    EXPECT_STREQ(buf.bytes, c.expected) << c.size;
    EXPECT_TRUE(buf.untouchedFrom(c.size)) << c.size;
  }
  Guarded untouched;
  // A size of 0 writes nothing at all, not even a NUL, and returns 0.
  EXPECT_EQ(SafeSnprintf(untouched.bytes, 0, "%s", "abc"), 0);
  EXPECT_TRUE(untouched.untouchedFrom(0));
}

TEST(OsText, CopyAndAppendStayInsideTheBuffer) {
  struct Case {
    const char* name;
    const char* start;
    unsigned size;
    const char* src;
    unsigned count;  // 0: the plain form
    bool append;
    const char* expected;
  };
  // "append exactly full" needs 7 bytes for "xyabcd" but has 6, giving "xyabc". In "append count
  // beyond room" the count of 3 meets a capacity of 5 with 2 used, so only "ab" fits.
  const Case cases[] = {
      {"copy cut", "", 4, "abcdef", 0, false, "abc"},
      {"copy fits", "", 10, "abcdef", 0, false, "abcdef"},
      {"copy count", "", 10, "abcdef", 2, false, "ab"},
      {"copy count beyond size", "", 4, "abcdef", 5, false, "abc"},
      {"copy without count limit", "", 10, "abcdef", 0xFFFFFFFF, false, "abcdef"},
      {"append cut", "xy", 5, "abcd", 0, true, "xyab"},
      {"append fits", "xy", 10, "abcd", 0, true, "xyabcd"},
      {"append exactly full", "xy", 6, "abcd", 0, true, "xyabc"},
      {"append count", "xy", 10, "abcd", 3, true, "xyabc"},
      {"append count beyond room", "xy", 5, "abcd", 3, true, "xyab"},
      {"append onto a full buffer", "xyz", 4, "abcd", 0, true, "xyz"},
  };
  for (const auto& c : cases) {
    Guarded buf;
    std::strcpy(buf.bytes, c.start);
    char* result = nullptr;
    if (c.append) {
      result = c.count == 0 ? SafeStrCat(buf.bytes, c.size, c.src) : SafeStrCatN(buf.bytes, c.size, c.src, c.count);
    } else {
      result = c.count == 0 ? SafeStrCpy(buf.bytes, c.size, c.src) : SafeStrCpyN(buf.bytes, c.size, c.src, c.count);
    }
    // The destination is returned even when the text was cut.
    EXPECT_EQ(result, buf.bytes) << c.name;
    EXPECT_STREQ(buf.bytes, c.expected) << c.name;
    EXPECT_TRUE(buf.untouchedFrom(c.size)) << c.name;
  }
}

TEST(OsText, DegenerateArgumentsChangeNothing) {
  Guarded buf;
  // A null destination or source returns null. A capacity of 0 or a count of 0 returns the
  // destination untouched.
  EXPECT_EQ(SafeStrCpy(nullptr, 4, "a"), nullptr);
  EXPECT_EQ(SafeStrCpy(buf.bytes, 4, nullptr), nullptr);
  EXPECT_EQ(SafeStrCat(buf.bytes, 4, nullptr), nullptr);
  EXPECT_EQ(SafeStrCpy(buf.bytes, 0, "a"), buf.bytes);
  EXPECT_EQ(SafeStrCatN(buf.bytes, 8, "a", 0), buf.bytes);
  EXPECT_TRUE(buf.untouchedFrom(0));

  // A destination without its NUL inside the capacity is not a text of that buffer.
  std::memcpy(buf.bytes, "abcdefgh", 8);
  // With no NUL in the first 8 bytes, the append leaves the bytes as they are and byte 8 still
  // reads '#'.
  EXPECT_EQ(SafeStrCat(buf.bytes, 8, "x"), buf.bytes);
  EXPECT_EQ(std::string(buf.bytes, 9), "abcdefgh#");

  EXPECT_EQ(SafeStrClear(nullptr), nullptr);
  EXPECT_STREQ(SafeStrClear(buf.bytes), "");
  // The scan stops at the bound: 4 for a 6-character text. A null pointer counts as 0.
  EXPECT_EQ(BoundedStrLen("abcdef", 4), 4u);
  EXPECT_EQ(BoundedStrLen("ab", 4), 2u);
  EXPECT_EQ(BoundedStrLen(nullptr, 4), 0u);
}

TEST(OsText, ReallocOrFreeKeepsOrReleases) {
  // A null block with size 4 allocates, and growing to 4000 keeps the first bytes.
  auto* block = static_cast<char*>(ReallocOrFree(nullptr, 4));
  ASSERT_NE(block, nullptr);
  std::memcpy(block, "abc", 4);
  block = static_cast<char*>(ReallocOrFree(block, 4000));
  ASSERT_NE(block, nullptr);
  EXPECT_STREQ(block, "abc");
  // Size 0 releases the block (the sanitizer build sees a double free here otherwise).
  EXPECT_EQ(ReallocOrFree(block, 0), nullptr);
}

TEST(OsText, CommaListAndMultiStringConvertBothWays) {
  char multi[16];
  std::memset(multi, '#', sizeof multi);
  unsigned size = 7;
  CommaListToMultiString("a,b", multi, &size);
  // The size comes back as the 5 bytes used, "a\0b\0\0", while bytes 5 and 6 of the capacity of 7
  // are zeroed as well. Byte 7 stays '#'.
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(std::string(multi, 8), std::string("a\0b\0\0\0\0#", 8));

  char unchanged[8] = "#######";
  size = 6;
  // With a capacity of 6 the conversion changes neither the buffer nor the size, while 7 was
  // enough above.
  CommaListToMultiString("a,b", unchanged, &size);
  EXPECT_EQ(size, 6u);
  EXPECT_STREQ(unchanged, "#######");

  char list[16];
  MultiStringToCommaList(multi, 5, list, sizeof list);
  // Every entry, the last one too, is followed by a comma.
  EXPECT_STREQ(list, "a,b,");

  std::strcpy(list, "old");
  // "a,b," with its NUL needs 5 bytes, so a capacity of 4 changes nothing. A multi-string length
  // of 0 gives an empty text.
  MultiStringToCommaList(multi, 5, list, 4);  // too small: nothing
  EXPECT_STREQ(list, "old");
  MultiStringToCommaList(multi, 0, list, sizeof list);
  EXPECT_STREQ(list, "");
}

}  // namespace
