// An EAP-MD5 conversation with roles reversed: the client challenges the server, which
// proves that it knows the user's shared password (RFC 3748, section 5.4).
//
// Client Request/Identity -> server Response/MD5 echoing the name; client Request/
// MD5-Challenge -> server Response/MD5 with MD5(identifier, password, challenge) and the
// user name; the client's Success or Failure (its verdict) ends the session. The server
// never sends Success or Failure in this conversation.
#pragma once

#include <string>

#include "qelwyr/WyrSession.h"

class WyrSessionEapMd5 : public WyrSession {
 public:
  WyrSessionEapMd5(WyrSrv* server, const QelIpAddr& peer, int port, const std::string& userName,
                   const std::string& password);
  // Wipes the password.
  ~WyrSessionEapMd5() override;

  // Response/MD5 (type 4) with the Identity's identifier and name bytes.
  void AnswerIdentity(const std::uint8_t* pkt, unsigned len) override;
  // Ignores (1) what CheckPacket refuses and challenges shorter than 22 bytes; ends (0) on
  // the client's Success, Failure or any code other than Request; answers a challenge (1).
  int Process(const std::uint8_t* pkt, unsigned len) override;

 private:
  std::string password_;
};
