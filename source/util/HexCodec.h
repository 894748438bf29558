// Hexadecimal helpers of the utility layer.
#pragma once

#include <cstdint>
#include <string>

// The value of a hexadecimal digit of either case into out (when given), result 1; 0 for
// any other character.
int HexNibble(char c, std::uint8_t* out);
// The bytes as lower-case hexadecimal pairs joined by the separator.
void HexWithSeparator(std::string& out, const std::uint8_t* data, int length, char separator);
