// Texts of the PKCS#11 interface's log lines, and the CKA_IDs of the objects it writes.
#pragma once

#include <p11-kit/pkcs11.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace qel::pki {

// The return value's name without "CKR_", underscores as blanks ("PIN INCORRECT"; "PIN
// LEN_RANGE" and "ATTRIBUTE READ_ONLY" keep one); "unknown error" for a value it lacks.
const char* Pkcs11ErrorText(CK_RV rv);
// "%02x " for each byte, cut off with "..." once the text passes 80 characters.
std::string Pkcs11IdText(const std::uint8_t* id, std::size_t length);
// "RSA", "DSA", "DH", "EC DSA", else "unknown".
const char* Pkcs11KeyTypeName(CK_KEY_TYPE type);
// "Modulus (<bits>), <ID text of its first 8 bytes>".
std::string Pkcs11ModulusText(const std::uint8_t* modulus, std::size_t length);
// The two-character CKA_ID of the objects written for certificate number n: "C1" for 0,
// "D2" for 1, "C2" for 0x10000, else "C" (below 0x10000) or "E" (above) and the character
// of the low byte of n + 0x31. The IDs repeat every 256 numbers.
std::array<std::uint8_t, 2> Pkcs11ObjectId(int n);

}  // namespace qel::pki
