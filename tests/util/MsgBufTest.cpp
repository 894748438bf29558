/*
 * Checks MsgBuf, a growable byte buffer with a write end and a separate read position, through its
 * public calls only. Put calls append big-endian integers, raw bytes and TLV records: a 16-bit
 * type, a 16-bit length, then the value. Find calls scan those records from a given offset, read a
 * value back and move the read position. The tests also fix the allocation steps seen from
 * outside, the bounds kept by patch, write, skip and seek, how copies treat the read position, and
 * a seeded fuzz loop over random searches.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "util/MsgBuf.h"

namespace {

// Copies the bytes from data() up to length(). A buffer that never allocated has a null data(), so
// it yields an empty vector instead of forming a range from null.
std::vector<std::uint8_t> contents(const MsgBuf& buf) {
  return buf.data() == nullptr ? std::vector<std::uint8_t>{}
                               : std::vector<std::uint8_t>(buf.data(), buf.data() + buf.length());
}

// A buffer holding the given bytes.
MsgBuf bufferOf(const std::vector<std::uint8_t>& bytes) {
  MsgBuf buf;
  buf.putBytes(bytes);
  return buf;
}

TEST(MsgBuf, Encodings) {
  struct Case {
    const char* name;
    std::function<void(MsgBuf&)> put;
    std::vector<std::uint8_t> bytes;
  };
  // Each case runs one put call on a fresh buffer and lists the exact bytes expected, so the table
  // pins the encoding. For example, put64(258) ends in 1, 2 because 258 is 0x0102. The last two
  // cases show that a value too long for a 16-bit length, a null byte source and a null C string
  // append nothing at all, not even a header.
  const Case cases[] = {
      {"put8", [](MsgBuf& b) { b.put8(0xab); }, {0xab}},
      {"put16", [](MsgBuf& b) { b.put16(0x0102); }, {1, 2}},
      {"put32", [](MsgBuf& b) { b.put32(0x01020304); }, {1, 2, 3, 4}},
      {"put64", [](MsgBuf& b) { b.put64(258); }, {0, 0, 0, 0, 0, 0, 1, 2}},
      {"putString", [](MsgBuf& b) { b.putString(std::string("a\0b", 3)); }, {'a', 0, 'b'}},
      {"putCString", [](MsgBuf& b) { b.putCString("ab"); }, {'a', 'b'}},
      {"putBytes", [](MsgBuf& b) { b.putBytes("xyz", 2); }, {'x', 'y'}},
      {"putTlv32", [](MsgBuf& b) { b.putTlv32(7, 1); }, {0, 7, 0, 4, 0, 0, 0, 1}},
      {"putTlvInt", [](MsgBuf& b) { b.putTlvInt(7, 1); }, {0, 7, 0, 4, 0, 0, 0, 1}},
      {"putTlv64", [](MsgBuf& b) { b.putTlv64(0x0102, 0x0a0b); },
       {1, 2, 0, 8, 0, 0, 0, 0, 0, 0, 0x0a, 0x0b}},
      {"putTlvString", [](MsgBuf& b) { b.putTlvString(3, "hi"); }, {0, 3, 0, 2, 'h', 'i'}},
      {"putTlvCString", [](MsgBuf& b) { b.putTlvCString(0xfffe, ""); }, {0xff, 0xfe, 0, 0}},
      {"putTlvBytes", [](MsgBuf& b) { b.putTlvBytes(1, std::vector<std::uint8_t>{9}); }, {0, 1, 0, 1, 9}},
      {"oversize TLV", [](MsgBuf& b) { b.putTlvBytes(1, std::vector<std::uint8_t>(65536)); }, {}},
      {"null bytes", [](MsgBuf& b) { b.putBytes(nullptr, 4); b.putCString(nullptr); }, {}},
  };
  for (const auto& c : cases) {
    MsgBuf buf;
    c.put(buf);
    EXPECT_EQ(contents(buf), c.bytes) << c.name;
  }

  // 65535 is the largest length a 16-bit field holds, so this record still fits: 4 header bytes
  // plus 65535 gives 65539, and a search from offset 0 returns the whole value.
  MsgBuf big;
  big.putTlvString(5, std::string(65535, 'x'));
  EXPECT_EQ(big.length(), 65539u);
  std::string value;
  EXPECT_TRUE(big.findTlvString(0, 5, value));
  EXPECT_EQ(value.size(), 65535u);
}

TEST(MsgBuf, GrowthRule) {
  MsgBuf buf;
  // A new buffer owns no storage until the first write.
  EXPECT_EQ(buf.capacity(), 0u);
  EXPECT_EQ(buf.data(), nullptr);
  buf.put8(1);
  // One byte is written, yet the first allocation reserves 5000 at once.
  EXPECT_EQ(buf.capacity(), 5000u);

  buf.putBytes(std::vector<std::uint8_t>(999));  // 4000 bytes remain free
  ASSERT_EQ(buf.length(), 1000u);
  // 6000 bytes do not fit in the 4000 free, so capacity goes from 5000 to 11000, which is the old
  // capacity plus the size appended. putBytes returns the count it appended.
  EXPECT_EQ(buf.putBytes(std::vector<std::uint8_t>(6000, 7)), 6000u);
  EXPECT_EQ(buf.capacity(), 11000u);
  EXPECT_EQ(buf.length(), 7000u);

  // reset empties the buffer but keeps its storage.
  buf.reset();
  EXPECT_EQ(buf.length(), 0u);
  EXPECT_EQ(buf.capacity(), 11000u);

  // A TLV record grows for its header and its value as two appends do.
  MsgBuf tlv;
  tlv.putTlvBytes(1, std::vector<std::uint8_t>(6000));
  // The 4-byte header first allocates 5000. The 6000-byte value then does not fit in the 4996 free
  // bytes, so capacity becomes 11000, the same as with two plain appends.
  EXPECT_EQ(tlv.capacity(), 11000u);

  EXPECT_TRUE(tlv.reserve(0));
  EXPECT_FALSE(tlv.reserve(0xfffff000u));  // beyond 32 bits: refused, nothing changes
  EXPECT_EQ(tlv.capacity(), 11000u);
  // 6004 is the 4-byte header plus the 6000-byte value, untouched by the refused reserve.
  EXPECT_EQ(tlv.length(), 6004u);

  // With a null source, setData sets the length and gives zeroed bytes.
  EXPECT_TRUE(tlv.setData(nullptr, 3));
  EXPECT_EQ(contents(tlv), (std::vector<std::uint8_t>{0, 0, 0}));
  EXPECT_TRUE(tlv.setData("abcd", 4));
  EXPECT_EQ(contents(tlv), (std::vector<std::uint8_t>{'a', 'b', 'c', 'd'}));
  // setData also puts the read position back to the start.
  EXPECT_EQ(tlv.readPos(), 0u);
}

TEST(MsgBuf, SkipZeroesOnlyWithinTheBlock) {
  MsgBuf buf;
  // These writes leave nonzero bytes across the whole 5000-byte block, so the zeroing done by skip
  // can be seen.
  buf.put8(1);
  buf.fill(0xee);
  buf.reset();
  std::vector<std::uint8_t> junk(4999, 0xcc);
  buf.putBytes(junk);
  buf.reset();

  buf.skip(4999);  // 0 + 4999 < 5000
  ASSERT_EQ(buf.length(), 4999u);
  EXPECT_EQ(contents(buf), std::vector<std::uint8_t>(4999, 0));
  buf.skip(1);  // 4999 + 1 is not smaller than 5000
  EXPECT_EQ(buf.length(), 4999u);
  // A count that would wrap a 32-bit sum is refused too, and skip never grows the capacity.
  buf.skip(0xffffffffu);
  EXPECT_EQ(buf.length(), 4999u);
  EXPECT_EQ(buf.capacity(), 5000u);

  MsgBuf empty;
  // With capacity 0 there is no block to skip into, so nothing is appended.
  empty.skip(1);
  EXPECT_EQ(empty.length(), 0u);
}

TEST(MsgBuf, PatchAndWriteStayWithinLength) {
  struct Case {
    std::uint32_t length;
    std::uint32_t pos;
    bool written;
  };
  // patch16 writes only when pos + 2 fits within the length: at pos 2 a length of 3 is too short
  // and a length of 4 is enough. Positions near 2^32 are refused rather than wrapping.
  const Case cases[] = {
      {3, 2, false}, {4, 2, true},          {4, 3, false}, {0, 0, false},
      {4, 0xffffffffu, false}, {4, 0xfffffffeu, false}, {6, 2, true},
  };
  for (const auto& c : cases) {
    MsgBuf buf;
    // The buffer holds length zero bytes, so any write shows up as a change.
    buf.setData(nullptr, c.length);
    buf.patch16(c.pos, 5);
    const auto bytes = contents(buf);
    std::vector<std::uint8_t> expected(c.length, 0);
    // The value 5 is big-endian, so its low byte lands in the second of the two bytes.
    if (c.written) expected[c.pos + 1] = 5;
    EXPECT_EQ(bytes, expected) << c.length << "/" << c.pos;
  }

  MsgBuf buf;
  buf.setData(nullptr, 6);
  // Only the first patch fits in 6 bytes. Position 3 runs past the end, and 0xfffffffd would wrap.
  buf.patch32(2, 0x01020304);
  buf.patch32(3, 0xffffffff);
  buf.patch32(0xfffffffd, 0xffffffff);
  EXPECT_EQ(contents(buf), (std::vector<std::uint8_t>{0, 0, 1, 2, 3, 4}));
  // The arguments are source, position and count. A write is accepted only while position + count
  // stays within the length: 4 + 2 = 6 fits, 5 + 2 does not.
  EXPECT_TRUE(buf.writeAt("xy", 4, 2));
  EXPECT_FALSE(buf.writeAt("xy", 5, 2));
  EXPECT_FALSE(buf.writeAt("xy", 0xffffffffu, 2));
  EXPECT_EQ(contents(buf), (std::vector<std::uint8_t>{0, 0, 1, 2, 'x', 'y'}));
  // Even a zero-length write is refused on a buffer with no storage.
  EXPECT_FALSE(MsgBuf().writeAt("x", 0, 0));
}

// Each successful get advances the read position by its width. A get that does not fit returns
// false and leaves the position where it was.
TEST(MsgBuf, GetsReadBigEndianAndLeaveTheReadPositionOnFailure) {
  MsgBuf buf = bufferOf({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
  std::uint8_t v8 = 0;
  std::uint16_t v16 = 0;
  std::uint32_t v32 = 0;
  std::uint64_t v64 = 0;
  ASSERT_TRUE(buf.get8(v8));
  ASSERT_TRUE(buf.get16(v16));
  ASSERT_TRUE(buf.get32(v32));
  ASSERT_TRUE(buf.get64(v64));
  EXPECT_EQ(v8, 1);
  EXPECT_EQ(v16, 0x0203);
  EXPECT_EQ(v32, 0x04050607u);
  EXPECT_EQ(v64, 0x08090a0b0c0d0e0full);
  EXPECT_EQ(buf.readPos(), 15u);
  EXPECT_FALSE(buf.get8(v8));

  // From 12, only 3 of the 15 bytes remain: enough for get16, too few for get32 or get64.
  ASSERT_TRUE(buf.seek(12));
  EXPECT_FALSE(buf.get32(v32));
  EXPECT_FALSE(buf.get64(v64));
  EXPECT_EQ(buf.readPos(), 12u);
  EXPECT_TRUE(buf.get16(v16));

  EXPECT_TRUE(buf.seek(15));
  EXPECT_FALSE(buf.get8(v8));
  // seek accepts any position up to the length itself, and a refused seek keeps the old position.
  EXPECT_FALSE(buf.seek(16));
  EXPECT_EQ(buf.readPos(), 15u);

  MsgBuf empty;
  EXPECT_TRUE(empty.seek(0));
  EXPECT_FALSE(empty.get8(v8));
}

TEST(MsgBuf, TlvSearches) {
  // A record of type 9 of the wrong length stands before one of the right length, so an
  // integer search for 9 fails rather than going on.
  MsgBuf buf;
  // The records then start at offsets 1, 8, 14, 22, 30 and 42, and the buffer ends at 46.
  buf.put8(0xaa);  // a leading byte: searches start at 1
  buf.putTlvString(1, "one");
  buf.putTlvBytes(9, "\x01\x02", 2);
  buf.putTlv32(9, 42);
  buf.putTlv32(4, 0xdeadbeef);
  buf.putTlv64(8, 0x0102030405060708ull);
  buf.putTlvString(2, "");

  std::uint32_t v32 = 0;
  std::uint64_t v64 = 0;
  // A failed search leaves the read position alone, here still 0.
  EXPECT_FALSE(buf.findTlv32(1, 9, v32));
  EXPECT_EQ(buf.readPos(), 0u);
  EXPECT_TRUE(buf.findTlv32(1, 4, v32));
  EXPECT_EQ(v32, 0xdeadbeefu);
  // 30 is the end of the type-4 record's value (1 + 7 + 6 + 8 + 8).
  EXPECT_EQ(buf.readPos(), 1u + 7 + 6 + 8 + 8);  // behind the value
  // A type-4 record with a 4-byte value does not answer a 64-bit search.
  EXPECT_FALSE(buf.findTlv64(1, 4, v64));
  EXPECT_TRUE(buf.findTlv64(1, 8, v64));
  EXPECT_EQ(v64, 0x0102030405060708ull);

  // Starting behind the first type-9 record finds the second one.
  EXPECT_TRUE(buf.findTlv32(1 + 7 + 6, 9, v32));
  EXPECT_EQ(v32, 42u);

  // This overload returns the value or the default. A present but empty value gives "", not the
  // default.
  EXPECT_EQ(buf.findTlvString(1, 1, "dflt"), "one");
  EXPECT_EQ(buf.findTlvString(1, 3, "dflt"), "dflt");
  EXPECT_EQ(buf.findTlvString(1, 2, "dflt"), "");
  EXPECT_EQ(buf.findTlvString(0, 1, "dflt"), "dflt");  // misaligned start: no record found

  std::string text = "old";
  EXPECT_TRUE(buf.findTlvString(1, 1, text));
  EXPECT_EQ(text, "one");
  // After a string search the read position sits at the start of the value: 1 + 4 = 5.
  EXPECT_EQ(buf.readPos(), 5u);  // at the value's start
  EXPECT_FALSE(buf.findTlvString(1, 3, text));
  // A failed search clears the output string.
  EXPECT_EQ(text, "");

  char small[4];
  // The char-array overload needs room for the value plus a terminating NUL, so "one" needs 4
  // bytes.
  EXPECT_TRUE(buf.findTlvString(1, 1, small, 4));
  EXPECT_STREQ(small, "one");
  EXPECT_FALSE(buf.findTlvString(1, 1, small, 3));  // no room for the NUL
  EXPECT_FALSE(buf.findTlvString(1, 1, nullptr, 4));

  std::vector<std::uint8_t> bytes{1};
  // A found value replaces the vector's old contents, and a failed search leaves it empty.
  EXPECT_TRUE(buf.findTlvBytes(1, 9, bytes));
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{1, 2}));
  EXPECT_FALSE(buf.findTlvBytes(1, 77, bytes));
  EXPECT_TRUE(bytes.empty());

  std::uint32_t offset = 0;
  std::uint32_t length = 0;
  // findTlvValue gives where the value lies without copying it: offset 12 is the leading byte, the
  // 7-byte type-1 record and the 4-byte header.
  EXPECT_TRUE(buf.findTlvValue(1, 9, offset, length));
  EXPECT_EQ(offset, 1u + 7 + 4);
  EXPECT_EQ(length, 2u);
  EXPECT_EQ(std::memcmp(buf.data() + offset, "\x01\x02", 2), 0);
  EXPECT_FALSE(buf.findTlvValue(buf.length() + 1, 9, offset, length));
}

TEST(MsgBuf, TlvSearchRefusesRecordsThatRunPastTheEnd) {
  // The second record claims 16 bytes but only 2 follow.
  MsgBuf buf = bufferOf({0, 1, 0, 0, 0, 2, 0, 16, 'a', 'b'});
  std::string text;
  ASSERT_TRUE(buf.seek(1));
  EXPECT_FALSE(buf.findTlvString(0, 2, text));
  EXPECT_FALSE(buf.findTlvString(0, 3, text));
  // Neither failed search moved the read position away from 1.
  EXPECT_EQ(buf.readPos(), 1u);
  EXPECT_TRUE(buf.findTlvString(0, 1, text));
  EXPECT_EQ(text, "");
}

TEST(MsgBuf, CopyAndAssignment) {
  MsgBuf source = bufferOf({1, 2, 3});
  ASSERT_TRUE(source.seek(2));
  // A copy gets the same bytes and capacity in its own storage, but it starts reading at 0.
  MsgBuf copy(source);
  EXPECT_EQ(contents(copy), contents(source));
  EXPECT_EQ(copy.capacity(), source.capacity());
  EXPECT_EQ(copy.readPos(), 0u);
  EXPECT_NE(copy.data(), source.data());

  MsgBuf target = bufferOf({9, 9, 9, 9, 9});
  ASSERT_TRUE(target.seek(5));
  target = source;
  EXPECT_EQ(contents(target), contents(source));
  // The read position survives assignment but is limited to the new length, so 5 becomes 3.
  EXPECT_EQ(target.readPos(), 3u);  // kept, but not beyond the new length

  MsgBuf& alias = target;
  // Assigning a buffer to itself keeps its contents.
  target = alias;
  EXPECT_EQ(contents(target), (std::vector<std::uint8_t>{1, 2, 3}));

  MsgBuf empty;
  // Assigning an empty buffer drops the storage, giving null data and length 0.
  target = empty;
  EXPECT_EQ(target.length(), 0u);
  EXPECT_EQ(target.data(), nullptr);
  EXPECT_EQ(target.readPos(), 0u);
  MsgBuf emptyCopy(empty);
  EXPECT_EQ(emptyCopy.capacity(), 0u);
}

TEST(MsgBuf, HexDumpAndFill) {
  MsgBuf buf = bufferOf({0x00, 0xab, 0x10});
  std::string out = ">";
  // The arguments are a byte count and a start. Each byte is appended as two hex digits and a
  // blank, text already in out is kept, and the count stops at the length: 10 bytes from 1 gives
  // just 2.
  buf.hexDump(10, 1, out);
  EXPECT_EQ(out, ">ab 10 ");
  out.clear();
  buf.hexDump(1, 0, out);
  buf.hexDump(5, 3, out);
  // A start at or beyond the length appends nothing.
  buf.hexDump(5, 0xffffffffu, out);
  EXPECT_EQ(out, "00 ");
  // fill overwrites every byte up to the length.
  buf.fill(0x5a);
  EXPECT_EQ(contents(buf), (std::vector<std::uint8_t>{0x5a, 0x5a, 0x5a}));
}

// Random buffers and searches never read outside the buffer (checked by the sanitizers)
// and never leave the read position beyond the length.
TEST(MsgBuf, FuzzSearches) {
  // The fixed seed makes every run see the same buffers.
  std::mt19937 rng(99);
  for (int round = 0; round < 5000; ++round) {
    std::vector<std::uint8_t> bytes(rng() % 40);
    // Three in four bytes are 0, 1 or 2, so types and lengths often form plausible records. The
    // rest are random.
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng() % 4 == 0 ? rng() : rng() % 3);
    MsgBuf buf = bufferOf(bytes);
    // start can reach 43, past the longest buffer of 39 bytes.
    const auto start = static_cast<std::uint32_t>(rng() % 44);
    // Types 0 to 2 match the most frequent byte values, so searches often meet records of that
    // type.
    const auto type = static_cast<std::uint16_t>(rng() % 3);
    std::uint32_t v32;
    std::uint64_t v64;
    std::string text;
    std::vector<std::uint8_t> out;
    std::uint32_t offset;
    std::uint32_t length;
    char small[8];
    buf.findTlv32(start, type, v32);
    buf.findTlv64(start, type, v64);
    buf.findTlvString(start, type, text);
    buf.findTlvString(start, type, small, sizeof small);
    buf.findTlvBytes(start, type, out);
    if (buf.findTlvValue(start, type, offset, length)) {
      // Widening to 64 bits keeps the sum from wrapping before the comparison.
      EXPECT_LE(std::uint64_t{offset} + length, buf.length());
    }
    buf.patch32(start, 0xffffffff);
    EXPECT_LE(buf.readPos(), buf.length());
  }
}

}  // namespace
