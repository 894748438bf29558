/*
 * Wraps an IPv4 UDP socket that is bound at construction. Both constructors lead into bind, which
 * records the actual port and sets bound only after socket, bind and getsockname all succeed.
 * Sends always go to 127.0.0.1. receive polls before reading, so a quiet peer yields nothing
 * instead of blocking.
 */
#include "support/LoopbackSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qel::test {

LoopbackSocket::LoopbackSocket(int port, bool anyAddress) {
  bind(htonl(anyAddress ? INADDR_ANY : INADDR_LOOPBACK), port);
}

LoopbackSocket::LoopbackSocket(const char* address, int port) {
  in_addr parsed{};
  // An address that inet_pton cannot parse leaves the socket unopened and bound() false.
  if (::inet_pton(AF_INET, address, &parsed) == 1) bind(parsed.s_addr, port);
}

// address in network byte order.
void LoopbackSocket::bind(std::uint32_t address, int port) {
  fd_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd_) return;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = address;
  local.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return;
  socklen_t length = sizeof local;
  // With port 0 the system picks the port, so getsockname reads back the ephemeral port it
  // actually assigned.
  if (getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return;
  port_ = ntohs(local.sin_port);
  bound_ = true;
}

LoopbackSocket::~LoopbackSocket() = default;

bool LoopbackSocket::sendTo(int port, const std::string& data) const {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const ssize_t sent = ::sendto(fd_.get(), data.data(), data.size(), 0,
                                reinterpret_cast<const sockaddr*>(&address), sizeof address);
  return sent == static_cast<ssize_t>(data.size());
}

std::optional<std::string> LoopbackSocket::receive(int timeoutMs, int* fromPort) const {
  pollfd p{fd_.get(), POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) != 1) return std::nullopt;
  // 64 KiB holds any UDP datagram, so none is truncated; the string is then shrunk to the received
  // length.
  std::string data(65536, '\0');
  sockaddr_in address{};
  socklen_t length = sizeof address;
  const ssize_t n = ::recvfrom(fd_.get(), data.data(), data.size(), 0,
                               reinterpret_cast<sockaddr*>(&address), &length);
  if (n < 0) return std::nullopt;
  data.resize(static_cast<std::size_t>(n));
  if (fromPort != nullptr) *fromPort = ntohs(address.sin_port);
  return data;
}

}  // namespace qel::test
