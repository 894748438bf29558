// The server's state for one EAP conversation with one client address and UDP port.
//
// The server core creates a session for a Request/Identity that names an enabled user, lets
// it answer that Identity, hands it every later datagram from the same address and port, and
// deletes it when Process returns 0, when a new Identity replaces it, when it has been
// silent too long or when a limit of the server needs room and it is the session idle
// longest (of those that hold bytes, when the room is for bytes). Every operation runs under the server's session-list lock, so a session is never
// used by two threads at once; the sessions build their packets in one send buffer of the
// server, which that lock guards too. The subclasses speak the EAP methods.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "util/MsgBuf.h"
#include "util/QelIpAddr.h"

class WyrSrv;

class WyrSession {
 public:
  WyrSession(WyrSrv* server, const QelIpAddr& peer, int port, const std::string& userName);
  WyrSession(const WyrSession&) = delete;
  WyrSession& operator=(const WyrSession&) = delete;
  virtual ~WyrSession();

  // Sends the buffer to the peer through the server's listener (a failed send is not
  // reported: the session expires when the client gives up) and stamps lastSend.
  virtual void Send(MsgBuf& buf);
  // The session's own 5-byte Success (code 3) or Failure (4): code, id, length 5, EAP type.
  virtual void SendResult(std::uint8_t code, std::uint8_t id);
  // The common packet check: 1 for a bare 4-byte header, for a Success or Failure and for a
  // packet of the session's EAP type; 0 for anything shorter or of another type.
  virtual int CheckPacket(const std::uint8_t* pkt, unsigned len);
  // Answers the Identity that created the session; the base class sends nothing.
  virtual void AnswerIdentity(const std::uint8_t* pkt, unsigned len);
  // One packet of the conversation: 1 keeps the session, 0 ends it (the base class ends it).
  virtual int Process(const std::uint8_t* pkt, unsigned len);
  // Bytes the session holds beyond its own fields (what OpenSSL holds for its TLS
  // connection, client input), which the server adds up against its limit.
  virtual std::size_t BufferedBytes() const { return 0; }

  const QelIpAddr& Peer() const { return peer_; }
  int Port() const { return port_; }
  const std::string& UserName() const { return userName_; }
  // Seconds (by the server's monotonic clock) of the last send; 0 before the first.
  std::int64_t LastSend() const { return lastSend_; }
  std::uint8_t EapType() const { return eapType_; }

 protected:
  // Starts a packet in the send buffer: code, identifier, a length to be patched, type.
  void BeginPacket(std::uint8_t code, std::uint8_t id, std::uint8_t type);
  // Patches the length field with the buffer's length and sends the buffer.
  void SendPacket();

  WyrSrv* server_;
  MsgBuf& sendBuffer_;
  std::string userName_;
  QelIpAddr peer_;
  int port_;
  std::int64_t lastSend_ = 0;
  std::uint8_t eapType_ = 0;
  // Set at the first TLS alert of an EAP-TLS conversation.
  int alertSeen_ = 0;
};
