/*
 * Thin wrappers over qel::bytesToHex that choose the case; with ':' and upper case, the bytes 0x01
 * 0xAB become "01:AB".
 */
#include "mivera/HexText.h"

#include "pal/Text.h"

namespace qel::mivera {

std::string bytesToHexText(const std::string& data, char separator, bool upperCase) {
  return qel::bytesToHex(data.data(), data.size(), separator, upperCase);
}

std::string bytesToHexUpper(const std::string& data, char separator) {
  return bytesToHexText(data, separator, true);
}

std::string bytesToHexLower(const std::string& data, char separator) {
  return bytesToHexText(data, separator, false);
}

}  // namespace qel::mivera
