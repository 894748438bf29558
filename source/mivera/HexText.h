// Hex text of byte strings (digests, serial numbers).
#pragma once

#include <string>

namespace qel::mivera {

// Two hex digits per byte, the separator between bytes unless it is '\0'.
std::string bytesToHexText(const std::string& data, char separator, bool upperCase);
std::string bytesToHexUpper(const std::string& data, char separator = '\0');
std::string bytesToHexLower(const std::string& data, char separator = '\0');

}  // namespace qel::mivera
