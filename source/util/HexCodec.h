// Hexadecimal helpers of the utility layer.
#pragma once

#include <cstdint>
#include <string>

// The value of a hexadecimal digit of either case into out (when given), result 1; 0 for
// any other character.
int HexNibble(char c, std::uint8_t* out);
// The bytes as lower-case hexadecimal pairs joined by the separator.
void HexWithSeparator(std::string& out, const std::uint8_t* data, int length, char separator);
// Each byte as two hex digits ("%02X" when upperCase, else "%02x") and a NUL; 0 when an
// argument is null or outSize is below 2 * length + 1.
int HexEncode(const std::uint8_t* data, int length, char* out, unsigned outSize, int upperCase);
// *length holds the room of out on entry and the number of bytes on return. A text of odd
// length takes its first digit alone as the first byte; every further byte is exactly two
// hex digits. 0 for a text that needs more room or holds anything else.
int HexDecode(const char* text, std::uint8_t* out, unsigned* length);
