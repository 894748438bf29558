// The test side of an EAP conversation over loopback UDP: builds EAP packets, sends them
// to a server's port from its own port and receives the answers with a time-out, so that
// a test never hangs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "support/LoopbackSocket.h"

namespace qel::test {

class EapTestClient {
 public:
  static constexpr int defaultTimeoutMs = 5000;
  // Hands a packet from the client's port to the server in place of a datagram (a test that
  // calls the server's handling itself); the answers still come to the client's socket.
  using Delivery = std::function<void(int fromPort, const std::string& packet)>;

  explicit EapTestClient(int serverPort, Delivery delivery = {});

  int port() const { return socket_.port(); }
  int serverPort() const { return serverPort_; }

  bool send(const std::string& packet) const;
  // The next datagram from anyone, or nothing within the time-out.
  std::optional<std::string> receive(int timeoutMs = defaultTimeoutMs) const { return socket_.receive(timeoutMs); }
  // Sends the packet and returns the answer, or nothing within the time-out.
  std::optional<std::string> exchange(const std::string& packet, int timeoutMs = defaultTimeoutMs) const;
  // True when no datagram waits at this moment.
  bool idle() const { return !socket_.receive(0).has_value(); }

  // Header (code, identifier, length of the whole packet), then the type byte and its data
  // unless type is empty.
  static std::string packet(std::uint8_t code, std::uint8_t id, std::optional<std::uint8_t> type = std::nullopt,
                            const std::string& data = "");
  // Success (3) or Failure (4) without type: 4 bytes.
  static std::string result(std::uint8_t code, std::uint8_t id) { return packet(code, id); }
  // Identity (type 1) with the name; code 1 (Request) unless given.
  static std::string identity(std::uint8_t id, const std::string& name, std::uint8_t code = 1);
  // Request/MD5-Challenge (type 4): value size, the challenge bytes, then the name bytes.
  static std::string md5Challenge(std::uint8_t id, const std::string& challenge, const std::string& name = "",
                                  std::optional<std::uint8_t> valueSize = std::nullopt);
  // EAP-TLS packet (type 13): flags, the TLS message length when given (and then the flag
  // 0x80 is the caller's business), then the TLS bytes.
  static std::string tls(std::uint8_t code, std::uint8_t id, std::uint8_t flags, const std::string& tlsData = "",
                         std::optional<std::uint32_t> messageLength = std::nullopt);

  // An EAP-TLS packet taken apart.
  struct TlsPacket {
    std::uint8_t code = 0;
    std::uint8_t id = 0;
    std::uint8_t flags = 0;
    std::optional<std::uint32_t> messageLength;  // present with the flag 0x80
    std::string data;
  };
  // Nothing unless the packet is a Request or Response of type 13 whose length field is its
  // size and which holds its header (6 bytes, 10 with the flag 0x80).
  static std::optional<TlsPacket> parseTls(const std::string& packet);

  // The server's Response/MD5 to a challenge: MD5(id, password, challenge), computed with
  // OpenSSL's one-shot digest, the user name behind it.
  static std::string md5Answer(std::uint8_t id, const std::string& password, const std::string& challenge,
                               const std::string& name);

 private:
  LoopbackSocket socket_;
  int serverPort_;
  Delivery delivery_;
};

}  // namespace qel::test
