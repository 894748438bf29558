// The client's side of one EAP method conversation, as the load generator plays it many
// times over: it writes the packets the client sends and judges every packet the server
// sends. How the packets travel (one per datagram, or inside RADIUS) is the Transport's
// business.
#pragma once

#include <cstdint>
#include <span>

class MsgBuf;

namespace wyrload {

// What the conversation wants after a server packet.
struct Step {
  enum Kind {
    send,           // send the packet written into the buffer and wait for the answer
    sendAndFinish,  // send it; the conversation ended well (no answer comes)
    succeeded,      // the conversation ended well
    failed,         // the server failed the conversation, or broke the protocol
  };
  Kind kind = failed;
  const char* reason = "";  // for failed: what went wrong

  static Step Send() { return {send, ""}; }
  static Step SendAndFinish() { return {sendAndFinish, ""}; }
  static Step Succeeded() { return {succeeded, ""}; }
  static Step Failed(const char* why) { return {failed, why}; }
};

class EapConversation {
 public:
  EapConversation() = default;
  EapConversation(const EapConversation&) = delete;
  EapConversation& operator=(const EapConversation&) = delete;
  virtual ~EapConversation() = default;

  // Starts a new conversation: its first packet (an Identity) goes into out.
  virtual void Begin(MsgBuf& out) = 0;
  // One EAP packet of the server; the next packet, when there is one, goes into out.
  virtual Step OnPacket(std::span<const std::uint8_t> packet, MsgBuf& out) = 0;
};

}  // namespace wyrload
