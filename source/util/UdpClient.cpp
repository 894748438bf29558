/*
 * Wraps a UdpSocket for sending and receiving, with int results (1 for success, 0 for failure).
 * Built with a callback, the client opens the socket and starts a thread whose wait loop passes
 * this client to the callback whenever a datagram waits. close and the destructor stop that thread
 * before the socket is closed.
 */
#include "util/UdpClient.h"

#include <sys/socket.h>

#include "util/QelIpAddr.h"

UdpClient::UdpClient(ReceiveCallback receiveCallback) : receiveCallback_(std::move(receiveCallback)) {
  SocketStartup();
  if (socket_.open() && receiveCallback_) {
    // The thread reaches socket_ and receiveCallback_ through this, so the client must outlive it.
    // The destructor's close joins it first.
    socket_.startThread([this] { socket_.runLoop([this] { receiveCallback_(this); }); });
  }
}

UdpClient::~UdpClient() { close(); }

void UdpClient::close() { socket_.stop(); }

int UdpClient::sendTo(const void* data, std::size_t len, const QelIpAddr& to, int port) {
  return socket_.sendOnce(data, len, to, port) ? 1 : 0;
}

int UdpClient::sendTo(const void* data, std::size_t len, const char* host, int port) {
  QelIpAddr to;
  // The socket is checked first, so a closed client skips the name look-up.
  if (!socket_.valid() || !ResolveIpV4(host, to)) return 0;
  return sendTo(data, len, to, port);
}

int UdpClient::receiveWith(void* buf, int* size, int flags, QelIpAddr* from, int* port) {
  // A negative size would wrap to a huge size_t, so it is refused before the conversion.
  if (size == nullptr || *size < 0) return 0;
  std::size_t n = static_cast<std::size_t>(*size);
  if (!socket_.receive(buf, n, flags, from, port)) return 0;
  *size = static_cast<int>(n);
  return 1;
}

int UdpClient::receive(void* buf, int* size) { return receiveWith(buf, size, 0, nullptr, nullptr); }

int UdpClient::peek(void* buf, int* size) { return receiveWith(buf, size, MSG_PEEK, nullptr, nullptr); }

int UdpClient::receiveFrom(void* buf, int* size, QelIpAddr* from, int* port) {
  return receiveWith(buf, size, 0, from, port);
}

// Whole seconds become milliseconds for poll, e.g. 2 gives 2000 ms.
int UdpClient::waitReadable(int seconds) { return socket_.waitReadable(seconds * 1000) ? 1 : 0; }

int UdpClient::setReceiveBufferSize(int n) { return socket_.setBufferSize(SO_RCVBUF, n) ? 1 : 0; }

int UdpClient::setSendBufferSize(int n) { return socket_.setBufferSize(SO_SNDBUF, n) ? 1 : 0; }

int UdpClient::isAlive() {
  const unsigned loops = socket_.loopCount();
  // Each wait step of about 100 ms raises the loop count, so calls at least one step apart see a
  // change. A count of 0, meaning no step has finished yet, still counts as alive.
  const bool alive = !receiveCallback_ || loops == 0 || loops != lastLoopCount_;
  lastLoopCount_ = loops;
  return alive ? 1 : 0;
}
