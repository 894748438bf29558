/*
 * Shared behaviour of the EAP sessions: a packet is built in the server's shared send buffer
 * between BeginPacket and SendPacket, which patches the length and sends it to the session's peer
 * and port. Each send stamps the last-send time. CheckPacket is the common filter that subclasses
 * run first, and the default AnswerIdentity and Process send nothing, with Process ending the
 * session.
 */
#include "qelwyr/WyrSession.h"

#include "qelwyr/Eap.h"
#include "qelwyr/WyrSrv.h"
#include "util/UdpSrv.h"

WyrSession::WyrSession(WyrSrv* server, const QelIpAddr& peer, int port, const std::string& userName)
    : server_(server), sendBuffer_(server->SendBuffer()), userName_(userName), peer_(peer), port_(port) {}

WyrSession::~WyrSession() = default;

void WyrSession::Send(MsgBuf& buf) {
  server_->Listener().sendTo(buf.data(), buf.length(), peer_, port_);
  // The stamp is taken after every send call, whatever its result.
  lastSend_ = server_->Now();
}

void WyrSession::BeginPacket(std::uint8_t code, std::uint8_t id, std::uint8_t type) {
  eap::beginPacket(sendBuffer_, code, id, type);
}

void WyrSession::SendPacket() {
  eap::finishPacket(sendBuffer_);
  Send(sendBuffer_);
}

void WyrSession::SendResult(std::uint8_t code, std::uint8_t id) {
  // Success and Failure carry the session's own EAP type byte after the header.
  BeginPacket(code, id, eapType_);
  SendPacket();
  server_->Trace(6, code == eap::success ? "  Send EAP Success" : "  Send EAP Failed");
}

int WyrSession::CheckPacket(const std::uint8_t* pkt, unsigned len) {
  if (len < eap::headerLength) return 0;
  const int code = pkt[0];
  const int id = pkt[1];
  // A bare header has no type byte to compare, so it is accepted as it is.
  if (len == eap::headerLength) {
    server_->Trace(1, "  EAP Code=%d, Id=%d", code, id);
    return 1;
  }
  const int type = pkt[eap::typeOffset];
  // Success and Failure pass whatever byte sits at the type position.
  if (type != eapType_ && code != eap::success && code != eap::failure) {
    server_->Trace(1, "Received EAP Type (%d) != Excepted EAP Type (%d)", type, eapType_);
    return 0;
  }
  server_->Trace(1, "  EAP Code=%d, Id=%d, Type=%d", code, id, type);
  return 1;
}

void WyrSession::AnswerIdentity(const std::uint8_t*, unsigned) {}

int WyrSession::Process(const std::uint8_t*, unsigned) { return 0; }
