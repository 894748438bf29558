// The server's listening IPv4 datagram socket: binds a fixed port or the first free port
// of 20000 to 20999 and runs one listener thread that calls the receive callback whenever
// a datagram waits (the callback reads it itself, with receiveFrom).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "util/UdpSocket.h"

class QelIpAddr;

class UdpSrv {
 public:
  using ReceiveCallback = std::function<void(UdpSrv*)>;
  using LogCallback = std::function<void(UdpSrv*, unsigned level, const char* text)>;

  static constexpr int firstFreePort = 20000;
  static constexpr int lastFreePort = 20999;
  // Log texts are cut to this many characters.
  static constexpr std::size_t maxLogText = 255;

  UdpSrv();
  UdpSrv(const UdpSrv&) = delete;
  UdpSrv& operator=(const UdpSrv&) = delete;
  ~UdpSrv();

  // Messages of a level above the threshold are dropped.
  void setLogCallback(LogCallback callback, unsigned threshold);
  void setOwner(void* owner) { owner_ = owner; }
  void* owner() const { return owner_; }

  // Binds (port 0: the first free port of 20000 to 20999 on any address; else the port on
  // localAddress, network order, or any address when null) and starts the listener thread.
  // 0 when the bind failed or a listener runs already; listen may then be called again.
  int listen(const std::uint32_t* localAddress, int port, ReceiveCallback callback);
  int listenAny(int port, ReceiveCallback callback);
  // Stops the listener thread (waiting for a running callback), then closes the socket.
  void close();

  int receiveFrom(void* buf, unsigned* size, QelIpAddr* from, int* port);
  // As receiveFrom, but 0 at once when no datagram waits (a callback that reads on while
  // datagrams queue up).
  int receiveFromIfWaiting(void* buf, unsigned* size, QelIpAddr* from, int* port);
  int receive(void* buf, unsigned* size);
  int peek(void* buf, unsigned* size);
  // Reads one waiting datagram and drops it.
  void drain();

  // 1 when all bytes were sent (also for len 0, when nothing is sent), else 0. Retries a
  // send that would block up to 3 times.
  int sendTo(const void* data, std::size_t len, const QelIpAddr& to, int port);
  // host is an IP address text or a name that resolves to an IPv4 address.
  int sendTo(const void* data, std::size_t len, const char* host, int port);

  // Buffer sizes, also kept for every socket that a later listen creates.
  int setReceiveBufferSize(int n);
  int setSendBufferSize(int n);
  // 1 when the listener has looped since the last call, else 0.
  int isAlive();

  int socket() const { return socket_.fd(); }
  int configuredPort() const { return configuredPort_; }
  int boundPort() const { return boundPort_; }
  int threadState() const { return socket_.threadState(); }

 private:
  bool bind(const std::uint32_t* localAddress);
  int receiveWith(void* buf, unsigned* size, int flags, QelIpAddr* from, int* port);
  void listenerThread();
  void log(unsigned level, const char* format, ...) __attribute__((format(printf, 3, 4)));

  void* owner_ = nullptr;
  UdpSocket socket_;
  ReceiveCallback receiveCallback_;
  int configuredPort_ = 0;
  int boundPort_ = 0;
  LogCallback logCallback_;
  unsigned logThreshold_ = 0;
  unsigned lastLoopCount_ = 0;
  int receiveBufferSize_ = 0;
  int sendBufferSize_ = 0;
};
