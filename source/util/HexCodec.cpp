/*
 * Converts between bytes and hexadecimal text. HexNibble reads one digit for HexDecode. Both
 * encoders build their text with qel::bytesToHex and differ only in where it goes: a std::string,
 * or a caller's NUL-terminated buffer.
 */
#include "util/HexCodec.h"

#include <cstring>

#include "pal/Text.h"

int HexNibble(char c, std::uint8_t* out) {
  int value;
  if (c >= '0' && c <= '9') {
    value = c - '0';
  } else if (c >= 'a' && c <= 'f') {
    value = c - 'a' + 10;
  } else if (c >= 'A' && c <= 'F') {
    value = c - 'A' + 10;
  } else {
    return 0;
  }
  if (out != nullptr) *out = static_cast<std::uint8_t>(value);
  return 1;
}

void HexWithSeparator(std::string& out, const std::uint8_t* data, int length, char separator) {
  out = length > 0 && data != nullptr ? qel::bytesToHex(data, static_cast<std::size_t>(length), separator) : "";
}

int HexEncode(const std::uint8_t* data, int length, char* out, unsigned outSize, int upperCase) {
  // The room check is done in 64 bits, so 2 * length + 1 cannot overflow; 3 bytes need an outSize
  // of at least 7.
  if (data == nullptr || out == nullptr || length < 0 || outSize < 2 * static_cast<std::uint64_t>(length) + 1) {
    return 0;
  }
  const std::string text = qel::bytesToHex(data, static_cast<std::size_t>(length), '\0', upperCase != 0);
  // The text is copied together with its terminating NUL.
  std::memcpy(out, text.c_str(), text.size() + 1);
  return 1;
}

int HexDecode(const char* text, std::uint8_t* out, unsigned* length) {
  if (text == nullptr || out == nullptr || length == nullptr) return 0;
  const std::size_t digits = std::strlen(text);
  // The digit count rounded up gives the bytes: "ABC" takes two, 0x0A and 0xBC. An empty text
  // gives zero bytes and succeeds.
  const std::size_t bytes = (digits + 1) / 2;
  if (bytes > *length) return 0;
  std::size_t pos = 0;
  // On a bad digit out may already hold earlier bytes, and *length is left unchanged.
  for (std::size_t i = 0; i < bytes; ++i) {
    std::uint8_t high = 0;
    std::uint8_t low = 0;
    // An odd text starts with a byte of one digit.
    if ((i > 0 || digits % 2 == 0) && !HexNibble(text[pos++], &high)) return 0;
    if (!HexNibble(text[pos++], &low)) return 0;
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  *length = static_cast<unsigned>(bytes);
  return 1;
}
