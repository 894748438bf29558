/*
 * Tests QelMacAddr, a six-byte hardware address, and two hex helpers. Parsing reads six two-digit
 * hex pairs split by single separators of any kind, as x, y, z, space and dot show, and prints
 * lowercase with colons; a failed parse keeps the previous value. Building from bytes needs
 * exactly six, ordering runs from the first byte, and the stream operators read and write the same
 * text form.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "util/QelMacAddr.h"

namespace {

TEST(QelMacAddr, ParseAndPrint) {
  struct Case {
    const char* text;
    const char* printed;  // null: must fail and leave the address unchanged
  };
  const Case cases[] = {
      {"00-1A-2b-3C-4d-5E", "00:1a:2b:3c:4d:5e"},
      {"ff:ff:ff:ff:ff:ff", "ff:ff:ff:ff:ff:ff"},
      {"01x23y45z67 89.ab", "01:23:45:67:89:ab"},
      {"00:1a:2b:3c:4d:5", nullptr},
      {"00:1a:2b:3c:4d:5ee", nullptr},
      {"00:1a:2b:3c:4d:5g", nullptr},
      {"0g:1a:2b:3c:4d:5e", nullptr},
      {"", nullptr},
  };
  const QelMacAddr before(std::string("11:22:33:44:55:66"));
  // Each row starts from a copy of a set address, so a failure can be seen to leave it untouched.
  for (const auto& c : cases) {
    QelMacAddr a(before);
    EXPECT_EQ(a.parse(c.text), c.printed != nullptr) << c.text;
    EXPECT_EQ(a.toString(), c.printed != nullptr ? c.printed : before.toString()) << c.text;
    // The std::string overload must give the same answer as the C-string one.
    EXPECT_EQ(a.parse(std::string(c.text)), c.printed != nullptr) << c.text;
  }
  EXPECT_FALSE(QelMacAddr().parse(nullptr));
  // An embedded NUL does not make a 17-character std::string parse.
  EXPECT_FALSE(QelMacAddr().parse(std::string("00:1a:2b:3c:4d:5\0", 17)));
  EXPECT_FALSE(QelMacAddr(std::string("nonsense")).isSet());
}

TEST(QelMacAddr, BytesAndOrdering) {
  const std::uint8_t bytes[6] = {0, 0, 0, 0, 1, 0};
  const QelMacAddr a(bytes, 6);
  EXPECT_EQ(a.toString(), "00:00:00:00:01:00");
  EXPECT_EQ(a.byteAt(4), 1);
  EXPECT_EQ(a.byteAt(6), 0);
  // Five bytes, like seven below, are refused and leave the address unset.
  EXPECT_FALSE(QelMacAddr(bytes, 5).isSet());

  QelMacAddr b;
  EXPECT_FALSE(b.setBytes(bytes, 7));
  EXPECT_FALSE(b.isSet());

  const QelMacAddr one(std::string("00:00:00:00:00:01"));
  EXPECT_TRUE(one < a);
  // 00:00:00:01:00:00 is greater although its last bytes are lower, because comparison starts at
  // the first byte.
  EXPECT_TRUE(QelMacAddr(std::string("00:00:00:01:00:00")) > QelMacAddr(std::string("00:00:00:00:ff:ff")));
  EXPECT_TRUE(one <= one);
  EXPECT_TRUE(one == QelMacAddr(one));
  EXPECT_TRUE(one != a);
}

TEST(QelMacAddr, StreamsAndHexHelpers) {
  std::istringstream in("00-11-22-33-44-55 bad");
  QelMacAddr a;
  EXPECT_TRUE(in >> a);
  std::ostringstream out;
  out << a;
  EXPECT_EQ(out.str(), "00:11:22:33:44:55");
  EXPECT_FALSE(in >> a);

  std::uint8_t v = 0;
  // HexNibble returns 1 and writes the digit's value; for a non-hex character it returns 0.
  EXPECT_EQ(HexNibble('F', &v), 1);
  EXPECT_EQ(v, 15);
  EXPECT_EQ(HexNibble('g', &v), 0);
  std::string text = "old";
  const std::uint8_t data[] = {0x01, 0xab};
  // The helper replaces the string's old content instead of appending to it, and puts the
  // separator only between bytes.
  HexWithSeparator(text, data, 2, '-');
  EXPECT_EQ(text, "01-ab");
  HexWithSeparator(text, data, 0, '-');
  EXPECT_EQ(text, "");
}

}  // namespace
