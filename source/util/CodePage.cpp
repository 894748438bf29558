/*
 * Converts text between Windows-1252 bytes, UTF-16 and UTF-8. Each input is decoded one code point
 * at a time (nextUtf8, nextUtf16), and each code point is then encoded for the target (appendUtf8,
 * appendUtf16, ansiOf). The decoders never fail: a malformed unit yields U+FFFD, which ansiOf
 * turns into '?' like any other code point the code page lacks. Bytes 0x80 to 0x9F go through the
 * cp1252High table in both directions; every other byte equals its code point.
 */
#include "util/CodePage.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace {

// Windows-1252 code points of the bytes 0x80 to 0x9F; the other bytes are Latin-1.
constexpr std::array<char16_t, 32> cp1252High{
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

constexpr char32_t replacement = 0xFFFD;

char ansiOf(char32_t c) {
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
    return static_cast<char>(c);
  }
  // A code point found in the table becomes 0x80 plus its index, so U+20AC gives 0x80. The five
  // entries holding their own value, such as U+0081, map back to that byte; U+0080 gives '?'.
  const auto* found = std::find(cp1252High.begin(), cp1252High.end(), c);
  return found != cp1252High.end() ? static_cast<char>(0x80 + (found - cp1252High.begin())) : '?';
}

// The code point that starts at text[i], advancing i past it.
char32_t nextUtf8(std::string_view text, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(text[i++]);
  if (lead < 0x80) {
    return lead;
  }
  int extra = 0;
  char32_t c = 0;
  if ((lead & 0xE0) == 0xC0) {
    extra = 1;
    c = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2;
    c = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3;
    c = lead & 0x07;
  } else {
    // A stray continuation byte (0x80 to 0xBF) or a byte from 0xF8 up is one malformed character,
    // and only that byte is consumed.
    return replacement;
  }
  for (int k = 0; k < extra; ++k) {
    // i stays on the byte that is not a continuation, so that byte is read again as the next lead:
    // E2 41 gives U+FFFD, then 'A'.
    if (i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      return replacement;
    }
    c = (c << 6) | (static_cast<unsigned char>(text[i++]) & 0x3F);
  }
  // Overlong forms, values past U+10FFFF and surrogate values are refused: C0 80 decodes to 0,
  // which is below the 0x80 that two bytes need.
  static constexpr char32_t smallest[] = {0, 0x80, 0x800, 0x10000};
  if (c < smallest[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    return replacement;
  }
  return c;
}

// The code point that starts at text[i], advancing i past it.
char32_t nextUtf16(std::u16string_view text, std::size_t& i) {
  const char16_t unit = text[i++];
  if (unit < 0xD800 || unit > 0xDFFF) {
    return unit;
  }
  // A high surrogate followed by a low one combines: D83D DE00 gives 0x10000 + (0x3D << 10) +
  // 0x200 = 0x1F600. A lone surrogate consumes one unit and yields U+FFFD.
  if (unit <= 0xDBFF && i < text.size() && text[i] >= 0xDC00 && text[i] <= 0xDFFF) {
    return 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (text[i++] - 0xDC00);
  }
  return replacement;
}

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

void appendUtf16(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out += static_cast<char16_t>(c);
  } else {
    // Splits a supplementary code point into a surrogate pair, the reverse of nextUtf16: 0x1F600
    // becomes D83D DE00.
    c -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (c >> 10));
    out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
  }
}

}  // namespace

std::u16string AnsiToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    out += (byte >= 0x80 && byte <= 0x9F) ? cp1252High[byte - 0x80] : static_cast<char16_t>(byte);
  }
  return out;
}

std::optional<char16_t> AnsiByteToUtf16Strict(char byte) {
  const auto value = static_cast<unsigned char>(byte);
  // These are the table entries that hold their own byte value; every other byte converts as in
  // AnsiToUtf16.
  if (value == 0x81 || value == 0x8D || value == 0x8F || value == 0x90 || value == 0x9D) {
    return std::nullopt;
  }
  return AnsiToUtf16(std::string_view(&byte, 1))[0];
}

std::string Utf16ToAnsi(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    out += ansiOf(nextUtf16(text, i));
  }
  return out;
}

std::string Utf8ToAnsi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    out += ansiOf(nextUtf8(text, i));
  }
  return out;
}

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    appendUtf16(out, nextUtf8(text, i));
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    appendUtf8(out, nextUtf16(text, i));
  }
  return out;
}
