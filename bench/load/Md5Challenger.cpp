#include "load/Md5Challenger.h"

#include <openssl/rand.h>

#include <algorithm>

#include "util/MsgBuf.h"

namespace wyrload {

namespace {

constexpr std::uint8_t identityId = 1;

}  // namespace

Md5Challenger::Md5Challenger(std::string user, std::string password)
    : user_(std::move(user)), password_(std::move(password)) {}

void Md5Challenger::Begin(MsgBuf& out) {
  state_ = State::identity;
  eap::beginPacket(out, eap::request, identityId, eap::typeIdentity);
  out.putString(user_);
  eap::finishPacket(out);
}

Step Md5Challenger::OnPacket(std::span<const std::uint8_t> packet, MsgBuf& out) {
  if (packet.size() <= eap::typeOffset || packet[0] != eap::response || packet[eap::typeOffset] != eap::typeMd5Challenge) {
    return Step::Failed(packet.size() > eap::headerLength && packet[0] == eap::failure ? "failure" : "unexpected packet");
  }
  if (state_ == State::identity) {
    challengeId_ = static_cast<std::uint8_t>(packet[1] + 1);
    if (RAND_bytes(challenge_.data(), static_cast<int>(challenge_.size())) != 1) return Step::Failed("no random bytes");
    eap::beginPacket(out, eap::request, challengeId_, eap::typeMd5Challenge);
    out.put8(eap::md5ValueLength);
    out.putBytes(challenge_.data(), eap::md5ValueLength);
    eap::finishPacket(out);
    state_ = State::challenge;
    return Step::Send();
  }
  if (packet.size() < eap::md5ValueOffset + eap::md5ValueLength || packet[1] != challengeId_) {
    return Step::Failed("unexpected packet");
  }
  const auto expected = eap::md5Value(challengeId_, password_, challenge_);
  if (!std::equal(expected.begin(), expected.end(), packet.begin() + eap::md5ValueOffset)) {
    return Step::Failed("wrong MD5 answer");
  }
  eap::beginPacket(out, eap::success, static_cast<std::uint8_t>(challengeId_ + 1), eap::typeMd5Challenge);
  eap::finishPacket(out);
  return Step::SendAndFinish();
}

}  // namespace wyrload
