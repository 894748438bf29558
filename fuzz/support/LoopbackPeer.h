// The server end of a test-client run on loopback UDP: a thread that answers every datagram
// of the client (as the server would, one answer per request) with what a function of the
// caller says, so that the client's blocking receives always end.
//
//   LoopbackPeer peer;                       // sockets on 127.0.0.1
//   peer.serve([&](auto request) { ... });   // the answers, on the peer's thread
//   WyrTestClient client("127.0.0.1", {.port = peer.port(), ...}); client.Run...
//   peer.finish();                           // ends the thread
//
// An answer may come from a stranger's port first: the client must ignore it and wait on.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <thread>
#include <vector>

#include "pal/UniqueFd.h"

namespace fuzz {

struct Datagram {
  std::vector<std::uint8_t> bytes;
  bool fromStranger = false;
};

class LoopbackPeer {
 public:
  using Answer = std::function<std::vector<Datagram>(std::span<const std::uint8_t> request)>;

  LoopbackPeer();
  ~LoopbackPeer();
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  // The port of the last serve(): each run has a socket of its own, so that a datagram of an
  // earlier run, late on a busy machine, cannot take an answer of the next one.
  int port() const { return port_; }
  // Answers each request until finish().
  void serve(Answer answer);
  void finish();

 private:
  void run(const Answer& answer);

  qel::UniqueFd server_;
  qel::UniqueFd stranger_;
  qel::UniqueFd control_;
  int port_ = 0;
  int controlPort_ = 0;
  std::thread thread_;
};

// A UDP socket bound to 127.0.0.1 on a free port; the port into *port.
qel::UniqueFd loopbackSocket(int* port);
// The datagrams that reach the socket: up to count of them, each waited for up to waitMs,
// then those that wait already.
std::vector<std::vector<std::uint8_t>> receive(int socket, std::size_t count, int waitMs);

}  // namespace fuzz
