/*
 * Converts a six-byte MAC address between raw bytes, its colon-separated hex text and streams.
 * Each setter checks or builds a whole candidate first and only then replaces the stored bytes, so
 * a failed parse or a wrong length leaves the address as it was.
 */
#include "util/QelMacAddr.h"

#include "util/HexCodec.h"

#include <algorithm>
#include <cstring>
#include <istream>
#include <ostream>

QelMacAddr::QelMacAddr(const std::string& text) { parse(text); }

QelMacAddr::QelMacAddr(const void* bytes, int length) { setBytes(bytes, length); }

QelMacAddr::~QelMacAddr() = default;

bool QelMacAddr::setBytes(const void* bytes, int length) {
  if (bytes == nullptr || length != size) return false;
  std::memcpy(bytes_.data(), bytes, size);
  return true;
}

bool QelMacAddr::parse(const char* text) {
  if (text == nullptr || std::strlen(text) != textLength) return false;
  std::array<std::uint8_t, size> parsed{};
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    std::uint8_t high;
    std::uint8_t low;
    // Pair i starts at 3*i, so for i = 5 the digits are text[15] and text[16]. text[3*i+2] is
    // never read, so any separator passes.
    if (!HexNibble(text[3 * i], &high) || !HexNibble(text[3 * i + 1], &low)) return false;
    parsed[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  bytes_ = parsed;
  return true;
}

bool QelMacAddr::parse(const std::string& text) {
  // The size test skips strlen when the length is already wrong. A text with an embedded null
  // still fails in the char overload, because its strlen stops at that null.
  return text.size() == textLength && parse(text.c_str());
}

std::string QelMacAddr::toString() const {
  std::string text;
  HexWithSeparator(text, bytes_.data(), size, ':');
  return text;
}

bool QelMacAddr::isSet() const {
  return std::any_of(bytes_.begin(), bytes_.end(), [](std::uint8_t b) { return b != 0; });
}

std::ostream& operator<<(std::ostream& out, const QelMacAddr& address) {
  return out << address.toString();
}

std::istream& operator>>(std::istream& in, QelMacAddr& address) {
  std::string word;
  // If extraction fails, the stream has already failed and the address is untouched. Only a word
  // that was read but does not parse sets failbit here.
  if (in >> word && !address.parse(word)) in.setstate(std::ios::failbit);
  return in;
}
