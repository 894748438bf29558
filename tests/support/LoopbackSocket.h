// A plain UDP socket for tests: the peer of the socket classes under test.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pal/UniqueFd.h"

namespace qel::test {

class LoopbackSocket {
 public:
  // Binds to the port (0: one the system picks) on 127.0.0.1, or on any address when
  // anyAddress is set. bound() tells whether that worked.
  explicit LoopbackSocket(int port = 0, bool anyAddress = false);
  // Binds to the port on another address of the loopback network, such as "127.0.0.2".
  LoopbackSocket(const char* address, int port);
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;
  ~LoopbackSocket();

  bool bound() const { return bound_; }
  int port() const { return port_; }
  int fd() const { return fd_.get(); }

  // Sends a datagram to 127.0.0.1:port.
  bool sendTo(int port, const std::string& data) const;
  // The next datagram, or nothing when none arrives within timeoutMs; the sender's port
  // goes to fromPort when given.
  std::optional<std::string> receive(int timeoutMs = 5000, int* fromPort = nullptr) const;

 private:
  void bind(std::uint32_t address, int port);

  qel::UniqueFd fd_;
  int port_ = 0;
  bool bound_ = false;
};

}  // namespace qel::test
