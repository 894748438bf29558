#include "util/HexCodec.h"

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
