/*
 * Runs the server side of the datagram socket. listen stores the callback and port, and bind
 * creates the socket, applies stored buffer sizes and binds a fixed port or scans 20000 to 20999.
 * A listener thread then calls the callback, or drain when there is none, on each readable wait.
 * Sends retry briefly when the socket would block, log formats messages for an optional
 * level-filtered callback, and isAlive reports whether the loop advanced between calls.
 */
#include "util/UdpSrv.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <thread>

#include "util/QelIpAddr.h"

namespace {

// A send that fails with EAGAIN is tried up to 4 times in all, with 10 ms between tries.
constexpr int sendRetries = 3;
constexpr auto sendRetryDelay = std::chrono::milliseconds(10);
// A longer datagram is still consumed by drain, because receive reads it before refusing it.
constexpr std::size_t drainBufferSize = 1024;

}  // namespace

UdpSrv::UdpSrv() { SocketStartup(); }

UdpSrv::~UdpSrv() { close(); }

void UdpSrv::setLogCallback(LogCallback callback, unsigned threshold) {
  logCallback_ = std::move(callback);
  logThreshold_ = threshold;
}

void UdpSrv::log(unsigned level, const char* format, ...) {
  if (!logCallback_ || level > logThreshold_) return;
  // The extra byte holds the terminating null. vsnprintf cuts longer texts, e.g. a 300-character
  // message to 255 characters.
  char text[maxLogText + 1];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  logCallback_(this, level, text);
}

bool UdpSrv::bind(const std::uint32_t* localAddress) {
  if (!socket_.open()) {
    log(1, "UDPSRV: unable to create a new socket");
    return false;
  }
  // Sizes stored by earlier setters are applied to each new socket before the bind.
  if (receiveBufferSize_ != 0) socket_.setBufferSize(SO_RCVBUF, receiveBufferSize_);
  if (sendBufferSize_ != 0) socket_.setBufferSize(SO_SNDBUF, sendBufferSize_);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  if (configuredPort_ != 0) {
    // localAddress is already in network order and is used as is. Only INADDR_ANY needs htonl.
    address.sin_addr.s_addr = localAddress != nullptr ? *localAddress : htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<std::uint16_t>(configuredPort_));
    if (::bind(socket_.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      boundPort_ = configuredPort_;
      return true;
    }
    // The socket is closed after a failed fixed-port bind, so a later listen opens a fresh one.
    log(1, "UDPSRV: bind to port %u failed (already in use)", static_cast<unsigned>(configuredPort_));
    socket_.closeSocket();
    return false;
  }
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  // boundPort_ advances with the scan. After 1000 failures it ends at 21000 and the socket is
  // closed.
  for (boundPort_ = firstFreePort; boundPort_ <= lastFreePort; ++boundPort_) {
    address.sin_port = htons(static_cast<std::uint16_t>(boundPort_));
    if (::bind(socket_.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      log(1, "UDPSRV: bound to port %u ", static_cast<unsigned>(boundPort_));
      return true;
    }
  }
  socket_.closeSocket();
  return false;
}

int UdpSrv::listen(const std::uint32_t* localAddress, int port, ReceiveCallback callback) {
  // A thread that is still joinable blocks a new listen until close joins or detaches it.
  if (socket_.hasThread()) return 0;
  receiveCallback_ = std::move(callback);
  configuredPort_ = port;
  if (!bind(localAddress)) return 0;
  // If the thread cannot start, the bound socket is closed so the port is free again.
  if (!socket_.startThread([this] { listenerThread(); })) {
    socket_.closeSocket();
    return 0;
  }
  return 1;
}

int UdpSrv::listenAny(int port, ReceiveCallback callback) {
  return listen(nullptr, port, std::move(callback));
}

void UdpSrv::listenerThread() {
  // configuredPort_ is logged, so an automatically chosen port shows as 0.
  log(1, "UDPSRV: listen on port %u started", static_cast<unsigned>(configuredPort_));
  socket_.runLoop([this] {
    if (receiveCallback_) {
      receiveCallback_(this);
    } else {
      // Without a callback each waiting datagram is read and dropped. Otherwise poll would report
      // the same datagram at every step.
      drain();
    }
  });
  log(1, "UDPSRV: listen on port %u finished", static_cast<unsigned>(configuredPort_));
}

void UdpSrv::close() { socket_.stop(); }

int UdpSrv::receiveWith(void* buf, unsigned* size, int flags, QelIpAddr* from, int* port) {
  if (size == nullptr) return 0;
  std::size_t n = *size;
  if (!socket_.receive(buf, n, flags, from, port)) return 0;
  *size = static_cast<unsigned>(n);
  return 1;
}

int UdpSrv::receiveFrom(void* buf, unsigned* size, QelIpAddr* from, int* port) {
  return receiveWith(buf, size, 0, from, port);
}

int UdpSrv::receiveFromIfWaiting(void* buf, unsigned* size, QelIpAddr* from, int* port) {
  return receiveWith(buf, size, MSG_DONTWAIT, from, port);
}

int UdpSrv::receive(void* buf, unsigned* size) { return receiveWith(buf, size, 0, nullptr, nullptr); }

int UdpSrv::peek(void* buf, unsigned* size) { return receiveWith(buf, size, MSG_PEEK, nullptr, nullptr); }

void UdpSrv::drain() {
  char scratch[drainBufferSize];
  std::size_t n = sizeof scratch;
  socket_.receive(scratch, n, 0, nullptr, nullptr);
}

int UdpSrv::sendTo(const void* data, std::size_t len, const QelIpAddr& to, int port) {
  // Nothing is sent for len 0, so this path never sends an empty datagram.
  if (len == 0) return 1;
  for (int retries = 0;; ++retries) {
    // errno is cleared so the EAGAIN test sees only this send's error. A failure that sets no
    // errno, such as a non-IPv4 target, returns 0 at once.
    errno = 0;
    if (socket_.sendOnce(data, len, to, port)) return 1;
    if (errno != EAGAIN || retries == sendRetries) return 0;
    std::this_thread::sleep_for(sendRetryDelay);
  }
}

int UdpSrv::sendTo(const void* data, std::size_t len, const char* host, int port) {
  QelIpAddr to;
  // parse comes first, so a literal address needs no resolution. ResolveIpV4 then handles host
  // names.
  if (host == nullptr || (!to.parse(host) && !ResolveIpV4(host, to))) return 0;
  return sendTo(data, len, to, port);
}

int UdpSrv::setReceiveBufferSize(int n) {
  receiveBufferSize_ = n;
  // Without a socket the size is only stored and the result is 1.
  return !socket_.valid() || socket_.setBufferSize(SO_RCVBUF, n) ? 1 : 0;
}

int UdpSrv::setSendBufferSize(int n) {
  sendBufferSize_ = n;
  return !socket_.valid() || socket_.setBufferSize(SO_SNDBUF, n) ? 1 : 0;
}

int UdpSrv::isAlive() {
  const unsigned loops = socket_.loopCount();
  // A count of 0 means not alive: the listener has not yet finished a single step.
  const bool alive = loops != 0 && loops != lastLoopCount_;
  lastLoopCount_ = loops;
  return alive ? 1 : 0;
}

