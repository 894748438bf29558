// How a conversation's EAP packets travel between the load generator and a server: one EAP
// packet per UDP datagram (qelwyr), or inside RADIUS Access-Requests and their answers.
// A transport object serves one conversation at a time and is reset for the next.
#pragma once

#include <cstdint>
#include <span>

namespace wyrload {

// What a datagram from the server holds.
struct Unwrapped {
  enum Kind {
    packet,  // an EAP packet of the conversation
    stale,   // an answer to an earlier request: ignored
    broken,  // not a valid answer: the conversation fails
  };
  Kind kind = broken;
  std::span<const std::uint8_t> eap;
  const char* reason = "";
};

class Transport {
 public:
  Transport() = default;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;
  virtual ~Transport() = default;

  // Forgets what the last conversation left (a RADIUS State, for one).
  virtual void Reset() = 0;
  // The datagram that carries the EAP packet; valid until the next call.
  virtual std::span<const std::uint8_t> Wrap(std::span<const std::uint8_t> eap) = 0;
  // The EAP packet in the server's datagram; its bytes stay valid until the next call.
  virtual Unwrapped Unwrap(std::span<const std::uint8_t> datagram) = 0;
};

}  // namespace wyrload
