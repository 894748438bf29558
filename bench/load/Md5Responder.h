// EAP-MD5 as an authenticator behind RADIUS speaks it (RFC 3748 5.4): the client sends its
// Identity as a Response, answers the server's MD5-Challenge with MD5(identifier, password,
// challenge), and the server's Success ends the conversation.
#pragma once

#include <string>

#include "load/EapConversation.h"

namespace wyrload {

class Md5Responder : public EapConversation {
 public:
  Md5Responder(std::string user, std::string password);

  void Begin(MsgBuf& out) override;
  Step OnPacket(std::span<const std::uint8_t> packet, MsgBuf& out) override;

 private:
  std::string user_;
  std::string password_;
  bool answered_ = false;
};

}  // namespace wyrload
