#include "util/CodePage.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CodePage, AnsiAndUtf16) {
  struct Case {
    std::string ansi;
    std::u16string wide;
  };
  const Case cases[] = {
      {"plain", u"plain"},
      {"M\xFCller", u"M\u00FCller"},
      {"\x80 \x9F \xA0", u"\u20AC \u0178 \u00A0"},  // the 0x80-0x9F block is not Latin-1
      {"", u""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AnsiToUtf16(c.ansi), c.wide) << c.ansi;
    EXPECT_EQ(Utf16ToAnsi(c.wide), c.ansi) << c.ansi;
  }
  // What the code page lacks becomes '?', one per character (a surrogate pair is one).
  EXPECT_EQ(Utf16ToAnsi(u"\u03A9 \U0001F600 x"), "? ? x");
}

TEST(CodePage, Utf8) {
  struct Case {
    std::string utf8;
    std::string ansi;
    std::u16string wide;
  };
  const Case cases[] = {
      {"Caf\xC3\xA9", "Caf\xE9", u"Caf\u00E9"},
      {"\xE2\x82\xAC", "\x80", u"\u20AC"},
      {"\xF0\x9F\x98\x80", "?", u"\U0001F600"},
      // Malformed sequences: a lone continuation, a cut sequence, an overlong form.
      {"a\x80z", "a?z", u"a\uFFFDz"},
      {"a\xE2\x82", "a?", u"a\uFFFD"},
      {"\xC0\xAF", "?", u"\uFFFD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ansi);
    EXPECT_EQ(Utf8ToAnsi(c.utf8), c.ansi);
    EXPECT_EQ(Utf8ToUtf16(c.utf8), c.wide);
  }
  EXPECT_EQ(Utf16ToUtf8(u"Caf\u00E9 \u20AC \U0001F600"), "Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80");
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t{0xD800})), "\xEF\xBF\xBD");
}

}  // namespace
