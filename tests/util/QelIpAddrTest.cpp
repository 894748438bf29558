/*
 * Tests QelIpAddr, which holds an IPv4 or IPv6 address as 4 or 16 bytes, with length 0 meaning
 * invalid, and the free helpers around it. Tables fix parsing and printing, including IPv6
 * zero-run compression and dotted IPv4 tails. Other tests cover mapped-address equality, ordering
 * across families, text into caller buffers, host-order and raw construction, masks and bitwise
 * operators, socket addresses, streams, and prefix-range conversions in integer, text and byte
 * form. A fuzz test checks the parser against inet_pton and the printer against inet_ntop.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>

#include "util/QelIpAddr.h"

namespace {

TEST(QelIpAddr, ParseAndPrint) {
  struct Case {
    const char* text;
    int length;  // 0: must not parse
    const char* printed;
  };
  // IPv4 parts may carry any number of leading zeros, which are read as decimal and dropped when
  // printing. In IPv6, the longest run of zero groups becomes ::, the leftmost one on a tie as in
  // 1:0:0:2:0:0:3:4, while a single zero group stays written out.
  const Case cases[] = {
      {"192.168.001.010", 4, "192.168.1.10"},
      {"0.0.0.0", 4, "0.0.0.0"},
      {"255.255.255.255", 4, "255.255.255.255"},
      {"000000001.2.3.4", 4, "1.2.3.4"},
      {"1.2.3", 0, ""},
      {"1.2.3.4.5", 0, ""},
      {"256.1.1.1", 0, ""},
      {"1..2.3", 0, ""},
      {".1.2.3", 0, ""},
      {"1.2.3.4.", 0, ""},
      {"1.2.3.-4", 0, ""},
      {" 1.2.3.4", 0, ""},
      {"0x1.2.3.4", 0, ""},
      {"", 0, ""},
      {"::ffff:10.1.2.3", 16, "::ffff:10.1.2.3"},
      {"::1.2.3.4", 16, "::1.2.3.4"},
      {"fe80:0:0:0:1:0:0:1", 16, "fe80::1:0:0:1"},
      {"1:0:0:2:0:0:3:4", 16, "1::2:0:0:3:4"},
      {"1:0:0:2:0:0:0:3", 16, "1:0:0:2::3"},
      {"1:0:2:3:4:5:6:7", 16, "1:0:2:3:4:5:6:7"},
      {"::", 16, "::"},
      {"::1", 16, "::1"},
      {"1::", 16, "1::"},
      {"FE80::ABCD", 16, "fe80::abcd"},
      {"0000:0000::00001", 16, "::1"},
      {"1:2:3:4:5:6:7::", 16, "1:2:3:4:5:6:7:0"},
      {"1:2:3:4:5:6:1.2.3.4", 16, "1:2:3:4:5:6:102:304"},
      {"1:2:3:4:5:6:7", 0, ""},
      {"1:2:3:4:5:6:7:8:9", 0, ""},
      {"1:2:3:4:5:6:7::8", 0, ""},
      {"1::2::3", 0, ""},
      {":1::2", 0, ""},
      {":::", 0, ""},
      {"1:", 0, ""},
      {"1::2:", 0, ""},
      {"10000::", 0, ""},
      {"::g", 0, ""},
      {"1:2:3:4:5:6:7:1.2.3.4", 0, ""},
      {"::1.2.3", 0, ""},
      {"::1.2.3.4:5", 0, ""},
  };
  for (const auto& c : cases) {
    // A fresh object per row, so a failed parse is checked from the empty state: length 0 and
    // empty text.
    QelIpAddr a;
    // parse reports whether the text was read, and the length then tells the family: 4 or 16.
    EXPECT_EQ(a.parse(c.text), c.length != 0) << c.text;
    EXPECT_EQ(a.length(), c.length) << c.text;
    EXPECT_STREQ(a.toString(), c.printed) << c.text;
    EXPECT_EQ(a.toStdString(), c.printed) << c.text;
  }
}

TEST(QelIpAddr, ParseV4AndV6OnlyAcceptTheirFamily) {
  QelIpAddr a;
  EXPECT_FALSE(a.parseV6("1.2.3.4"));
  EXPECT_FALSE(a.parseV4("::1"));
  EXPECT_TRUE(a.parseV6("::1"));
  // A failed parse, even of a null pointer, clears the address the previous call parsed.
  EXPECT_FALSE(a.parse(nullptr));
  EXPECT_FALSE(a.isValid());
}

TEST(QelIpAddr, MappedFormEqualsItsIpV4Address) {
  const QelIpAddr v4("10.1.2.3");
  const QelIpAddr mapped("::ffff:10.1.2.3");
  ASSERT_EQ(mapped.length(), 16);
  EXPECT_TRUE(mapped.isMapped());
  // A mapped IPv6 address equals the IPv4 address it embeds, whichever operand comes first.
  EXPECT_EQ(v4, mapped);
  EXPECT_EQ(mapped, v4);
  EXPECT_EQ(mapped.toUint32(), 0x0a010203u);
  // Only the ::ffff: form counts; ::a.b.c.d is a distinct IPv6 address.
  EXPECT_NE(v4, QelIpAddr("::10.1.2.3"));

  QelIpAddr converted(v4);
  EXPECT_TRUE(converted.toMapped());
  EXPECT_EQ(converted.length(), 16);
  EXPECT_STREQ(converted.toString(), "::ffff:10.1.2.3");
  EXPECT_TRUE(converted.fromMapped());
  EXPECT_EQ(converted.length(), 4);
  EXPECT_FALSE(converted.fromMapped());
  // An IPv6 address that is not mapped has no IPv4 number and gives 0.
  EXPECT_EQ(QelIpAddr("::1").toUint32(), 0u);
}

TEST(QelIpAddr, OrderingAcrossFamilies) {
  const QelIpAddr a("10.0.0.5");
  const QelIpAddr mappedNext("::ffff:10.0.0.6");
  const QelIpAddr v6("::1");
  const QelIpAddr invalid;
  EXPECT_TRUE(a < mappedNext);
  EXPECT_TRUE(a <= mappedNext);
  EXPECT_TRUE(mappedNext > a);
  EXPECT_FALSE(a >= mappedNext);

  // An IPv4 address and a plain IPv6 address are unordered; so is an invalid one.
  for (const auto& [x, y] : {std::pair{a, v6}, std::pair{v6, a}, std::pair{invalid, invalid},
                             std::pair{a, invalid}}) {
    EXPECT_FALSE(x < y) << x << " " << y;
    EXPECT_FALSE(x <= y) << x << " " << y;
    EXPECT_FALSE(x > y) << x << " " << y;
    EXPECT_FALSE(x >= y) << x << " " << y;
    EXPECT_FALSE(x == y) << x << " " << y;
    EXPECT_TRUE(x != y) << x << " " << y;
  }

  // IPv4 values compare as numbers, not by their first byte in memory order only.
  EXPECT_TRUE(QelIpAddr("9.255.255.255") < QelIpAddr("10.0.0.0"));
  // IPv6 addresses order from the most significant byte: fe80 beats fe7f in the first group
  // whatever follows.
  EXPECT_TRUE(QelIpAddr("fe80::1") > QelIpAddr("fe7f::ffff"));
  EXPECT_TRUE(QelIpAddr("::2") >= QelIpAddr("::2"));
  // IpCompareText parses both texts and applies the comparison its first argument selects,
  // returning 1 or 0; text that does not parse gives 0 even against itself.
  EXPECT_EQ(IpCompareText(1, "10.0.0.1", "::ffff:10.0.0.1"), 1);
  EXPECT_EQ(IpCompareText(2, "10.0.0.1", "10.0.0.2"), 1);
  EXPECT_EQ(IpCompareText(3, "10.0.0.1", "10.0.0.2"), 0);
  EXPECT_EQ(IpCompareText(4, "10.0.0.2", "10.0.0.2"), 1);
  EXPECT_EQ(IpCompareText(5, "10.0.0.1", "10.0.0.2"), 0);
  EXPECT_EQ(IpCompareText(6, "10.0.0.1", "10.0.0.1"), 0);
  EXPECT_EQ(IpCompareText(1, "x", "x"), 0);
}

TEST(QelIpAddr, TextIntoCallerBuffers) {
  const std::uint8_t bytes[4] = {10, 1, 2, 3};
  char out[9];
  // IpV4ToText returns the buffer on success and null when the size cannot hold the text and its
  // NUL.
  EXPECT_EQ(IpV4ToText(bytes, out, 8), nullptr);  // "10.1.2.3" without room for its NUL
  EXPECT_EQ(IpV4ToText(bytes, out, 9), out);
  EXPECT_STREQ(out, "10.1.2.3");

  const QelIpAddr v6("fe80::1");
  char small[7];
  // fe80::1 needs 8 bytes with its NUL, one more than the 7 given.
  EXPECT_FALSE(v6.toText(small, sizeof small));
  EXPECT_FALSE(QelIpAddr().toText(out, sizeof out));
  EXPECT_STREQ(QelIpAddr().toString(), "");
}

TEST(QelIpAddr, HostOrderAndRawForms) {
  // A plain integer is taken in host order, so 0x0a000001 reads as 10.0.0.1.
  QelIpAddr a(0x0a000001u);
  EXPECT_STREQ(a.toString(), "10.0.0.1");
  EXPECT_EQ(a.byteAt(0), 10);
  EXPECT_EQ(a.byteAt(3), 1);
  // byteAt past the address length returns 0.
  EXPECT_EQ(a.byteAt(4), 0);
  EXPECT_EQ(a.family(), AF_INET);

  const std::uint32_t host = 0xc0a80102u;
  // The pointer is read as one host-order 32-bit number of the given length.
  EXPECT_TRUE(a.setHostOrder(&host, 4));
  EXPECT_STREQ(a.toString(), "192.168.1.2");
  // The IPv6 setter refuses any length other than 16.
  EXPECT_FALSE(a.setHostOrderV6(&host, 4));

  const std::uint8_t raw[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
  // The sixteen bytes are taken in the order given, as the printed 2001:db8::5 shows.
  EXPECT_TRUE(a.setHostOrderV6(raw, 16));
  EXPECT_STREQ(a.toString(), "2001:db8::5");
  EXPECT_EQ(a.family(), AF_INET6);
  // A length other than 4 or 16 is refused and leaves the address invalid.
  EXPECT_FALSE(a.assign(raw, 5));
  EXPECT_FALSE(a.isValid());
  EXPECT_FALSE(QelIpAddr(raw, 8).isValid());
  EXPECT_EQ(QelIpAddr(raw, 16), QelIpAddr("2001:db8::5"));
}

TEST(QelIpAddr, SpecialAddressesAndMasks) {
  QelIpAddr a;
  a.setLoopbackV4();
  EXPECT_TRUE(a.isLoopback());
  a.setLoopbackV6();
  EXPECT_TRUE(a.isLoopback());
  EXPECT_FALSE(QelIpAddr("127.0.0.2").isLoopback());
  EXPECT_FALSE(QelIpAddr("::ffff:127.0.0.1").isLoopback());
  a.setAnyV6();
  EXPECT_TRUE(a.isValid());
  // The all-zero address is valid but counts as not set.
  EXPECT_FALSE(a.isSet());

  EXPECT_TRUE(a.setPrefixMaskV4(0));
  EXPECT_STREQ(a.toString(), "0.0.0.0");
  // 20 leading one bits fill two bytes and four bits of the third, and 11110000 is 240.
  EXPECT_TRUE(a.setPrefixMaskV4(20));
  EXPECT_STREQ(a.toString(), "255.255.240.0");
  EXPECT_TRUE(a.setPrefixMaskV4(32));
  EXPECT_STREQ(a.toString(), "255.255.255.255");
  EXPECT_FALSE(a.setPrefixMaskV4(33));
  a.setAnyV6();
  // 68 bits are four full 16-bit groups plus four bits, which gives f000 in the fifth group.
  EXPECT_TRUE(a.setPrefixMaskV6(68));
  EXPECT_STREQ(a.toString(), "ffff:ffff:ffff:ffff:f000::");
  // Prefix lengths above the family's bit count are refused.
  EXPECT_FALSE(a.setPrefixMaskV6(129));

  QelIpAddr host("10.1.2.3");
  QelIpAddr mask;
  mask.setPrefixMaskV4(16);
  const QelIpAddr net = host & mask;
  EXPECT_STREQ(net.toString(), "10.1.0.0");
  EXPECT_EQ(host, net);  // the left operand changes too
  EXPECT_STREQ((~mask).toString(), "0.0.255.255");
  // OR with the inverted mask sets every host bit, giving the highest address of the /16.
  EXPECT_STREQ((host | ~mask).toString(), "10.1.255.255");
}

TEST(QelIpAddr, SocketAddresses) {
  sockaddr_in6 storage{};
  auto* out = reinterpret_cast<sockaddr*>(&storage);
  const QelIpAddr v4("192.0.2.7");
  // toSockaddr fills the socket address for the address's family, stores the port in network byte
  // order and returns the number of bytes written.
  ASSERT_EQ(v4.toSockaddr(out, sizeof storage, 4711), sizeof(sockaddr_in));
  const auto* in = reinterpret_cast<const sockaddr_in*>(&storage);
  EXPECT_EQ(ntohs(in->sin_port), 4711);
  QelIpAddr back;
  EXPECT_TRUE(back.fromSockaddr(out));
  EXPECT_EQ(back, v4);

  const QelIpAddr v6("2001:db8::1");
  ASSERT_EQ(v6.toSockaddr(out, sizeof storage, 53), sizeof(sockaddr_in6));
  EXPECT_EQ(ntohs(storage.sin6_port), 53);
  EXPECT_TRUE(back.fromSockaddr(out));
  EXPECT_EQ(back.toStdString(), "2001:db8::1");

  // An IPv6 address does not fit a plain IPv4 socket address; the output is zeroed.
  sockaddr_in small{};
  small.sin_port = 1;
  // When the family's structure does not fit in the given size, 0 is returned and the output is
  // cleared, as the reset port shows.
  EXPECT_EQ(v6.toSockaddr(reinterpret_cast<sockaddr*>(&small), sizeof small, 53), 0u);
  EXPECT_EQ(small.sin_port, 0);
  EXPECT_EQ(QelIpAddr().toSockaddr(out, sizeof storage, 53), 0u);

  storage.sin6_family = AF_UNIX;
  // A socket address of any family other than IPv4 or IPv6 is refused and leaves the target
  // invalid.
  EXPECT_FALSE(back.fromSockaddr(out));
  EXPECT_FALSE(back.isValid());
}

TEST(QelIpAddr, StreamOperators) {
  std::ostringstream out;
  // An invalid address prints a fixed note instead of address text.
  out << QelIpAddr("10.0.0.1") << " " << QelIpAddr();
  EXPECT_EQ(out.str(), "10.0.0.1 (invalid IP address)");

  std::istringstream in("  fe80::1 nonsense");
  QelIpAddr a;
  // Extraction skips leading blanks and reads one word; the next word does not parse, so the
  // stream enters the failed state.
  EXPECT_TRUE(in >> a);
  EXPECT_STREQ(a.toString(), "fe80::1");
  EXPECT_FALSE(in >> a);
}

TEST(QelIpAddr, RangesAndPrefixes) {
  std::uint32_t low = 0;
  std::uint32_t high = 0;
  struct V4Case {
    const char* address;
    int n;
    const char* low;  // null: refused
    const char* high;
  };
  const V4Case v4Cases[] = {
      {"10.1.2.3", 24, "10.1.2.0", "10.1.2.255"},
      {"10.1.2.3", 0, "0.0.0.0", "255.255.255.255"},
      {"10.1.2.3", 32, "10.1.2.3", "10.1.2.3"},
      {"10.1.2.3", 9, "10.0.0.0", "10.127.255.255"},
      {"10.1.2.3", 33, nullptr, nullptr},
      {"10.1.2.3", -1, nullptr, nullptr},
  };
  for (const auto& c : v4Cases) {
    std::uint32_t address;
    ASSERT_EQ(inet_pton(AF_INET, c.address, &address), 1);
    const int ok = IpV4RangeFromPrefix(address, c.n, &low, &high);
    ASSERT_EQ(ok, c.low != nullptr ? 1 : 0) << c.address << "/" << c.n;
    if (!ok) continue;
    char text[16];
    EXPECT_STREQ(inet_ntop(AF_INET, &low, text, sizeof text), c.low);
    EXPECT_STREQ(inet_ntop(AF_INET, &high, text, sizeof text), c.high);

    // The range found is exactly the prefix it came from.
    std::uint32_t network = 0;
    int n = -1;
    EXPECT_EQ(IpV4PrefixFromRange(low, high, &network, &n), 1);
    EXPECT_EQ(n, c.n);
    EXPECT_EQ(network, low);
  }
  std::uint32_t network = 0;
  int n = -1;
  EXPECT_EQ(IpV4PrefixFromRange(htonl(0x0a000001), htonl(0x0a0000ff), &network, &n), 0);
  EXPECT_EQ(n, 24);
  EXPECT_EQ(network, htonl(0x0a000000));
  // A null output pointer is refused.
  EXPECT_EQ(IpV4RangeFromPrefix(0, 8, nullptr, &high), 0);

  struct TextCase {
    const char* address;
    int n;
    const char* low;  // null: refused
    const char* high;
  };
  const TextCase textCases[] = {
      {"192.168.77.1", 16, "192.168.0.0", "192.168.255.255"},
      {"fe80::1:2", 64, "fe80::", "fe80::ffff:ffff:ffff:ffff"},
      {"2001:db8::", 0, "::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"2001:db8::7", 128, "2001:db8::7", "2001:db8::7"},
      {"2001:db8::", 129, nullptr, nullptr},
      {"10.0.0.1", 33, nullptr, nullptr},
      {"not an address", 8, nullptr, nullptr},
  };
  for (const auto& c : textCases) {
    char lowText[64];
    char highText[64];
    // The text form works for either family, which comes from the parsed address, so /33 fails for
    // IPv4 text while IPv6 allows up to 128.
    const int ok = IpRangeTextFromPrefix(c.address, c.n, lowText, sizeof lowText, highText,
                                         sizeof highText);
    ASSERT_EQ(ok, c.low != nullptr ? 1 : 0) << c.address << "/" << c.n;
    if (!ok) continue;
    EXPECT_STREQ(lowText, c.low);
    EXPECT_STREQ(highText, c.high);

    char networkText[64];
    int found = -1;
    EXPECT_EQ(IpPrefixTextFromRange(lowText, highText, networkText, sizeof networkText, &found), 1);
    EXPECT_EQ(found, c.n);
    EXPECT_STREQ(networkText, c.low);

    // The byte form reads back what it writes.
    std::uint8_t bytes[32];
    unsigned size = 2;
    // A size of 2 is too small: the call returns 0 and reports the size needed for two addresses,
    // 8 bytes for IPv4 and 32 for IPv6.
    EXPECT_EQ(IpRangeBytesFromPrefix(c.address, c.n, bytes, &size), 0);
    EXPECT_EQ(size, 2 * QelIpAddr(c.address).length());
    ASSERT_EQ(IpRangeBytesFromPrefix(c.address, c.n, bytes, &size), 1);
    found = -1;
    EXPECT_EQ(IpPrefixFromRangeBytes(bytes, size, networkText, sizeof networkText, &found), 1);
    EXPECT_EQ(found, c.n);
    EXPECT_STREQ(networkText, c.low);
  }

  int found = -1;
  // Range ends of different families give no prefix.
  EXPECT_EQ(IpPrefixFromRange(QelIpAddr("10.0.0.0"), QelIpAddr("::ffff"), &found), 0);
  // fe80:: to fe80::2 covers three addresses, not a whole block, so the result is 0. The ends
  // first differ in bit 1, so the covering prefix is 128 - 2 = 126.
  EXPECT_EQ(IpPrefixFromRange(QelIpAddr("fe80::"), QelIpAddr("fe80::2"), &found), 0);
  EXPECT_EQ(found, 126);
}

// Mutated address texts never crash the parser; whatever parses prints to a text that parses
// back to the same address, and whatever the C library's inet_pton accepts parses to the same
// bytes. Printing is checked against inet_ntop, which follows the same compression rules.
TEST(QelIpAddr, FuzzParseAndPrint) {
  std::mt19937 rng(4711);
  const char* seeds[] = {"192.168.1.10", "0.0.0.0", "::ffff:10.1.2.3", "fe80::1:0:0:1",
                         "1:2:3:4:5:6:7:8", "::", "2001:db8::1.2.3.4", "1::2"};
  const std::string alphabet = "0123456789abcdefABCDEF:.x ";
  int parsed = 0;
  for (int round = 0; round < 20000; ++round) {
    // Each round starts from a valid seed and applies one to three random inserts, deletes or
    // replacements drawn from address characters plus x and space.
    std::string text = seeds[rng() % std::size(seeds)];
    for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0; --edits) {
      const std::size_t pos = text.empty() ? 0 : rng() % text.size();
      const char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0: text.insert(pos, 1, c); break;
        case 1: if (!text.empty()) text.erase(pos, 1); break;
        default: if (!text.empty()) text[pos] = c; break;
      }
    }
    QelIpAddr a;
    std::uint8_t expected[16];
    const bool ok = a.parse(text);
    for (const int af : {AF_INET, AF_INET6}) {
      // Any text the C library accepts for either family must parse here to the same bytes; texts
      // only this parser accepts are still round-tripped below.
      if (inet_pton(af, text.c_str(), expected) == 1) {
        ASSERT_TRUE(ok) << text;
        EXPECT_EQ(std::memcmp(expected, a.bytes(), af == AF_INET ? 4 : 16), 0) << text;
      }
    }
    if (!ok) continue;
    ++parsed;
    // Printing and parsing again must give the same address and the same family.
    const QelIpAddr back(a.toStdString());
    EXPECT_EQ(back, a) << text;
    EXPECT_EQ(back.length(), a.length()) << text;
  }
  EXPECT_GT(parsed, 1000);  // the mutations must reach the parser's accepting paths
  for (int round = 0; round < 20000; ++round) {
    std::uint8_t bytes[16] = {};
    for (int g = 0; g < 8; ++g) {
      // About half the groups stay zero, so :: runs, including ties between runs, appear often.
      if (rng() % 2 == 0) continue;
      // 0xffff is favoured so that the ::ffff: prefix of mapped addresses turns up; other values
      // keep only their low 16 bits.
      const auto value = rng() % 3 == 0 ? 0xffffu : rng();
      bytes[2 * g] = static_cast<std::uint8_t>(value >> 8);
      bytes[2 * g + 1] = static_cast<std::uint8_t>(value);
    }
    char expected[INET6_ADDRSTRLEN];
    ASSERT_NE(inet_ntop(AF_INET6, bytes, expected, sizeof expected), nullptr);
    const QelIpAddr a(bytes, 16);
    // inet_ntop is the reference for both zero-run compression and dotted IPv4 tails.
    EXPECT_STREQ(a.toString(), expected);
    EXPECT_EQ(QelIpAddr(expected), a) << expected;
  }
}

}  // namespace
