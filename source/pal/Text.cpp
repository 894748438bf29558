/*
 * Implements the byte-level text helpers declared in the header. The in-place transforms (case,
 * trim, replace, pad) return the same string so calls can chain, and the copying variants are
 * built on them. Several helpers reuse each other: split feeds indent and wrapText, trim runs
 * inside split, replaceAnyOf strips separators for hexToBytes, and both replace functions share
 * one scanning loop. The log sanitiser walks UTF-8 with its own decoder and a table of hidden
 * formatting code points, and keeps its result within a byte bound.
 */
#include "pal/Text.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iomanip>
#include <ostream>

namespace qel {
namespace {

// The six ASCII white space bytes of the classic locale; trim strips these when no character is
// given.
constexpr std::string_view whiteSpace = " \t\n\v\f\r";

// Only ASCII letters change; bytes of 0x80 and above pass through, so multibyte UTF-8 stays
// intact.
char lowerChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char upperChar(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Accepts lower-case digits only, so hexToBytes lowers its input first to let 'A' to 'F' decode.
// Any other byte gives -1.
int hexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  return -1;
}

// Shared by replaceAll and replaceAnyOf: finder(text, from) gives the next match and its length.
template <class Finder>
std::size_t replaceMatches(std::string& text, std::string_view replacement, Finder finder) {
  std::size_t count = 0;
  std::size_t pos = 0;
  std::size_t matchLength = 0;
  // The finder reports the match length through its reference parameter and returns the match
  // position or npos.
  while ((pos = finder(text, pos, matchLength)) != std::string::npos) {
    text.replace(pos, matchLength, replacement);
    // Searching on behind the inserted text means a replacement that contains the pattern is never
    // matched again. Replacing "a" with "aa" in "aa" gives "aaaa" and a count of 2, not an endless
    // loop.
    pos += replacement.size();
    ++count;
  }
  return count;
}

}  // namespace

std::string& toLower(std::string& text) {
  std::transform(text.begin(), text.end(), text.begin(), lowerChar);
  return text;
}

std::string& toUpper(std::string& text) {
  std::transform(text.begin(), text.end(), text.begin(), upperChar);
  return text;
}

std::string toLowerCopy(std::string_view text) {
  std::string copy(text);
  return toLower(copy);
}

std::string& trim(std::string& text, char ch) {
  // A non-zero ch is viewed as one byte in place; the view of the parameter lives for the whole
  // call.
  const std::string_view strip = ch == '\0' ? whiteSpace : std::string_view(&ch, 1);
  const std::size_t first = text.find_first_not_of(strip);
  // Empty text, or text made only of strip bytes, gives npos and ends up empty.
  if (first == std::string::npos) {
    text.clear();
    return text;
  }
  // The tail goes first so that first is still a valid index for the head. For example, "  ab "
  // has first 2 and its last kept byte at 3: erasing from 4 gives "  ab", then erasing 2 bytes
  // gives "ab".
  text.erase(text.find_last_not_of(strip) + 1);
  text.erase(0, first);
  return text;
}

std::size_t findNoCase(std::string_view text, std::string_view pattern, std::size_t from) {
  if (pattern.size() > text.size()) {
    return std::string_view::npos;
  }
  // A plain scan costing text length times pattern length. An empty pattern matches at from, and a
  // from beyond the text matches nothing.
  for (std::size_t pos = from; pos + pattern.size() <= text.size(); ++pos) {
    bool match = true;
    for (std::size_t i = 0; i < pattern.size() && match; ++i) {
      match = lowerChar(text[pos + i]) == lowerChar(pattern[i]);
    }
    if (match) {
      return pos;
    }
  }
  return std::string_view::npos;
}

void split(std::string_view text, char separator, std::vector<std::string>& out, bool trimPieces, bool keepEmpty) {
  out.clear();
  std::size_t start = 0;
  for (;;) {
    // Without keepEmpty, leading separators and those after each piece are skipped, so runs of
    // them act as one.
    if (!keepEmpty) {
      while (start < text.size() && text[start] == separator) {
        ++start;
      }
    }
    // Once start reaches the end, no search is made; an end of npos makes this the last round.
    const std::size_t end = start < text.size() ? text.find(separator, start) : std::string_view::npos;
    std::string piece;
    // A start at or past the end gives an empty piece. With keepEmpty, that is the final "" of
    // "a,".
    if (start < text.size()) {
      piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    }
    if (trimPieces) {
      trim(piece);
    }
    // Pieces that become empty only through trimming are dropped as well, unless keepEmpty is set.
    if (!piece.empty() || keepEmpty) {
      out.push_back(std::move(piece));
    }
    if (end == std::string_view::npos) {
      return;
    }
    start = end + 1;
  }
}

void join(const std::pair<std::string, std::string>& items, std::string_view separator, std::string& out,
          bool surround) {
  // Copies both strings into an array so the range template of join can walk them.
  const std::string both[] = {items.first, items.second};
  join(both, separator, out, surround);
}

std::string indent(std::string_view text, int count) {
  std::vector<std::string> lines;
  // Blank lines vanish, and each line's own leading white space is trimmed before the tabs go in.
  // A negative count gives no tabs.
  split(text, '\n', lines, true, false);
  const std::string tabs(static_cast<std::size_t>(std::max(count, 0)), '\t');
  for (auto& line : lines) {
    line.insert(0, tabs);
  }
  std::string out;
  join(lines, "\n", out);
  return out;
}

std::size_t replaceAll(std::string& text, std::string_view pattern, std::string_view replacement) {
  // An empty pattern would match at every position; the text stays unchanged and 0 is returned.
  if (pattern.empty()) {
    return 0;
  }
  return replaceMatches(text, replacement, [pattern](const std::string& t, std::size_t from, std::size_t& length) {
    length = pattern.size();
    return t.find(pattern, from);
  });
}

std::size_t replaceChar(std::string& text, char from, char to) {
  return replaceAll(text, std::string_view(&from, 1), std::string_view(&to, 1));
}

std::size_t replaceAnyOf(std::string& text, std::string_view characters, std::string_view replacement) {
  if (characters.empty()) {
    return 0;
  }
  return replaceMatches(text, replacement,
                        [characters](const std::string& t, std::size_t from, std::size_t& length) {
                          // Each match is one byte, so an empty replacement simply deletes every
                          // listed byte.
                          length = 1;
                          return t.find_first_of(characters, from);
                        });
}

std::string& padToWidth(std::string& text, std::size_t width, char fill) {
  // With a null destination, mbstowcs only counts the characters under the current C locale. A
  // result of (size_t)-1 marks bytes that are invalid there, and the byte count is used instead.
  std::size_t characters = std::mbstowcs(nullptr, text.c_str(), 0);
  if (characters == static_cast<std::size_t>(-1)) {
    characters = text.size();
  }
  // For example, "ab" with width 5 gets three fill bytes. When the character count exceeds width,
  // the surplus count is cut as that many bytes from the end, bounded by the byte length.
  if (width > characters) {
    text.append(width - characters, fill);
  } else {
    text.resize(text.size() - std::min(text.size(), characters - width));
  }
  return text;
}

std::string padded(std::string_view text, std::size_t width, char fill) {
  std::string copy(text);
  return padToWidth(copy, width, fill);
}

std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string result = vformat(fmt, args);
  va_end(args);
  return result;
}

std::string vformat(const char* fmt, va_list args) {
  // Caps the doubling when vsnprintf keeps reporting errors rather than a size.
  constexpr std::size_t giveUpAbove = 0x7FFF;
  // std::string keeps a terminator past size(), so size() + 1 bytes are writable.
  std::string result(128, '\0');
  for (;;) {
    va_list copy;
    // vsnprintf consumes the list, so each attempt uses a fresh copy and args stays usable for
    // retries.
    va_copy(copy, args);
    const int count = std::vsnprintf(result.data(), result.size() + 1, fmt, copy);
    va_end(copy);
    // A negative count is an error, not a size. The buffer doubles (128, 256, ...) until it passes
    // 0x7FFF, and then the result is empty text.
    if (count < 0) {
      if (result.size() > giveUpAbove) {
        return {};
      }
      result.resize(result.size() * 2);
      continue;
    }
    // A count larger than the buffer is the exact length needed. A 200-character result returns
    // 200 against 128, so the buffer grows to 200 and the second call fits.
    if (static_cast<std::size_t>(count) > result.size()) {
      result.resize(static_cast<std::size_t>(count));
      continue;
    }
    result.resize(static_cast<std::size_t>(count));
    return result;
  }
}

std::string banner(std::string_view title) {
  constexpr std::size_t lineWidth = 80;
  const std::string dashes(title.size() + 4, '-');
  // A title of 10 bytes gets 14 dashes and a pad of (80 - 14) / 2 = 33 spaces. A title of 76 bytes
  // or more gets no pad.
  const std::string pad(dashes.size() < lineWidth ? (lineWidth - dashes.size()) / 2 : 0, ' ');
  std::string out;
  out.append(pad).append(dashes).append("\n");
  out.append(pad).append("> ").append(title).append(" <\n");
  out.append(pad).append(dashes);
  return out;
}

std::string wrapText(std::string_view text, unsigned width, int indentCount, std::string_view breakCharacters,
                     char separator, char indentCharacter) {
  const std::string indentText(static_cast<std::size_t>(std::max(indentCount, 0)), indentCharacter);
  std::vector<std::string> lines;
  // keepEmpty keeps blank lines and the piece after a trailing separator, so the line structure
  // survives.
  split(text, separator, lines, false, true);
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (i > 0) {
      out += separator;
    }
    out += indentText;
    std::size_t column = 0;
    std::size_t pos = 0;
    while (pos < line.size()) {
      const std::size_t brk = line.find_first_of(breakCharacters, pos);
      // A segment runs through its break character, which stays at the end of the segment and so
      // at the end of a wrapped line.
      const std::size_t end = brk == std::string::npos ? line.size() : brk + 1;
      // A last segment without a break character counts one more than its characters.
      const std::size_t counted = (brk == std::string::npos ? line.size() : brk) - pos + 1;
      // With width 10, "hello world" counts 6 for "hello " and 6 for "world". Since 12 > 10, a
      // separator and the indent go before "world", and column restarts at 6.
      if (column + counted <= width) {
        column += counted;
      } else {
        // A segment that opens a line is placed even when it is wider than width, so it stands
        // alone on that line.
        if (column > 0) {
          out += separator;
          out += indentText;
        }
        column = counted;
      }
      out.append(line, pos, end - pos);
      pos = end;
    }
  }
  return out;
}

std::string toString(std::int32_t value) { return std::to_string(value); }

std::string toString(std::uint32_t value) { return std::to_string(value); }

std::string bytesToHex(const void* data, std::size_t length, char separator, bool upperCase) {
  // The length is checked first, so null data with zero length gives "" rather than "<null>".
  if (length == 0) {
    return {};
  }
  if (data == nullptr) {
    return "<null>";
  }
  const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::string out;
  out.reserve(length * (separator != '\0' ? 3 : 2));
  for (std::size_t i = 0; i < length; ++i) {
    if (i > 0 && separator != '\0') {
      out += separator;
    }
    // The high nibble comes first.
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0x0F];
  }
  return out;
}

namespace {

// The length of the well-formed UTF-8 sequence at text[i] (shortest form, no surrogate, at
// most U+10FFFF) and its code point; 0 when the byte there starts none.
std::size_t utf8SequenceAt(std::string_view text, std::size_t i, char32_t& codePoint) {
  // Positions past the end read as 0, which fails every continuation range, so a sequence cut
  // short by the end of the text is rejected.
  const auto at = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u; };
  const unsigned lead = at(0);
  std::size_t length = 0;
  // The range of the second byte narrows for the leads whose full range would allow overlong
  // forms (E0, F0), surrogates (ED) or code points beyond U+10FFFF (F4).
  unsigned secondLow = 0x80;
  unsigned secondHigh = 0xBF;
  // Leads C0 and C1 would only start overlong two-byte forms, and 0x80 to 0xC1 and 0xF5 and above
  // start no sequence at all.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    codePoint = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    codePoint = lead & 0x0F;
    if (lead == 0xE0) secondLow = 0xA0;
    if (lead == 0xED) secondHigh = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    codePoint = lead & 0x07;
    if (lead == 0xF0) secondLow = 0x90;
    if (lead == 0xF4) secondHigh = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned byte = at(k);
    const unsigned low = k == 1 ? secondLow : 0x80;
    const unsigned high = k == 1 ? secondHigh : 0xBF;
    if (byte < low || byte > high) return 0;
    // Each continuation adds six bits. For C2 9B, the lead gives 0x02, and 0x02 << 6 | 0x1B gives
    // 0x9B.
    codePoint = codePoint << 6 | (byte & 0x3F);
  }
  return length;
}

// Characters that can rewrite what a terminal or a log viewer shows, or hide text there: the
// C1 controls (CSI U+009B among them), the invisible ones (zero-width space, joiners, byte
// order mark), the line and paragraph separators, and the bidirectional formatting
// characters.
bool isHiddenFormatting(char32_t c) {
  return (c >= 0x80 && c <= 0x9F) || c == 0x061C || (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

void appendEscaped(std::string& out, unsigned char byte) {
  static constexpr char digits[] = "0123456789abcdef";
  out += "\\x";
  out += digits[byte >> 4];
  out += digits[byte & 0x0F];
}

}  // namespace

std::string escapeControlCharacters(std::string_view text, std::size_t maxLength) {
  constexpr std::size_t escapedLength = 4;  // \xHH
  std::string out;
  // Bounded by maxLength, so the npos default does not reserve beyond the text size.
  out.reserve(std::min(text.size(), maxLength));
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    char32_t codePoint = byte;
    // ASCII bytes need no decoding; their code point is the byte itself.
    const std::size_t length = byte < 0x80 ? 1 : utf8SequenceAt(text, i, codePoint);
    // A byte that starts no well-formed sequence is escaped alone; the bytes behind it are
    // looked at afresh.
    const std::size_t taken = std::max<std::size_t>(length, 1);
    // The backslash is neither a control nor hidden formatting, so it passes unescaped.
    const bool escaped = length == 0 || codePoint < 0x20 || codePoint == 0x7F || isHiddenFormatting(codePoint);
    // The text ends before a character or an escape that would pass the bound, never in one.
    if (maxLength - out.size() < (escaped ? taken * escapedLength : taken)) break;
    // Each byte of the sequence is copied or escaped, leaving i at the start of the next sequence.
    for (const std::size_t end = i + taken; i < end; ++i) {
      if (escaped) {
        appendEscaped(out, static_cast<unsigned char>(text[i]));
      } else {
        out += text[i];
      }
    }
  }
  return out;
}

std::vector<std::uint8_t> hexToBytes(std::string_view text) {
  std::string digits = toLowerCopy(text);
  // These separators go wherever they stand, not only between pairs; other white space such as
  // '\r' stays and fails the digit check.
  replaceAnyOf(digits, ": \t\n", "");
  // An odd count gives the same empty vector as a failure, and so does empty input.
  if (digits.size() % 2 != 0) {
    return {};
  }
  std::vector<std::uint8_t> bytes;
  bytes.reserve(digits.size() / 2);
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    const int high = hexValue(digits[i]);
    const int low = hexValue(digits[i + 1]);
    if (high < 0 || low < 0) {
      return {};
    }
    // "3f" gives 3 << 4 | 15 = 0x3F.
    bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return bytes;
}

std::ostream& operator<<(std::ostream& out, const HexDump& dump) {
  if (dump.data == nullptr) {
    return out << "nullptr";
  }
  // The fill and flags are saved and restored, so the stream leaves as it came; setw lapses after
  // each output by itself.
  const char oldFill = out.fill('0');
  // flags(hex) replaces every flag, clearing showbase and uppercase, so the digits come out
  // lower-case without "0x".
  const std::ios_base::fmtflags oldFlags = out.flags(std::ios_base::hex);
  const auto* bytes = static_cast<const std::uint8_t*>(dump.data);
  for (std::uint32_t i = 0; i < dump.length; ++i) {
    if (i > 0) {
      // With 16 to a line, a newline goes before indices 16, 32 and so on, and the separator goes
      // elsewhere; a bytesPerLine below 1 never breaks.
      if (dump.bytesPerLine >= 1 && i % static_cast<std::uint32_t>(dump.bytesPerLine) == 0) {
        out << '\n';
      } else {
        out << dump.separator;
      }
    }
    // The cast makes the byte print as a number, not as a character.
    out << std::setw(2) << static_cast<unsigned>(bytes[i]);
  }
  out.fill(oldFill);
  out.flags(oldFlags);
  return out;
}

void setThreadName(const char* name) {
  // A null or empty name leaves the thread's current name unchanged.
  if (name == nullptr || *name == '\0') {
    return;
  }
  // The kernel keeps 15 bytes of a thread name.
  const std::string cut = std::string(name).substr(0, 15);
  // Renames only the calling thread.
  pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace qel
