#include "LoopbackPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "Report.h"

namespace fuzz {
namespace {

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

void sendTo(int socket, std::span<const std::uint8_t> bytes, const sockaddr_in& to) {
  (void)::sendto(socket, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

}  // namespace

qel::UniqueFd loopbackSocket(int* port) {
  qel::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    setupFailed("no UDP socket on 127.0.0.1");
  }
  *port = ntohs(address.sin_port);
  return fd;
}

std::vector<std::vector<std::uint8_t>> receive(int socket, std::size_t count, int waitMs) {
  std::vector<std::vector<std::uint8_t>> datagrams;
  std::vector<std::uint8_t> buffer(65536);
  for (;;) {
    pollfd ready{socket, POLLIN, 0};
    // Waits up to waitMs only while fewer than count datagrams have come; after that a zero
    // timeout takes only those already queued, so count 1 returns the first one plus any already
    // waiting.
    if (::poll(&ready, 1, datagrams.size() < count ? waitMs : 0) <= 0) return datagrams;
    const ssize_t n = ::recv(socket, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0) return datagrams;
    datagrams.emplace_back(buffer.begin(), buffer.begin() + n);
  }
}

LoopbackPeer::LoopbackPeer() {
  int unused = 0;
  stranger_ = loopbackSocket(&unused);
  control_ = loopbackSocket(&controlPort_);
}

LoopbackPeer::~LoopbackPeer() { finish(); }

void LoopbackPeer::serve(Answer answer) {
  // Ends an earlier thread before its socket is replaced.
  finish();
  server_ = loopbackSocket(&port_);
  thread_ = std::thread([this, answer = std::move(answer)] { run(answer); });
}

void LoopbackPeer::finish() {
  // With no running thread this returns at once, so the destructor may call it after an explicit
  // finish().
  if (!thread_.joinable()) return;
  const std::uint8_t stop = 0;
  sendTo(control_.get(), std::span(&stop, 1), loopback(port_));
  thread_.join();
}

void LoopbackPeer::run(const Answer& answer) {
  std::vector<std::uint8_t> buffer(65536);
  for (;;) {
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const ssize_t n =
        ::recvfrom(server_.get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    // A failed receive is retried; only the control datagram ends the loop.
    if (n < 0) continue;
    // Any datagram from the control port means stop; its byte is not read.
    if (ntohs(from.sin_port) == controlPort_) return;
    for (const Datagram& datagram : answer(std::span(buffer.data(), static_cast<std::size_t>(n)))) {
      sendTo(datagram.fromStranger ? stranger_.get() : server_.get(), datagram.bytes, from);
    }
  }
}

}  // namespace fuzz
