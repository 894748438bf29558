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

// MD5-Challenge (RFC 3748 5.4): a value-size byte, then the 16-byte value.
inline constexpr unsigned md5ValueSizeOffset = 5;
inline constexpr unsigned md5ValueOffset = 6;
inline constexpr unsigned md5ValueLength = 16;

// EAP-TLS (RFC 5216): a flags byte behind the type, then the 4-byte TLS message length
// when L is set, then the TLS data.
inline constexpr unsigned tlsFlagsOffset = 5;
inline constexpr std::uint8_t tlsFlagLength = 0x80;
inline constexpr std::uint8_t tlsFlagMore = 0x40;
inline constexpr std::uint8_t tlsFlagStart = 0x20;
inline constexpr unsigned tlsHeaderLength = 6;
inline constexpr unsigned tlsHeaderLengthWithTlsLength = 10;

// The length field of a packet of at least headerLength bytes.
inline unsigned lengthField(const std::uint8_t* packet) {
  return static_cast<unsigned>(packet[lengthOffset]) << 8 | packet[lengthOffset + 1];
}

}  // namespace eap
