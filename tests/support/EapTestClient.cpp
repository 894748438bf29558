/*
 * Builds and parses EAP packets for a test client, and sends them to the server through its
 * loopback socket or, when a delivery callback is given, by handing each to that callback with the
 * client's port. Every builder goes through packet, which writes the code, the identifier, a
 * 16-bit length that counts the 4-byte header, then an optional type byte and its data.
 */
#include "support/EapTestClient.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace qel::test {
namespace {

// Writes the low 16 bits big-endian; any higher bits are dropped.
std::string uint16Bytes(std::size_t value) {
  return {static_cast<char>(value >> 8 & 0xFF), static_cast<char>(value & 0xFF)};
}

}  // namespace

EapTestClient::EapTestClient(int serverPort, Delivery delivery)
    : serverPort_(serverPort), delivery_(std::move(delivery)) {
  if (!socket_.bound()) throw std::runtime_error("EapTestClient: cannot bind a loopback socket");
}

bool EapTestClient::send(const std::string& packet) const {
  // The socket reports whether it sent; a callback reports nothing, so it counts as sent.
  if (!delivery_) return socket_.sendTo(serverPort_, packet);
  delivery_(port(), packet);
  return true;
}

std::optional<std::string> EapTestClient::exchange(const std::string& packet, int timeoutMs) const {
  // A failed send returns nullopt without waiting for a reply.
  if (!send(packet)) return std::nullopt;
  return receive(timeoutMs);
}

std::string EapTestClient::packet(std::uint8_t code, std::uint8_t id, std::optional<std::uint8_t> type,
                                  const std::string& data) {
  std::string body;
  // Without a type the packet is its header alone, as EAP Success and Failure are.
  if (type) body = static_cast<char>(*type) + data;
  // For an identity "bob" the body is the type byte and 3 bytes, so the length field reads 00 08.
  return std::string{static_cast<char>(code), static_cast<char>(id)} + uint16Bytes(4 + body.size()) + body;
}

std::string EapTestClient::identity(std::uint8_t id, const std::string& name, std::uint8_t code) {
  return packet(code, id, 1, name);
}

std::string EapTestClient::md5Challenge(std::uint8_t id, const std::string& challenge, const std::string& name,
                                        std::optional<std::uint8_t> valueSize) {
  // A given valueSize lets a test write a Value-Size that disagrees with the challenge; by default
  // it is the challenge's length cut to 8 bits.
  const auto size = valueSize.value_or(static_cast<std::uint8_t>(challenge.size()));
  return packet(1, id, 4, static_cast<char>(size) + challenge + name);
}

std::string EapTestClient::tls(std::uint8_t code, std::uint8_t id, std::uint8_t flags, const std::string& tlsData,
                               std::optional<std::uint32_t> messageLength) {
  std::string data(1, static_cast<char>(flags));
  // The 32-bit length is written whatever the flags say; parseTls reads it back only when the
  // flags carry 0x80.
  if (messageLength) data += uint16Bytes(*messageLength >> 16) + uint16Bytes(*messageLength & 0xFFFF);
  return packet(code, id, 13, data + tlsData);
}

std::optional<EapTestClient::TlsPacket> EapTestClient::parseTls(const std::string& packet) {
  const auto byte = [&packet](std::size_t i) { return static_cast<std::uint8_t>(packet[i]); };
  // Only Requests and Responses of type 13 whose length field equals the packet's size are
  // accepted; 6 bytes cover the header, the type and the flags.
  if (packet.size() < 6 || (byte(0) != 1 && byte(0) != 2) || byte(4) != 13) return std::nullopt;
  if ((std::size_t{byte(2)} << 8 | byte(3)) != packet.size()) return std::nullopt;
  TlsPacket tls{byte(0), byte(1), byte(5), std::nullopt, {}};
  std::size_t header = 6;
  if ((tls.flags & 0x80) != 0) {
    if (packet.size() < 10) return std::nullopt;
    tls.messageLength = std::uint32_t{byte(6)} << 24 | std::uint32_t{byte(7)} << 16 | std::uint32_t{byte(8)} << 8 | byte(9);
    header = 10;
  }
  tls.data = packet.substr(header);
  return tls;
}

std::string EapTestClient::md5Answer(std::uint8_t id, const std::string& password, const std::string& challenge,
                                     const std::string& name) {
  // The digest covers the identifier, the password and the challenge in that order, as in CHAP,
  // and its length becomes the reply's Value-Size.
  const std::string input = static_cast<char>(id) + password + challenge;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &length, EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("EapTestClient: MD5 failed");
  }
  return packet(2, id, 4, static_cast<char>(length) + std::string(reinterpret_cast<char*>(digest), length) + name);
}

}  // namespace qel::test
