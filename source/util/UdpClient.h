// A sending IPv4 datagram socket, with an optional receive thread that calls a callback
// whenever a datagram waits (the callback reads it itself).
#pragma once

#include <cstddef>
#include <functional>

#include "util/UdpSocket.h"

class QelIpAddr;

class UdpClient {
 public:
  using ReceiveCallback = std::function<void(UdpClient*)>;

  // Creates the socket; with a callback, also the receive thread.
  explicit UdpClient(ReceiveCallback receiveCallback = nullptr);
  UdpClient(const UdpClient&) = delete;
  UdpClient& operator=(const UdpClient&) = delete;
  ~UdpClient();

  // Stops the receive thread (waiting for a running callback) and closes the socket.
  void close();

  // 1 when all bytes were sent to the IPv4 (or IPv4-mapped) address, else 0.
  int sendTo(const void* data, std::size_t len, const QelIpAddr& to, int port);
  // host is a dotted IPv4 address or a name that resolves to one.
  int sendTo(const void* data, std::size_t len, const char* host, int port);

  // Blocking receive of one datagram of at most *size bytes; *size := its length. 0 on
  // error, for an empty datagram and for one longer than *size (which is dropped).
  int receive(void* buf, int* size);
  // As receive, leaving the datagram queued.
  int peek(void* buf, int* size);
  // As receive, also reporting the sender's address and port (host order) when given.
  int receiveFrom(void* buf, int* size, QelIpAddr* from, int* port);
  // 1 when a datagram waits within the given whole seconds.
  int waitReadable(int seconds);

  int setReceiveBufferSize(int n);
  int setSendBufferSize(int n);
  // 1 without receive thread; otherwise 0 when the thread has looped but not since the
  // last call.
  int isAlive();

  int socket() const { return socket_.fd(); }
  // The local port (host order); 0 before the first send.
  int localPort() const { return socket_.localPort(); }
  int threadState() const { return socket_.threadState(); }

 private:
  int receiveWith(void* buf, int* size, int flags, QelIpAddr* from, int* port);

  UdpSocket socket_;
  ReceiveCallback receiveCallback_;
  unsigned lastLoopCount_ = 0;
};
