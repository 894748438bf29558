#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "pal/Text.h"

namespace qel {
namespace {

using Pieces = std::vector<std::string>;

TEST(Text, Split) {
  struct Case {
    std::string text;
    char separator;
    bool trimPieces;
    bool keepEmpty;
    Pieces expected;
  };
  const Case cases[] = {
      {"a=b", '=', true, false, {"a", "b"}},
      {"=b", '=', true, false, {"b"}},
      {"a=", '=', true, false, {"a"}},
      {"", '=', true, false, {}},
      {"", ',', false, true, {""}},
      {"a,,b,", ',', false, true, {"a", "", "b", ""}},
      {",,a,,,b,,", ',', false, false, {"a", "b"}},
      {" key = value ", '=', true, false, {"key", "value"}},
      {" key = value ", '=', false, false, {" key ", " value "}},
      {"a= =b", '=', true, false, {"a", "b"}},
      {"a= =b", '=', true, true, {"a", "", "b"}},
  };
  for (const auto& c : cases) {
    Pieces out{"stale"};
    split(c.text, c.separator, out, c.trimPieces, c.keepEmpty);
    EXPECT_EQ(out, c.expected) << '"' << c.text << "\" trim=" << c.trimPieces << " keepEmpty=" << c.keepEmpty;
  }
}

TEST(Text, TrimCaseAndSearch) {
  std::string blanks = " \t\r x y \r\n";
  EXPECT_EQ(trim(blanks), "x y");
  std::string quoted = "\"\" a \"";
  EXPECT_EQ(trim(quoted, '"'), " a ");
  std::string onlyBlanks = " \t ";
  EXPECT_EQ(trim(onlyBlanks), "");

  std::string mixed = "AbC\xC4z";
  EXPECT_EQ(toLowerCopy(mixed), "abc\xC4z");
  EXPECT_EQ(toUpper(mixed), "ABC\xC4Z");

  EXPECT_EQ(findNoCase("Path=%WinDir%", "%windir%"), 5u);
  EXPECT_EQ(findNoCase("abc", ""), 0u);
  EXPECT_EQ(findNoCase("abc", "abcd"), std::string_view::npos);
  EXPECT_EQ(findNoCase("abcABC", "abc", 1), 3u);
}

TEST(Text, JoinIndentAndReplace) {
  std::string out = "stale";
  join(Pieces{"a", "b", "c"}, "\\", out, false);
  EXPECT_EQ(out, "a\\b\\c");
  join(std::set<std::string>{"y", "x"}, ",", out, true);
  EXPECT_EQ(out, ",x,y,");
  join(Pieces{}, ",", out, true);
  EXPECT_EQ(out, "");
  join(std::pair<std::string, std::string>{"k", "v"}, "=", out);
  EXPECT_EQ(out, "k=v");

  EXPECT_EQ(indent("  first \n\n \t\nsecond", 2), "\t\tfirst\n\t\tsecond");

  std::string text = "aaa";
  EXPECT_EQ(replaceAll(text, "a", "aa"), 3u) << "inserted text must not be searched again";
  EXPECT_EQ(text, "aaaaaa");
  EXPECT_EQ(replaceAll(text, "", "x"), 0u);
  std::string path = "a/b\\c";
  EXPECT_EQ(replaceChar(path, '/', '\\'), 1u);
  EXPECT_EQ(path, "a\\b\\c");
  std::string noisy = "a: b\tc";
  EXPECT_EQ(replaceAnyOf(noisy, ": \t", ""), 3u);
  EXPECT_EQ(noisy, "abc");
  std::string markers = "<x>";
  EXPECT_EQ(replaceAnyOf(markers, "<>", "<>"), 2u);
  EXPECT_EQ(markers, "<>x<>");
}

TEST(Text, PadToWidth) {
  EXPECT_EQ(padded("ab", 4, '.'), "ab..");
  EXPECT_EQ(padded("abcdef", 3), "abc");
  EXPECT_EQ(padded("", 0), "");
  // Bytes that are no multibyte text in the current locale count one each.
  EXPECT_EQ(padded("\xff\xfe", 3, '-'), "\xff\xfe-");
}

TEST(Text, FormatPositionalAndLong) {
  EXPECT_EQ(format("%d-%s", 7, "x"), "7-x");
  EXPECT_EQ(format("%2$s %1$s", "world", "hello"), "hello world");
  EXPECT_EQ(format("%s", ""), "");
  const std::string longText(40000, 'z');
  const std::string formatted = format("<%s>", longText.c_str());
  EXPECT_EQ(formatted.size(), 40002u);
  EXPECT_EQ(formatted, "<" + longText + ">");
  const std::string exact(128, 'q');
  EXPECT_EQ(format("%s", exact.c_str()), exact);
}

TEST(Text, Banner) {
  EXPECT_EQ(banner("X"), std::string(37, ' ') + "-----\n" + std::string(37, ' ') + "> X <\n" +
                             std::string(37, ' ') + "-----");
  const std::string wide(77, 't');
  EXPECT_EQ(banner(wide), std::string(81, '-') + "\n> " + wide + " <\n" + std::string(81, '-'));
}

TEST(Text, WrapText) {
  struct Case {
    std::string text;
    unsigned width;
    int indent;
    std::string expected;
  };
  const Case cases[] = {
      {"abcd efgh ijkl", 10, 0, "abcd efgh \nijkl"},
      {"ab abcdefghijklmno cd", 10, 0, "ab \nabcdefghijklmno \ncd"},
      {"abcd efgh ijkl", 10, 2, "  abcd efgh \n  ijkl"},
      {"one\ntwo\n", 10, 0, "one\ntwo\n"},
      {"", 10, 1, " "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wrapText(c.text, c.width, c.indent), c.expected) << c.text;
  }
}

TEST(Text, BytesToHexAndBack) {
  const std::uint8_t bytes[] = {0x01, 0xAB};
  EXPECT_EQ(bytesToHex(bytes, 2, ':', true), "01:AB");
  EXPECT_EQ(bytesToHex(bytes, 2), "01ab");
  EXPECT_EQ(bytesToHex(bytes, 0, ':'), "");
  EXPECT_EQ(bytesToHex(nullptr, 0), "");
  EXPECT_EQ(bytesToHex(nullptr, 3), "<null>");

  struct Case {
    std::string text;
    std::vector<std::uint8_t> expected;
  };
  const Case cases[] = {
      {"01:ab", {0x01, 0xAB}},
      {"01 AB\n\tff", {0x01, 0xAB, 0xFF}},
      {"", {}},
      {"1", {}},
      {"0g", {}},
      {"+f", {}},
      {"-1", {}},
      {"0x", {}},
      {"01:0", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hexToBytes(c.text), c.expected) << '"' << c.text << '"';
  }
}

TEST(Text, EscapeControlCharacters) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"alice", "alice"},
      {"", ""},
      {std::string("a\0b", 3), "a\\x00b"},
      {"line\r\nforged [x]", "line\\x0d\\x0aforged [x]"},
      {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
      // Backslashes (DOMAIN\user) and well-formed UTF-8 stay as they are: an umlaut, CJK, an
      // emoji, the first code point above the C1 controls (no-break space), the last ones
      // below a surrogate and of Unicode.
      {"DOMAIN\\user M\xc3\xbcller \xe6\x97\xa5 \xf0\x9f\x98\x80 \xc2\xa0 \xed\x9f\xbf \xf4\x8f\xbf\xbf",
       "DOMAIN\\user M\xc3\xbcller \xe6\x97\xa5 \xf0\x9f\x98\x80 \xc2\xa0 \xed\x9f\xbf \xf4\x8f\xbf\xbf"},
      // C1 controls in UTF-8 (CSI, the first and the last), and as raw bytes (NEL, CSI).
      {"a\xc2\x9b" "2J\xc2\x80\xc2\x9f\x85\x9b" "2J", "a\\xc2\\x9b" "2J\\xc2\\x80\\xc2\\x9f\\x85\\x9b" "2J"},
      // Bytes that are no part of well-formed UTF-8: the ANSI code page's umlaut, lone
      // continuation bytes, bytes never used, overlong forms of '/', a surrogate, a code point
      // beyond U+10FFFF.
      {"M\xfcller \x80\xbf \xfe\xff\xc0\xaf \xc1\xbf \xe0\x80\xaf \xf0\x80\x80\xaf",
       "M\\xfcller \\x80\\xbf \\xfe\\xff\\xc0\\xaf \\xc1\\xbf \\xe0\\x80\\xaf \\xf0\\x80\\x80\\xaf"},
      {"\xed\xa0\x80|\xf4\x90\x80\x80|\xf5\x80\x80\x80", "\\xed\\xa0\\x80|\\xf4\\x90\\x80\\x80|\\xf5\\x80\\x80\\x80"},
      // A sequence cut short, in the middle and at the end: the bytes behind it are read
      // afresh, so the e-acute and the CSI behind a cut lead keep their meaning.
      {"\xe2\x82x\xe2\xc3\xa9\xe2\xc2\x9b\xf0\x9f\x98", "\\xe2\\x82x\\xe2\xc3\xa9\\xe2\\xc2\\x9b\\xf0\\x9f\\x98"},
      // Right-to-left override, isolates and marks; their neighbours (U+202F, U+2065, an en
      // dash U+2013, e-acute) are text.
      {"x\xe2\x80\xae" "abc\xe2\x80\xaf", "x\\xe2\\x80\\xae" "abc\xe2\x80\xaf"},
      {"\xe2\x81\xa6\xe2\x81\xa9\xe2\x81\xa5\xe2\x80\x8f\xd8\x9c\xe2\x80\x93\xc3\xa9",
       "\\xe2\\x81\\xa6\\xe2\\x81\\xa9\xe2\x81\xa5\\xe2\\x80\\x8f\\xd8\\x9c\xe2\x80\x93\xc3\xa9"},
      // Invisible and line-breaking characters: zero-width space, non-joiner, joiner, line
      // and paragraph separators, byte order mark; beside them hair space U+200A, hyphen
      // U+2010, U+2027 and U+FEFE are text.
      {"\xe2\x80\x8b\xe2\x80\x8c\xe2\x80\x8d\xe2\x80\xa8\xe2\x80\xa9\xef\xbb\xbf",
       "\\xe2\\x80\\x8b\\xe2\\x80\\x8c\\xe2\\x80\\x8d\\xe2\\x80\\xa8\\xe2\\x80\\xa9\\xef\\xbb\\xbf"},
      {"\xe2\x80\x8a\xe2\x80\x90\xe2\x80\xa7\xef\xbb\xbe", "\xe2\x80\x8a\xe2\x80\x90\xe2\x80\xa7\xef\xbb\xbe"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapeControlCharacters(c.text), c.expected) << bytesToHex(c.text.data(), c.text.size(), ' ');
    // Lines are escaped on their way out, whatever their parts went through before.
    EXPECT_EQ(escapeControlCharacters(c.expected), c.expected) << "escaped twice";
  }
}

// A bounded text ends before the first character or escape that would pass the bound: never
// in half an escape, nor in half a UTF-8 sequence.
TEST(Text, EscapeControlCharactersWithinABound) {
  struct Case {
    std::string text;
    std::size_t maxLength;
    std::string expected;
  };
  const Case cases[] = {
      {"abcdef", 4, "abcd"},
      {"abcdef", 0, ""},
      {"ab\x01" "cd", 5, "ab"},
      {"ab\x01" "cd", 6, "ab\\x01"},
      {"ab\x01" "cd", 7, "ab\\x01c"},
      {"a\xc3\xa9" "b", 2, "a"},
      {"a\xc3\xa9" "b", 3, "a\xc3\xa9"},
      {"\xe2\x80\xae" "x", 11, ""},
      {"\xe2\x80\xae" "x", 12, "\\xe2\\x80\\xae"},
      {"\xe2\x80\xae" "x", 100, "\\xe2\\x80\\xae" "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapeControlCharacters(c.text, c.maxLength), c.expected)
        << bytesToHex(c.text.data(), c.text.size(), ' ') << " within " << c.maxLength;
  }
}

TEST(Text, HexDumpAndNumbers) {
  const std::uint8_t bytes[] = {0x00, 0x0F, 0xA0, 0xFF, 0x10};
  std::ostringstream out;
  out << std::uppercase << HexDump{bytes, 5, 2, ":"} << ' ' << 255;
  EXPECT_EQ(out.str(), "00:0f\na0:ff\n10 255") << "the stream's own format must come back";
  std::ostringstream oneLine;
  oneLine << HexDump{bytes, 3, 0, " "} << '|' << HexDump{nullptr, 3, 1, " "};
  EXPECT_EQ(oneLine.str(), "00 0f a0|nullptr");

  EXPECT_EQ(toString(std::int32_t{-12}), "-12");
  EXPECT_EQ(toString(std::uint32_t{0xFFFFFFFF}), "4294967295");
  EXPECT_EQ(toString(std::uint32_t{0}), "0");
}

}  // namespace
}  // namespace qel
