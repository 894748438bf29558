// EAP packets (RFC 3748) as the server and the test client write and read them: one packet
// per UDP datagram, multi-byte fields big-endian. Both sides build their packets with these
// functions, so that the two ends of a conversation cannot drift apart.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

class MsgBuf;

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
inline constexpr unsigned tlsMessageLengthOffset = 6;
inline constexpr std::uint8_t tlsFlagLength = 0x80;
inline constexpr std::uint8_t tlsFlagMore = 0x40;
inline constexpr std::uint8_t tlsFlagStart = 0x20;
inline constexpr unsigned tlsHeaderLength = 6;
inline constexpr unsigned tlsHeaderLengthWithTlsLength = 10;
// TLS bytes that one side holds from the other for one step of the handshake. A real
// flight stays far below (OpenSSL refuses a certificate list above 100 KiB); more is an
// attack on the holder's memory.
inline constexpr std::size_t maxTlsInput = 256 * 1024;

inline std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
inline std::uint32_t be32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(be16(p)) << 16 | be16(p + 2);
}

// The length field of a packet of at least headerLength bytes.
inline unsigned lengthField(const std::uint8_t* packet) { return be16(packet + lengthOffset); }

// Where the TLS data of an EAP-TLS packet with these flags starts.
inline unsigned tlsHeaderLengthFor(std::uint8_t flags) {
  return (flags & tlsFlagLength) != 0 ? tlsHeaderLengthWithTlsLength : tlsHeaderLength;
}

// Empties the buffer and starts a packet: code, identifier and a length that
// finishPacket fills in.
void beginPacket(MsgBuf& buf, std::uint8_t code, std::uint8_t id);
// Starts a packet that carries a type (every packet but a bare Success or Failure).
void beginPacket(MsgBuf& buf, std::uint8_t code, std::uint8_t id, std::uint8_t type);
// Writes the buffer's length into the length field.
void finishPacket(MsgBuf& buf);

// The value of an MD5 answer: MD5 over the identifier, the password and the challenge.
std::array<std::uint8_t, md5ValueLength> md5Value(std::uint8_t id, std::string_view password,
                                                  std::span<const std::uint8_t, md5ValueLength> challenge);

// One fragment of a TLS message behind an EAP-TLS type byte: flags C0 when more of the
// message follows, 80 for its last fragment, each with the whole message's length, and at
// most maxData bytes of the message from offset; flags 0 and no data when nothing of the
// message is left to send (an acknowledgement or an empty step).
struct TlsFragment {
  std::uint8_t flags = 0;
  std::size_t dataLength = 0;
};
TlsFragment putTlsFragment(MsgBuf& buf, std::span<const std::uint8_t> message, std::size_t offset,
                           std::size_t maxData);

}  // namespace eap
