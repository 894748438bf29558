/*
 * Acts as the EAP-MD5 peer. The Identity's name bytes are echoed in a Response of the MD5 type.
 * Each Request carrying a challenge gets a Response with the 16-byte value computed from the
 * identifier, the stored password and the challenge, followed by the user name. The client's
 * Success or Failure ends the session.
 */
#include "qelwyr/WyrSessionEapMd5.h"

#include <openssl/crypto.h>

#include <span>

#include "qelwyr/Eap.h"
#include "qelwyr/WyrSrv.h"

WyrSessionEapMd5::WyrSessionEapMd5(WyrSrv* server, const QelIpAddr& peer, int port, const std::string& userName,
                                   const std::string& password)
    : WyrSession(server, peer, port, userName), password_(password) {
  eapType_ = eap::typeMd5Challenge;
}

// Overwrites the password bytes before the string releases its memory.
WyrSessionEapMd5::~WyrSessionEapMd5() { OPENSSL_cleanse(password_.data(), password_.size()); }

void WyrSessionEapMd5::AnswerIdentity(const std::uint8_t* pkt, unsigned len) {
  BeginPacket(eap::response, pkt[1], eap::typeMd5Challenge);
  // Only the bytes after the type byte are copied, so an Identity without a name yields a Response
  // with the type alone.
  if (len > eap::typeDataOffset) sendBuffer_.putBytes(pkt + eap::typeDataOffset, len - eap::typeDataOffset);
  SendPacket();
  server_->Trace(6, "  Send EAP MD5 Ident Response");
}

int WyrSessionEapMd5::Process(const std::uint8_t* pkt, unsigned len) {
  // A packet the check refuses is ignored, and the session lives on.
  if (CheckPacket(pkt, len) == 0) return 1;
  switch (pkt[0]) {
    case eap::success:
      server_->Trace(6, "  Receive EAP Success");
      return 0;
    case eap::failure:
      server_->Trace(6, "  Receive EAP Failed");
      return 0;
    case eap::request:
      break;
    default:
      return 0;
  }
  // The 16 value bytes are hashed whatever the value-size byte says.
  if (len < eap::md5ValueOffset + eap::md5ValueLength) return 1;

  const std::uint8_t id = pkt[1];
  const std::span<const std::uint8_t, eap::md5ValueLength> challenge(pkt + eap::md5ValueOffset, eap::md5ValueLength);
  const auto value = eap::md5Value(id, password_, challenge);
  BeginPacket(eap::response, id, eap::typeMd5Challenge);
  sendBuffer_.put8(eap::md5ValueLength);
  sendBuffer_.putBytes(value.data(), eap::md5ValueLength);
  sendBuffer_.putString(userName_);
  SendPacket();
  server_->Trace(6, "  Send EAP MD5 Challange Response");
  return 1;
}
