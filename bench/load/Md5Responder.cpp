#include "load/Md5Responder.h"

#include <span>

#include "qelwyr/Eap.h"
#include "util/MsgBuf.h"

namespace wyrload {

Md5Responder::Md5Responder(std::string user, std::string password)
    : user_(std::move(user)), password_(std::move(password)) {}

void Md5Responder::Begin(MsgBuf& out) {
  answered_ = false;
  eap::beginPacket(out, eap::response, 0, eap::typeIdentity);
  out.putString(user_);
  eap::finishPacket(out);
}

Step Md5Responder::OnPacket(std::span<const std::uint8_t> packet, MsgBuf& out) {
  if (packet.size() < eap::headerLength) return Step::Failed("unexpected packet");
  switch (packet[0]) {
    case eap::success:
      return answered_ ? Step::Succeeded() : Step::Failed("success before the challenge");
    case eap::failure:
      return Step::Failed("failure");
    case eap::request:
      break;
    default:
      return Step::Failed("unexpected packet");
  }
  if (packet.size() < eap::md5ValueOffset + eap::md5ValueLength || packet[eap::typeOffset] != eap::typeMd5Challenge ||
      packet[eap::md5ValueSizeOffset] != eap::md5ValueLength) {
    return Step::Failed("not an MD5-Challenge");
  }
  const std::uint8_t id = packet[1];
  const auto value = eap::md5Value(
      id, password_, std::span<const std::uint8_t, eap::md5ValueLength>(packet.data() + eap::md5ValueOffset, eap::md5ValueLength));
  eap::beginPacket(out, eap::response, id, eap::typeMd5Challenge);
  out.put8(eap::md5ValueLength);
  out.putBytes(value.data(), eap::md5ValueLength);
  eap::finishPacket(out);
  answered_ = true;
  return Step::Send();
}

}  // namespace wyrload
