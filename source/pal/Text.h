// Text helpers of the platform layer: case, trimming, splitting and joining, replacing,
// padding, printf-style formatting, banners, word wrapping, hexadecimal texts.
//
// Everything works on plain bytes in the classic locale: only A-Z and a-z are letters,
// bytes of 0x80 and above are neither letters nor white space.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel {

std::string& toLower(std::string& text);
std::string& toUpper(std::string& text);
std::string toLowerCopy(std::string_view text);

// Removes every ch from both ends; ch == '\0' removes white space instead.
std::string& trim(std::string& text, char ch = '\0');

// Index of the first occurrence of pattern in text, ignoring case, or npos.
std::size_t findNoCase(std::string_view text, std::string_view pattern, std::size_t from = 0);

// Cuts text at separator. Without keepEmpty, runs of separators act as one and empty
// pieces are dropped (an empty text gives none); with keepEmpty, "a,,b," gives four pieces.
void split(std::string_view text, char separator, std::vector<std::string>& out, bool trimPieces = false,
           bool keepEmpty = false);

// out = the items separated by separator; surround puts one more separator at both ends.
template <class Range>
void join(const Range& items, std::string_view separator, std::string& out, bool surround = false) {
  out.clear();
  bool first = true;
  for (const auto& item : items) {
    if (!first || surround) {
      out += separator;
    }
    out += item;
    first = false;
  }
  if (surround && !first) {
    out += separator;
  }
}
void join(const std::pair<std::string, std::string>& items, std::string_view separator, std::string& out,
          bool surround = false);

// Each non-blank line trimmed and prefixed with count tabs, joined by "\n".
std::string indent(std::string_view text, int count);

// Case-sensitive; the search goes on behind each inserted replacement.
std::size_t replaceAll(std::string& text, std::string_view pattern, std::string_view replacement);
std::size_t replaceChar(std::string& text, char from, char to);
// Replaces every character of text that occurs in characters.
std::size_t replaceAnyOf(std::string& text, std::string_view characters, std::string_view replacement);

// Changes the byte length by (width - number of multibyte characters): appends fill or
// cuts bytes from the end. Counts bytes when the text is no valid multibyte text.
std::string& padToWidth(std::string& text, std::size_t width, char fill = ' ');
std::string padded(std::string_view text, std::size_t width, char fill = ' ');

// printf-style formatting, positional parameters (%1$s) included. Gives an empty text when
// the formatter keeps failing beyond 32767 characters.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string vformat(const char* fmt, va_list args) __attribute__((format(printf, 1, 0)));

// Three lines: dashes, "> title <", dashes, centred in 80 columns.
std::string banner(std::string_view title);

// Breaks each separator-ended line of text after one of breakCharacters so that no line
// runs past width (the indent not counted); continuation lines get the indent.
std::string wrapText(std::string_view text, unsigned width, int indentCount = 0,
                     std::string_view breakCharacters = " ", char separator = '\n', char indentCharacter = ' ');

std::string toString(std::int32_t value);
std::string toString(std::uint32_t value);

// Two hex digits per byte, separator between bytes ('\0' for none). Null data with a
// non-zero length gives "<null>".
std::string bytesToHex(const void* data, std::size_t length, char separator = '\0', bool upperCase = false);
// Pairs of hex digits, ':' and white space between them ignored; anything else, or an odd
// number of digits, gives an empty result.
std::vector<std::uint8_t> hexToBytes(std::string_view text);

// The text with each control character written as \xHH in lower-case hex, for text from the
// network or a card on its way into a log line, the console or a syslog datagram: the bytes
// 0x00 to 0x1F and 0x7F; every byte that is no part of well-formed UTF-8 (raw C1 bytes and
// other lone bytes of the upper half, overlong forms, surrogates, sequences cut short); and
// every byte of the UTF-8 forms of the C1 controls (U+0080 to U+009F, such as CSI c2 9b), of
// the invisible characters U+200B to U+200F and U+FEFF, of the line and paragraph separators
// U+2028 and U+2029, and of the bidirectional formatting characters (U+061C, U+200E,
// U+200F, U+202A to U+202E, U+2066 to U+2069). Other well-formed UTF-8 stays as it is, and
// so does the backslash: escaping an escaped text changes nothing.
//
// The result is at most maxLength bytes long: it ends before the first character or escape
// that would pass the bound, never inside one.
std::string escapeControlCharacters(std::string_view text, std::size_t maxLength = std::string::npos);

// Printed by operator<<: the bytes in lower-case hex, bytesPerLine to a line (< 1: one line).
struct HexDump {
  const void* data = nullptr;
  std::uint32_t length = 0;
  int bytesPerLine = 16;
  std::string separator = " ";
};
std::ostream& operator<<(std::ostream& out, const HexDump& dump);

// Names the calling thread for debuggers and process listings (cut to 15 bytes).
void setThreadName(const char* name);

}  // namespace qel
