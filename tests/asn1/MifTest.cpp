/*
 * Unit tests for the Mif record container. Each record is a little-endian 16-bit OID, a
 * little-endian 16-bit length and the value bytes, and the OID 0xFFFF marks the end of a chain.
 * Tests build containers through the Add methods or from raw bytes through chain(), then check the
 * exact bytes, lookups and record walks. They also cover termination, size limits, nested groups
 * and the setters. Further tests cover attached caller buffers and the plain Mif functions over a
 * caller's bytes. dumped() captures Dump output so it can be compared as a string.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "asn1/Mif.h"
#include "asn1/MifBuffer.h"
#include "pal/UniqueCHandle.h"
#include "util/MsgBuf.h"
#include "util/QelIpAddr.h"
#include "util/QelMacAddr.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies only the Length() bytes in use, so comparisons ignore any unused capacity behind them.
Bytes contents(const Mif& m) { return Bytes(m.Data(), m.Data() + m.Length()); }

// A chain written by hand: each argument is appended as raw bytes.
Mif chain(const Bytes& raw) {
  Mif m;
  // The bytes go in exactly as given, with no marker added, so a case can hold a marker in the
  // middle, an overrun or a short tail.
  m.AppendRaw(raw.data(), static_cast<std::uint32_t>(raw.size()));
  return m;
}

// Returns the MifError text thrown by f, or the sentinel when f returns normally; any other
// exception passes through to the test.
template <class F>
std::string messageOf(F f) {
  try {
    f();
  } catch (const MifError& e) {
    return e.what();
  }
  return "<no MifError>";
}

std::string dumped(const Mif& m) {
  char* buf = nullptr;
  std::size_t size = 0;
  // open_memstream gives a growing in-memory FILE*, so Dump's text can be compared as a string.
  qel::UniqueStream out(open_memstream(&buf, &size));
  m.Dump(out.get());
  out.reset();  // buf and size are set once the stream is closed
  // The stream allocates buf with malloc, so it must be released with free once the string copy
  // below has been made.
  const qel::UniqueMalloc<char> block(buf);
  return std::string(buf, size);
}

TEST(Mif, EncodingsOnTheWire) {
  Mif m;
  ASSERT_TRUE(m.AddInt(7, 0x01020304));
  ASSERT_TRUE(m.AddIpAddr(8, QelIpAddr("192.168.1.2")));
  ASSERT_TRUE(m.AddStr(9, "ab"));
  ASSERT_TRUE(m.AddInt64(10, 0x0000000500000006LL));
  ASSERT_TRUE(m.AddIpAddr(11, QelIpAddr()));
  ASSERT_TRUE(m.AddEnd());
  const Bytes expected = {
      0x07, 0x00, 0x04, 0x00, 0x04, 0x03, 0x02, 0x01,                          // int, little-endian
      0x08, 0x00, 0x04, 0x00, 0x02, 0x01, 0xA8, 0xC0,                          // 192.168.1.2
      0x09, 0x00, 0x02, 0x00, 'a',  'b',                                       // text without NUL
      0x0A, 0x00, 0x08, 0x00, 0x06, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00,  // int64, low word first
      0x0B, 0x00, 0x00, 0x00,                                                  // invalid address: empty
      0xFF, 0xFF,                                                              // end marker
  };
  EXPECT_EQ(contents(m), expected);
}

TEST(Mif, EveryValueKindRoundTrips) {
  const QelIpAddr v4("10.1.2.3");
  const QelIpAddr v6("2001:db8::17");
  const QelMacAddr mac("00:1a:2b:3c:4d:5e");
  Mif m;
  m.AddInt(1, -5);
  m.AddInt(2, 0xFFFFFFF0u);
  m.AddBool(3, true);
  m.AddInt64(4, -2);
  // 0xFFFFFFFF is stored in 4 bytes, as the GetInt check below shows, while -2 must keep 8 bytes,
  // because a 4-byte read would zero-extend it to 4294967294.
  m.AddInt64(5, 0xFFFFFFFFLL);
  m.AddStr(6, std::string("text"));
  m.AddBin(7, Bytes{1, 2, 3});
  m.AddIpAddr(8, v4);
  m.AddIpAddr(9, v6);
  m.AddMacAddr(10, mac);
  // A v4-mapped IPv6 address is stored in its IPv4 form and reads back as plain 10.9.8.7.
  m.AddIpAddrV4(11, QelIpAddr("::ffff:10.9.8.7"));
  m.AddBin(12, Bytes{});
  // The second record of OID 6; record numbers count from 1, so GetStr(6, 2) finds it.
  m.AddStr(6, "second");

  EXPECT_EQ(m.GetInt(1), -5);
  EXPECT_EQ(static_cast<std::uint32_t>(m.GetInt(2)), 0xFFFFFFF0u);
  EXPECT_TRUE(m.GetBool(3));
  EXPECT_EQ(m.GetInt64(4), -2);
  EXPECT_EQ(m.GetInt64(5), 0xFFFFFFFFLL) << "a 4-byte value is zero-extended";
  EXPECT_EQ(m.GetInt(5), -1) << "and is an int as well";
  EXPECT_EQ(m.GetStr(6), "text");
  EXPECT_EQ(m.GetStr(6, 2), "second");
  EXPECT_EQ(m.GetBin(7), (Bytes{1, 2, 3}));
  EXPECT_EQ(m.GetIpAddr(8), v4);
  EXPECT_EQ(m.GetIpAddrV4(8), v4);
  EXPECT_EQ(m.GetIpAddr(9), v6);
  EXPECT_EQ(m.GetIpAddrV6(9), v6);
  EXPECT_EQ(m.GetIpAddrV6(8), v4) << "the v6 getter takes IPv4 values too";
  EXPECT_EQ(m.GetMacAddr(10), mac);
  EXPECT_EQ(m.GetIpAddr(11), QelIpAddr("10.9.8.7"));
  EXPECT_EQ(m.GetBin(12), Bytes{});
  int len = 0;
  EXPECT_EQ(std::memcmp(m.GetBinPtr(7, &len), "\1\2\3", 3), 0);
  EXPECT_EQ(len, 3);
}

// A record of the wrong size for a getter counts as absent. Some getters call that Missing, while
// others, such as the MAC and empty-address cases, call it Invalid.
TEST(Mif, WrongSizesCountAsMissingAndTheTextsSaySo) {
  Mif m;
  m.AddInt64(1, 1LL << 40);                            // 8 bytes
  m.AddInt(2, 1);                                      // 4 bytes
  m.AddIpAddr(3, QelIpAddr("2001:db8::1"));            // 16 bytes
  m.AddIpAddr(4, QelIpAddr());                         // empty
  struct Case {
    std::function<void()> call;
    const char* text;
  } cases[] = {
      {[&] { m.GetInt(1); }, "GetInt: Missing OID [OID:1]"},
      {[&] { m.GetBool(1); }, "GetBool: Missing OID [OID:1]"},
      {[&] { m.GetMacAddr(2); }, "GetMacAddr: Invalid OID [OID:2]"},
      {[&] { m.GetIpAddrV4(3); }, "GetIpAddrV4: Missing OID [OID:3]"},
      {[&] { m.GetIpAddr(4); }, "GetIpAddr: Invalid OID [OID:4]"},
      {[&] { m.GetIpAddrV6(4); }, "GetIpAddrV6: Invalid OID [OID:4]"},
      {[&] { m.GetInt64(3); }, "GetInt64: Missing OID [OID:3]"},
      {[&] { m.GetStr(99); }, "GetStr: Missing OID [OID:99]"},
      {[&] { m.GetBin(2, 0); }, "GetBin: Missing OID [OID:2]"},
      {[&] { m.GetBin(2, 2); }, "GetBin: Missing OID [OID:2]"},
      {[&] { m.GetBinPtr(2, nullptr); }, "GetBinPtr: Missing OID [OID:2]"},
      {[&] { m.GetGroup(65535); }, "Unable to get group [OID:65535]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(messageOf(c.call), c.text);
  }
  const MifError plain("plain");
  EXPECT_STREQ(plain.what(), "plain");
  // The message given to MifError is kept apart from the base class, whose own what() holds the
  // fixed text "MifError".
  EXPECT_STREQ(plain.std::runtime_error::what(), "MifError");
}

// Lookups and ForEachRecord stop at a top-level marker, at a record whose length runs past the
// end, and at a tail too short for a 4-byte header. An overrunning record is itself never
// reported.
TEST(Mif, WalksStopAtMarkersOverrunsAndShortTails) {
  struct Case {
    const char* name;
    Bytes raw;
    bool finds1, finds2;
    std::vector<std::uint16_t> walked;  // by ForEachRecord
  } cases[] = {
      {"plain", {1, 0, 1, 0, 'x', 2, 0, 0, 0}, true, true, {1, 2}},
      {"behind a top-level marker", {1, 0, 1, 0, 'x', 0xFF, 0xFF, 2, 0, 0, 0}, true, false, {1}},
      {"overrunning record", {1, 0, 9, 0, 'x', 2, 0, 0, 0}, false, false, {}},
      {"behind an overrun", {1, 0, 1, 0, 'x', 3, 0, 50, 0, 2, 0, 0, 0}, true, false, {1}},
      {"three bytes left", {1, 0, 1, 0, 'x', 2, 0, 0}, true, false, {1}},
  };
  for (const auto& c : cases) {
    const Mif m = chain(c.raw);
    EXPECT_EQ(m.Contains(1), c.finds1) << c.name;
    EXPECT_EQ(m.Contains(2), c.finds2) << c.name;
    EXPECT_FALSE(m.Contains(1, 0)) << c.name << ": n = 0 never matches";
    std::vector<std::uint16_t> walked;
    // The callback gets each record's OID, a pointer to its value and the value's length; the
    // value is checked in place here.
    m.ForEachRecord([&](std::uint16_t oid, const std::uint8_t* value, std::uint32_t length) {
      walked.push_back(oid);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(value), length), oid == 1 ? "x" : "") << c.name;
    });
    EXPECT_EQ(walked, c.walked) << c.name;
  }
  // Dump still prints the overrunning record's header (len=50) before reporting the inconsistency
  // and stopping.
  EXPECT_EQ(dumped(chain({1, 0, 1, 0, 'x', 3, 0, 50, 0, 2, 0, 0, 0})),
            "pos=0 \t oid=1 \t len=1\npos=5 \t oid=3 \t len=50\ninconsistent length!!\n");
  // The marker ends the dump without a line of its own, and a 3-byte tail prints nothing at all.
  EXPECT_EQ(dumped(chain({1, 0, 0, 0, 0xFF, 0xFF, 2, 0, 0, 0})), "pos=0 \t oid=1 \t len=0\n");
  EXPECT_EQ(dumped(chain({1, 0, 0})), "");
}

// In these cases a marker followed by a full record does not terminate the chain, while a marker
// followed by one stray byte does.
TEST(Mif, Termination) {
  struct Case {
    const char* name;
    Bytes raw;
    bool terminated;
  } cases[] = {
      {"empty", {}, false},
      {"marker alone", {0xFF, 0xFF}, true},
      {"record and marker", {1, 0, 1, 0, 'x', 0xFF, 0xFF}, true},
      {"record only", {1, 0, 1, 0, 'x'}, false},
      {"marker in the middle", {0xFF, 0xFF, 1, 0, 0, 0}, false},
      {"marker and one byte", {1, 0, 0, 0, 0xFF, 0xFF, 0}, true},
      {"overrun", {1, 0, 5, 0, 0xFF, 0xFF}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chain(c.raw).IsTerminated(), c.terminated) << c.name;
  }
  Mif m;
  m.AddInt(1, 1);
  EXPECT_TRUE(m.AddEnd());
  EXPECT_TRUE(m.AddEnd()) << "already terminated: nothing written";
  // One 8-byte int record plus the 2-byte marker makes 10 bytes; RemoveEnd takes the marker off
  // again, leaving 8.
  EXPECT_EQ(m.Length(), 10u);
  EXPECT_TRUE(m.RemoveEnd());
  EXPECT_FALSE(m.RemoveEnd());
  EXPECT_EQ(m.Length(), 8u);
}

// maxValueLength is the largest value a record may hold (65533, by the group arithmetic below).
// Larger values and the marker's OID are refused, and nothing is written.
TEST(Mif, SizeLimits) {
  const Bytes largest(Mif::maxValueLength, 0xAB);
  Mif m;
  EXPECT_TRUE(m.AddBin(1, largest));
  EXPECT_FALSE(m.AddBin(2, Bytes(Mif::maxValueLength + 1)));
  EXPECT_FALSE(m.AddRecord(2, largest.data(), 65534));
  EXPECT_FALSE(m.AddStr(2, std::string(65534, 'x')));
  EXPECT_FALSE(m.AddBin(2, largest.data(), 65535));
  EXPECT_EQ(m.Length(), 4u + Mif::maxValueLength) << "refused adds leave nothing behind";
  EXPECT_EQ(m.GetBin(1), largest);

  // The unary + turns each captureless lambda into a plain function pointer, so the braced list
  // has a single element type to loop over.
  for (auto add : {+[](Mif& x) { return x.AddInt(0xFFFF, 1); }, +[](Mif& x) { return x.AddInt64(0xFFFF, 1); },
                   +[](Mif& x) { return x.AddRecord(0xFFFF, "ab", 2); }}) {
    Mif fresh;
    EXPECT_FALSE(add(fresh)) << "the marker's OID is no record's";
    EXPECT_EQ(fresh.Length(), 0u);
  }

  Mif group;
  group.AddBin(1, Bytes(Mif::maxValueLength - 6));  // 4 + 65527 bytes, marker makes 65533
  EXPECT_TRUE(m.AddGroup(5, group));
  // The group now has 65532 bytes and no marker, so AddGroup would have to append a marker and
  // make 65534.
  group.AppendU8(0);
  const std::uint32_t before = m.Length();
  EXPECT_FALSE(m.AddGroup(6, group)) << "with its marker the value would pass 65533";
  EXPECT_EQ(m.Length(), before);
}

// AddGroup stores the group's bytes as the record value and adds a marker when the group lacks
// one. As a result, groups 10 and 11 get the same bytes, and an empty group gets the marker alone.
TEST(Mif, Groups) {
  Mif inner;
  inner.AddInt(1, 11);
  inner.AddStr(2, "two");
  Mif outer;
  ASSERT_TRUE(outer.AddGroup(10, inner));
  inner.AddEnd();
  ASSERT_TRUE(outer.AddGroup(11, inner));
  ASSERT_TRUE(outer.AddGroup(12, Mif()));
  ASSERT_TRUE(outer.AddGroup(13, outer)) << "a container into itself";

  std::uint32_t len = 0;
  ASSERT_TRUE(outer.GetLength(10, &len));
  EXPECT_EQ(len, inner.Length()) << "unterminated group: its records and a marker";
  ASSERT_TRUE(outer.GetLength(11, &len));
  EXPECT_EQ(len, inner.Length()) << "terminated group: its records with its own marker";
  EXPECT_EQ(outer.GetBin(12), (Bytes{0xFF, 0xFF})) << "empty group: the marker alone";
  for (std::uint16_t oid : {10, 11}) {
    const Mif group = outer.GetGroup(oid);
    EXPECT_TRUE(group.IsTerminated());
    EXPECT_EQ(group.GetInt(1), 11);
    EXPECT_EQ(group.GetStr(2), "two");
  }
  // Adding outer to itself copied only its records up to that moment, so the nested copy has
  // groups 10 to 12 but no 13.
  const Mif self = outer.GetGroup(13);
  EXPECT_EQ(self.GetGroup(10).GetStr(2), "two");
  EXPECT_FALSE(self.Contains(13));
}

// A setter overwrites a record of the same size in place and otherwise rewrites it at the new
// size. A missing OID is appended ahead of the marker, and the setter then reports false.
TEST(Mif, SettersReplaceInPlaceOrRelayAndAppendWhatIsMissing) {
  Mif m;
  m.AddInt(1, 1);
  m.AddStr(2, "middle");
  m.AddInt64(3, 1LL << 40);
  m.AddInt(4, 4);
  m.AddEnd();

  EXPECT_TRUE(m.SetInt(1, 100));
  EXPECT_TRUE(m.SetStr(2, "a much longer middle value"));
  EXPECT_TRUE(m.SetInt(3, 3)) << "an 8-byte record becomes 4 bytes";
  EXPECT_TRUE(m.SetInt64(4, 1LL << 33)) << "and a 4-byte one 8";
  EXPECT_FALSE(m.SetInt(5, 5)) << "missing: appended, but not replaced";
  EXPECT_FALSE(m.SetInt(1, 7, 0));
  // A null value is refused even with length 0.
  EXPECT_FALSE(m.SetBin(1, nullptr, 0));

  EXPECT_EQ(m.GetInt(1), 100);
  EXPECT_EQ(m.GetStr(2), "a much longer middle value");
  EXPECT_EQ(m.GetInt(3), 3);
  EXPECT_EQ(m.GetInt64(4), 1LL << 33);
  EXPECT_EQ(m.GetInt(5), 5);
  EXPECT_TRUE(m.IsTerminated());
  const Bytes tail(m.Data() + m.Length() - 10, m.Data() + m.Length());
  EXPECT_EQ(tail, (Bytes{5, 0, 4, 0, 5, 0, 0, 0, 0xFF, 0xFF})) << "the new record, then one marker";

  // Shrinking record 2 to an empty value moves the records behind it without changing their
  // contents.
  EXPECT_TRUE(m.SetStr(2, ""));
  EXPECT_EQ(m.GetStr(2), "");
  EXPECT_EQ(m.GetInt(3), 3);
  EXPECT_FALSE(m.SetStr(2, std::string(65534, 'x').c_str()));

  Mif ips;
  ips.AddIpAddr(1, QelIpAddr("1.2.3.4"));
  EXPECT_TRUE(ips.SetIpAddr(1, QelIpAddr("2001:db8::1")));
  EXPECT_EQ(ips.GetIpAddr(1), QelIpAddr("2001:db8::1"));
  EXPECT_TRUE(ips.SetIpAddr(1, QelIpAddr()));
  // Setting an invalid address writes an empty record, which the address getters then treat as
  // absent.
  EXPECT_FALSE(ips.TryGetIpAddr(1, nullptr)) << "an invalid address stays invalid";
  // A record's value has no type, so a MAC address may replace an address record of another size.
  EXPECT_TRUE(ips.SetMacAddr(1, QelMacAddr("01:02:03:04:05:06")));
  EXPECT_EQ(ips.GetMacAddr(1), QelMacAddr("01:02:03:04:05:06"));
}

TEST(Mif, RemoveTakesTheFirstRecordOfTheOid) {
  Mif m;
  m.AddInt(1, 1);
  m.AddInt(2, 2);
  m.AddInt(1, 3);
  EXPECT_TRUE(m.Remove(1));
  EXPECT_EQ(m.GetInt(1), 3);
  EXPECT_EQ(m.GetInt(2), 2);
  // Two 8-byte int records remain: the second record of OID 1 and the one of OID 2.
  EXPECT_EQ(m.Length(), 16u);
  EXPECT_FALSE(m.Remove(9));
}

// TryGetStr needs room for the NUL. TryGetBin with a null buffer reports the length only, leaves
// len unchanged when the buffer is too small, and sets len to the value size on success.
// TryGetInt64 clears its output before the lookup.
TEST(Mif, TryGetForms) {
  Mif m;
  m.AddStr(1, "abcd");
  char text[5];
  EXPECT_TRUE(m.TryGetStr(1, text, 5));
  EXPECT_STREQ(text, "abcd");
  EXPECT_FALSE(m.TryGetStr(1, text, 4)) << "room for the NUL is required";

  std::uint8_t buf[8];
  int len = 0;
  EXPECT_TRUE(m.TryGetBin(1, nullptr, &len));
  EXPECT_EQ(len, 4) << "null buffer: length only";
  len = 3;
  EXPECT_FALSE(m.TryGetBin(1, buf, &len));
  EXPECT_EQ(len, 3);
  len = 8;
  EXPECT_TRUE(m.TryGetBin(1, buf, &len));
  EXPECT_EQ(len, 4);
  EXPECT_FALSE(m.TryGetBin(1, buf, nullptr));
  EXPECT_FALSE(m.TryGetBinPtr(1, nullptr, nullptr));

  m.AddStr(2, "abc");
  std::int64_t wide = 99;
  EXPECT_FALSE(m.TryGetInt64(2, &wide));
  EXPECT_EQ(wide, 0) << "cleared before the lookup";
  std::vector<std::uint8_t> bytes{9};
  EXPECT_FALSE(m.TryGetBin(7, bytes));
  EXPECT_TRUE(bytes.empty());
}

// Attach takes the buffer, its capacity and the bytes already used; a used count above the
// capacity, or a null buffer, is refused. An attached buffer has a fixed size. For example, two
// 8-byte records fill the 16 bytes. Replacing record 1 with "ab" brings the length down to 14,
// leaving just room for the marker.
TEST(Mif, AttachedBuffersAreNeverGrownOrFreed) {
  std::uint8_t buf[16] = {};
  {
    Mif m;
    EXPECT_FALSE(m.Attach(buf, 8, 9));
    EXPECT_FALSE(m.Attach(nullptr, 8, 0));
    ASSERT_TRUE(m.Attach(buf, sizeof buf, 0));
    EXPECT_TRUE(m.AddInt(1, 1));
    int free = 0;
    EXPECT_TRUE(m.FreeSpace(&free));
    EXPECT_EQ(free, 8);
    EXPECT_TRUE(m.AddInt(2, 2));
    EXPECT_FALSE(m.AddInt(3, 3)) << "full";
    EXPECT_FALSE(m.AddEnd());
    EXPECT_EQ(m.Length(), 16u);
    EXPECT_FALSE(m.SetInt64(1, 1LL << 40)) << "the longer form does not fit";
    EXPECT_TRUE(m.SetBin(1, "ab", 2)) << "the shorter one does";
    EXPECT_EQ(m.Length(), 14u);
    EXPECT_TRUE(m.AddEnd());
    EXPECT_FALSE(m.Allocate(32));
  }  // the destructor lets buf go
  EXPECT_EQ(buf[0], 1);
  // Record 2 now starts at byte 6, because the shorter record 1 pulled it down from byte 8.
  EXPECT_EQ(buf[6], 2);
  Mif owned;
  // FreeSpace reports only on attached storage.
  EXPECT_FALSE(owned.FreeSpace(nullptr));
}

// The plain functions return 1 or 0 and work on a caller's bytes, here with no marker. MifSetInt
// only overwrites a 4-byte record in place, never resizes a record and never appends one, so
// failed calls leave the buffer untouched.
TEST(Mif, PlainFunctionsReadAndPatchACallersBuffer) {
  Mif source;
  source.AddInt(1, 42);
  source.AddStr(2, "name");
  source.AddInt64(3, 1LL << 40);
  source.AddIpAddr(4, QelIpAddr("10.0.0.1"));
  Bytes buf = contents(source);
  const auto len = static_cast<std::uint32_t>(buf.size());

  int value = 0;
  EXPECT_EQ(MifGetInt(buf.data(), len, 1, &value), 1);
  EXPECT_EQ(value, 42);
  std::string text;
  EXPECT_EQ(MifGetString(buf.data(), len, 2, text), 1);
  EXPECT_EQ(text, "name");
  char small[4];
  EXPECT_EQ(MifGetStr(buf.data(), len, 2, small, sizeof small), 0);
  std::int64_t wide = 0;
  EXPECT_EQ(MifGetInt64(buf.data(), len, 3, &wide), 1);
  EXPECT_EQ(wide, 1LL << 40);
  QelIpAddr ip;
  EXPECT_EQ(MifGetIpAddrV4(buf.data(), len, 4, &ip), 1);
  EXPECT_EQ(ip, QelIpAddr("10.0.0.1"));
  const std::uint8_t* ptr = nullptr;
  int ptrLen = 0;
  EXPECT_EQ(MifGetBinPtr(buf.data(), len, 2, &ptr, &ptrLen), 1);
  // Offset 12 is the 8-byte record 1 plus the 4-byte header of record 2.
  EXPECT_EQ(ptr, buf.data() + 12) << "points into the caller's buffer";
  EXPECT_EQ(MifGetInt(nullptr, len, 1, &value), 0);
  EXPECT_EQ(MifGetInt(buf.data(), 0, 1, &value), 0);

  EXPECT_EQ(MifSetInt(buf.data(), len, 1, 7), 1);
  EXPECT_EQ(MifGetInt(buf.data(), len, 1, &value), 1);
  EXPECT_EQ(value, 7);
  const Bytes before = buf;
  EXPECT_EQ(MifSetInt(buf.data(), len, 3, 7), 0) << "an 8-byte record keeps its size";
  EXPECT_EQ(MifSetInt(buf.data(), len, 9, 7), 0) << "no room to add";
  EXPECT_EQ(buf, before);
}

TEST(Mif, RangeTexts) {
  struct Case {
    Bytes value;
    bool asIp;
    const char* text;
  } cases[] = {
      {{5, 5}, false, "5"},
      {{1, 200}, false, "1-200"},
      {{0x10, 0x00, 0x20, 0x00}, false, "16-32"},
      {{1, 0, 0, 0x80, 2, 0, 0, 0x80}, false, "2147483649-2147483650"},
      {{1, 0, 0, 10, 1, 0, 0, 10}, true, "10.0.0.1"},
      {{1, 0, 0, 10, 0xFE, 0, 0, 10}, true, "10.0.0.1-10.0.0.254"},
      {{1, 2}, true, "1-2"},
  };
  for (const auto& c : cases) {
    char buf[64];
    int written = -1;
    EXPECT_TRUE(MifRangeToText(c.value.data(), static_cast<int>(c.value.size()), buf, sizeof buf, &written, c.asIp));
    EXPECT_STREQ(buf, c.text);
    EXPECT_EQ(written, static_cast<int>(std::strlen(c.text)));
  }
  char buf[8];
  // An odd length cannot split into two halves.
  EXPECT_FALSE(MifRangeToText(Bytes{1, 2, 3}.data(), 3, buf, sizeof buf, nullptr, false));
  EXPECT_TRUE(MifRangeToText(Bytes{1, 0, 0, 10, 0xFE, 0, 0, 10}.data(), 8, buf, sizeof buf, nullptr, true));
  // The 8-byte buffer holds 7 characters and a NUL, and truncation still reports success.
  EXPECT_STREQ(buf, "10.0.0.") << "cut to the buffer";

  Mif m;
  m.AddRecord(1, Bytes{1, 0, 0, 10, 1, 0, 0, 10}.data(), 8);
  m.AddRecord(1, Bytes{9}.data(), 1);  // no range: skipped
  m.AddRecord(1, Bytes{3, 7}.data(), 2);
  char list[64];
  // Ranges are joined with ", ", and a value that is not a range is skipped.
  EXPECT_TRUE(m.GetRangeListText(1, list, sizeof list, true));
  EXPECT_STREQ(list, "10.0.0.1, 3-7");
  EXPECT_FALSE(m.GetRangeListText(2, list, sizeof list, true));
  const Bytes raw = contents(m);
  EXPECT_EQ(MifGetRangeListText(raw.data(), static_cast<std::uint32_t>(raw.size()), 1, list, sizeof list, false), 1);
  EXPECT_STREQ(list, "167772161, 3-7");
}

// Reset keeps the block and zeroes it. Assign copies correctly even from inside the container's
// own block. SetLength refuses a length beyond the 10 bytes held. Assign(nullptr, 0) drops the
// storage.
TEST(Mif, StorageLifecycle) {
  Mif m;
  ASSERT_TRUE(m.Allocate(64));
  EXPECT_EQ(m.Capacity(), 64u);
  m.AddStr(1, "secret");
  const std::uint8_t* block = m.Data();
  m.Reset();
  EXPECT_EQ(m.Length(), 0u);
  EXPECT_EQ(m.Data(), block) << "the block stays";
  EXPECT_EQ(m.Capacity(), 64u);
  EXPECT_EQ(std::count(block, block + 64, 0), 64) << "and is wiped";

  m.AddStr(1, "0123456789");
  ASSERT_TRUE(m.Assign(m.Data() + 4, 10)) << "from inside its own block";
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.Data()), m.Length()), "0123456789");
  EXPECT_FALSE(m.SetLength(11));
  EXPECT_TRUE(m.SetLength(4));
  ASSERT_TRUE(m.Assign(nullptr, 0));
  EXPECT_EQ(m.Data(), nullptr);

  Mif grown;
  // 500 records of 8 bytes force the storage to grow several times past its first size.
  for (int i = 0; i < 500; ++i) {
    ASSERT_TRUE(grown.AddInt(static_cast<std::uint16_t>(i), i));
  }
  EXPECT_EQ(grown.GetInt(499), 499);
  Mif moved(std::move(grown));
  EXPECT_EQ(moved.GetInt(0), 0);
  EXPECT_EQ(grown.Length(), 0u);

  Mif self;
  self.AddStr(1, "abc");
  int len = 0;
  const std::uint8_t* value = self.GetBinPtr(1, &len);
  // Each add may move the block, so the pointer into record 1 is fetched again after every add;
  // AddBin must read its source before any move.
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(self.AddBin(2, value, static_cast<std::uint16_t>(len))) << "a value from its own block";
    value = self.GetBinPtr(1, &len);
  }
  EXPECT_EQ(self.GetStr(2, 300), "abc");
}

TEST(Mif, TextOutputs) {
  Mif m;
  m.AddInt(3, 1);
  m.AddEnd();
  EXPECT_EQ(dumped(m), "pos=0 \t oid=3 \t len=4\n");
  testing::internal::CaptureStdout();
  m.Print();
  // Print writes the length and every byte in lower-case hex, including the marker, which Dump
  // leaves out.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Len  : 10\nData : 03 00 04 00 01 00 00 00 ff ff \n");
}

TEST(Mif, TlvRecordOfAMessageBuffer) {
  Mif m;
  m.AddInt(1, 2);
  MsgBuf buf;
  // The tag and the length are written big-endian, unlike the Mif's own little-endian records, and
  // the 8 Mif bytes follow unchanged, with no marker added.
  putTlvMif(buf, 0x0102, m);
  const Bytes expected = {0x01, 0x02, 0x00, 0x08, 0x01, 0x00, 0x04, 0x00, 0x02, 0x00, 0x00, 0x00};
  EXPECT_EQ(Bytes(buf.data(), buf.data() + buf.length()), expected);
}

}  // namespace
