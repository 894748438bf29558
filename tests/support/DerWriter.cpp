/*
 * Builds DER encodings from bytes. hex reads test literals, lengthOctets and tlv wrap content in
 * an identifier and a length, and every typed helper (seq, set, ctx, integer, bitString and the
 * rest) passes its content through tlv, so each length is computed from the content it wraps. Each
 * call returns a new vector and keeps no state.
 */
#include "support/DerWriter.h"

#include <cctype>
#include <stdexcept>

namespace qel::test::der {

Bytes hex(std::string_view text) {
  Bytes out;
  int high = -1;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c)) != 0 || c == ':') {
      continue;
    }
    if (std::isxdigit(static_cast<unsigned char>(c)) == 0) {
      throw std::invalid_argument("der::hex: not a hex digit");
    }
    // tolower maps A to F onto a to f, so either case gives 10 to 15.
    const int digit = std::isdigit(static_cast<unsigned char>(c)) != 0 ? c - '0' : (std::tolower(c) - 'a' + 10);
    // Digits pair up high nibble first; high holds the waiting digit, or -1 when there is none.
    if (high < 0) {
      high = digit;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | digit));
      high = -1;
    }
  }
  if (high >= 0) {
    throw std::invalid_argument("der::hex: odd number of digits");
  }
  return out;
}

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) {
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

Bytes lengthOctets(std::size_t length) {
  if (length < 0x80) {
    return {static_cast<std::uint8_t>(length)};
  }
  Bytes digits;
  // Bytes are taken least significant first and each is inserted at the front, so the result is
  // big-endian: 300 gives 01 2C, then the prefix 82.
  for (std::size_t rest = length; rest != 0; rest >>= 8) {
    digits.insert(digits.begin(), static_cast<std::uint8_t>(rest & 0xFF));
  }
  digits.insert(digits.begin(), static_cast<std::uint8_t>(0x80 | digits.size()));
  return digits;
}

Bytes tlv(std::uint8_t identifier, const Bytes& content) {
  return cat({Bytes{identifier}, lengthOctets(content.size()), content});
}

Bytes seq(std::initializer_list<Bytes> children) { return tlv(0x30, cat(children)); }

Bytes set(std::initializer_list<Bytes> children) { return tlv(0x31, cat(children)); }

// 0xA0 sets the context class and the constructed bit, and the tag fills the low five bits.
Bytes ctx(int tag, std::initializer_list<Bytes> children) {
  return tlv(static_cast<std::uint8_t>(0xA0 | tag), cat(children));
}

Bytes ctxPrim(int tag, const Bytes& content) { return tlv(static_cast<std::uint8_t>(0x80 | tag), content); }

// Bytes are prepended low first until what is left is only the sign extension of the top byte: 128
// gives 00 80, since 80 alone would read as negative, and -129 gives FF 7F.
Bytes integerContent(long long value) {
  Bytes content;
  for (;;) {
    content.insert(content.begin(), static_cast<std::uint8_t>(value & 0xFF));
    const bool signBit = (content.front() & 0x80) != 0;
    value >>= 8;
    if ((value == 0 && !signBit) || (value == -1 && signBit)) {
      break;
    }
  }
  return content;
}

Bytes integer(long long value) { return tlv(0x02, integerContent(value)); }

Bytes octets(const Bytes& content) { return tlv(0x04, content); }

// The first content octet counts the unused bits in the last byte, 0 for a whole number of bytes.
Bytes bitString(int unusedBits, const Bytes& content) {
  return tlv(0x03, cat({Bytes{static_cast<std::uint8_t>(unusedBits)}, content}));
}

Bytes utf8(std::string_view text) { return tlv(0x0C, bytes(text)); }

// DER writes TRUE as FF.
Bytes boolean(bool value) { return tlv(0x01, Bytes{static_cast<std::uint8_t>(value ? 0xFF : 0x00)}); }

}  // namespace qel::test::der
