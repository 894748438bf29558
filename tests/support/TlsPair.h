// A TLS client and server in one process, talking over OpenSSL memory BIOs, for tests that
// need a real handshake without sockets.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>

namespace qel::test {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const;
};
struct X509Free {
  void operator()(X509* cert) const;
};
struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const;
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// A fresh P-256 key and a self-signed certificate for it (one day valid, SHA-256).
struct Identity {
  PkeyPtr key;
  X509Ptr cert;
};
Identity makeSelfSignedIdentity(const std::string& commonName);

// Gives a server context the identity's certificate and key; false when OpenSSL refuses.
bool useIdentity(SSL_CTX* server, const Identity& identity);

// Runs a handshake between a client and a server made from the contexts, shuttling the
// bytes between their memory BIOs. True when both sides completed it.
bool runHandshake(SSL_CTX* client, SSL_CTX* server);

}  // namespace qel::test
