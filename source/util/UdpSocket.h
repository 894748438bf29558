// The IPv4 datagram socket and listener thread that UdpClient and UdpSrv share.
//
// The listener thread waits for the socket to become readable in steps of 100 ms and then
// calls its handler, which reads the datagram itself. stop() sets the stop flag, wakes the
// thread, joins it and only then closes the socket, so no handler runs after it returned.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pal/UniqueFd.h"

class QelIpAddr;

// Start-up of the socket library; nothing to do here, kept for callers that pair it.
void SocketStartup();
// Hard close on close (SO_LINGER on, 0 s) and, when reuse is non-zero, SO_REUSEADDR.
// 1 when every option was set, else 0.
int SetSocketOptions(int socket, int reuse);

class UdpSocket {
 public:
  static constexpr int waitStepMs = 100;

  UdpSocket() = default;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket();

  // Creates a new AF_INET datagram socket in place of the current one.
  bool open();
  void closeSocket();
  int fd() const { return fd_.get(); }
  bool valid() const { return fd_.valid(); }

  // One sendto of all bytes to an IPv4 (or IPv4-mapped) address; false when it failed.
  bool sendOnce(const void* data, std::size_t length, const QelIpAddr& to, int port) const;
  // Receives one datagram of at most size bytes; size := its length. An empty datagram, a
  // datagram longer than size (it is consumed, not cut) and errors give false. from and
  // port (host order) are filled when given.
  bool receive(void* buf, std::size_t& size, int flags, QelIpAddr* from, int* port) const;
  bool waitReadable(int timeoutMs) const;
  // The local port (host order) the socket is bound to; 0 before its first bind or send.
  int localPort() const;
  // Reads the option first (false when that fails), then sets it to n.
  bool setBufferSize(int option, int n) const;

  // Starts the thread; false when one runs already or it cannot be started.
  bool startThread(std::function<void()> body);
  // The wait loop of the thread: handler for each readable wait, until stop or an error.
  void runLoop(const std::function<void()>& onReadable);
  // Stop flag, wake, join (unless called from the thread itself), close the socket.
  void stop();

  bool stopRequested() const { return stopFlag_; }
  int threadState() const { return threadState_; }
  unsigned loopCount() const { return loopCount_; }
  bool hasThread() const { return thread_.joinable(); }

 private:
  qel::UniqueFd fd_;
  std::atomic<bool> stopFlag_{false};
  std::atomic<int> threadState_{0};
  std::atomic<unsigned> loopCount_{0};
  std::thread thread_;
};

// Resolves a dotted IPv4 address or a host name to its first IPv4 address.
bool ResolveIpV4(const char* host, QelIpAddr& out);
bool ResolveIpV4(const std::string& host, QelIpAddr& out);
// The IPv4 addresses of this machine's interfaces; empty when they cannot be read.
std::vector<QelIpAddr> LocalIpV4Addresses();
// The IPv4 broadcast addresses of this machine's interfaces; empty when they cannot be read.
std::vector<QelIpAddr> LocalIpV4Broadcasts();
