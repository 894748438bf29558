// EAP packet fields (RFC 3748) as the server and the test client use them: one packet per
// UDP datagram, multi-byte fields big-endian.
#pragma once

#include <cstdint>

namespace eap {

// Codes (byte 0).
inline constexpr std::uint8_t request = 1;
inline constexpr std::uint8_t response = 2;
inline constexpr std::uint8_t success = 3;
inline constexpr std::uint8_t failure = 4;

// Types (byte 4 of a Request or Response).
inline constexpr std::uint8_t typeIdentity = 1;
inline constexpr std::uint8_t typeMd5Challenge = 4;
inline constexpr std::uint8_t typeTls = 13;

// Code, identifier and the 16-bit length of the whole packet.
inline constexpr unsigned headerLength = 4;
inline constexpr unsigned typeOffset = 4;
inline constexpr unsigned typeDataOffset = 5;
inline constexpr unsigned lengthOffset = 2;

// The length field of a packet of at least headerLength bytes.
inline unsigned lengthField(const std::uint8_t* packet) {
  return static_cast<unsigned>(packet[lengthOffset]) << 8 | packet[lengthOffset + 1];
}

}  // namespace eap
