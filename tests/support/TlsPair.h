// A TLS client and server in one process, talking over OpenSSL memory BIOs, for tests that
// need a real handshake without sockets.
#pragma once

#include <string>

#include "mivera/OpenSslPtr.h"
#include "support/TestPki.h"

namespace qel::test {

using qel::mivera::SslCtxPtr;

// Gives a server context the certificate and its key; false when OpenSSL refuses.
bool useIdentity(SSL_CTX* server, const Cert& cert);

// The server context of the system over a key object whose private operations run on a
// token: TLS 1.0 to 1.2, no static-RSA key exchange, and only the signature forms a token can
// make (PKCS#1 v1.5 and ECDSA). A test failure and null when OpenSSL refuses.
SslCtxPtr tokenServerContext(const Cert& cert, EVP_PKEY* key);
// A client of exactly this TLS version that insists on the server certificate chaining to
// root. A test failure and null when OpenSSL refuses.
SslCtxPtr verifyingClientContext(int version, const Cert& root);

// What a completed handshake agreed on, as the client saw it.
struct HandshakeInfo {
  std::string version;  // "TLSv1.2"
  std::string cipher;   // "ECDHE-ECDSA-AES128-GCM-SHA256"
  std::string group;    // the server's ephemeral key: "prime256v1", "ffdhe2048", ...
};

// A connection of the context on two memory BIOs, in the server's or the client's role: its
// read BIO receives what the test writes, its write BIO collects what it sends.
qel::mivera::SslPtr newEndpoint(SSL_CTX* ctx, bool server);
// Moves everything one side wrote into the other side's read BIO.
void shuttle(SSL* from, SSL* to);

// Runs a handshake between a client and a server made from the contexts, shuttling the
// bytes between their memory BIOs. True when both sides completed it; info (optional)
// receives what they agreed on.
bool runHandshake(SSL_CTX* client, SSL_CTX* server, HandshakeInfo* info = nullptr);

}  // namespace qel::test
