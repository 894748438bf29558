// One 6-byte Ethernet (MAC) address in transmission order, with text conversion and ordering.
//
// The text form is six hexadecimal pairs at the positions 0, 3, 6, 9, 12 and 15 of a
// 17-character text; the separators between them are not checked. It is written in lower
// case with ':' between the pairs.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <iosfwd>
#include <string>

#include "util/HexCodec.h"  // HexNibble, HexWithSeparator

class QelMacAddr {
 public:
  static constexpr int size = 6;
  static constexpr std::size_t textLength = 17;

  QelMacAddr() = default;
  QelMacAddr(const QelMacAddr& other) = default;
  // The bytes stay zero when the text does not parse.
  explicit QelMacAddr(const std::string& text);
  // The six bytes when length is 6, else all zero.
  QelMacAddr(const void* bytes, int length);
  QelMacAddr& operator=(const QelMacAddr& other) = default;
  virtual ~QelMacAddr();

  // Copies six bytes when length is 6; otherwise false and unchanged.
  bool setBytes(const void* bytes, int length);
  // False and unchanged when the text is not 17 characters long or a digit is not hex.
  bool parse(const char* text);
  bool parse(const std::string& text);
  std::string toString() const;

  const std::uint8_t* bytes() const { return bytes_.data(); }
  std::uint8_t byteAt(unsigned pos) const { return pos < size ? bytes_[pos] : 0; }
  bool isSet() const;

  bool operator==(const QelMacAddr& other) const = default;
  std::strong_ordering operator<=>(const QelMacAddr& other) const = default;

 private:
  std::array<std::uint8_t, size> bytes_{};
};

std::ostream& operator<<(std::ostream& out, const QelMacAddr& address);
// Reads one word; a word that does not parse sets the stream's failbit.
std::istream& operator>>(std::istream& in, QelMacAddr& address);

