// EAP-MD5 as qelwyr speaks it, roles reversed: the client sends its Identity and a random
// MD5-Challenge as Requests; the server echoes the Identity and answers the challenge with
// MD5(identifier, password, challenge); the client checks the answer and sends its verdict
// (Success, which ends the conversation without a further answer).
#pragma once

#include <array>
#include <string>

#include "load/EapConversation.h"
#include "qelwyr/Eap.h"

namespace wyrload {

class Md5Challenger : public EapConversation {
 public:
  Md5Challenger(std::string user, std::string password);

  void Begin(MsgBuf& out) override;
  Step OnPacket(std::span<const std::uint8_t> packet, MsgBuf& out) override;

 private:
  enum class State { identity, challenge };

  std::string user_;
  std::string password_;
  State state_ = State::identity;
  std::uint8_t challengeId_ = 0;
  std::array<std::uint8_t, eap::md5ValueLength> challenge_{};
};

}  // namespace wyrload
