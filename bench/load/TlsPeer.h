// EAP-TLS (RFC 5216) from the client's side, the server in the TLS server role: after the
// Identity, the server's Start (flags S) starts the handshake; every TLS flight goes out in
// fragments of at most maxPacket bytes, each further one when the other side acknowledges;
// the server's fragments are acknowledged until the last, which the client steps its TLS
// connection with. Once the handshake is complete the client sends an empty Response, and
// the server's Success ends the conversation.
//
// The TLS connection runs on two memory BIOs. The server's certificate is not checked: the
// load generator wants the server's work, not a chain verification of its own. A server that
// asks for the client's certificate gets the one of the context, if it has one.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "load/EapConversation.h"
#include "mivera/OpenSslPtr.h"

namespace wyrload {

class TlsPeer : public EapConversation {
 public:
  // identityCode: the code of the client's Identity (qelwyr takes a Request, an
  // authenticator behind RADIUS a Response).
  TlsPeer(SSL_CTX* context, std::string user, std::uint8_t identityCode, std::size_t maxPacket);

  void Begin(MsgBuf& out) override;
  Step OnPacket(std::span<const std::uint8_t> packet, MsgBuf& out) override;

  // A client context of one TLS version (0x0301 or 0x0303) that accepts any server
  // certificate; with certificateFile and keyFile (PEM) it answers a certificate request
  // with that certificate (and any certificates after it in the file). Null when OpenSSL
  // cannot make it or the files do not load or do not match.
  static qel::mivera::SslCtxPtr MakeContext(int version, const std::string& certificateFile = {},
                                            const std::string& keyFile = {});

 private:
  // Steps the connection with the server's bytes collected so far.
  Step Handshake(std::uint8_t id, MsgBuf& out);
  // The next fragment of the client's flight, or an empty Response when nothing is left.
  void PutFragment(std::uint8_t id, MsgBuf& out);

  SSL_CTX* context_;
  std::string user_;
  std::uint8_t identityCode_;
  std::size_t maxPacket_;
  qel::mivera::SslPtr tls_;
  BIO* in_ = nullptr;   // owned by tls_
  BIO* out_ = nullptr;  // owned by tls_
  std::vector<std::uint8_t> serverBytes_;
  std::vector<std::uint8_t> flight_;
  std::size_t sent_ = 0;
  bool done_ = false;
};

}  // namespace wyrload
