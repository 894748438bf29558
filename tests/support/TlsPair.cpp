/*
 * Runs in-process TLS handshakes for tests: builds a server context for a token-backed key and a
 * version-pinned verifying client context, makes a connection per side on two memory BIOs, and
 * drives both until they finish. runHandshake alternates handshake steps with shuttle, which moves
 * bytes from each side's write BIO into the other's read BIO. After success, describe reads the
 * agreed version, cipher and ephemeral group from the client.
 */
#include "support/TlsPair.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace qel::test {
namespace {

using qel::mivera::SslPtr;

// True when the handshake is complete or merely waiting for bytes, as when a client has just
// written its ClientHello and needs the reply; any other error is a failure.
bool step(SSL* ssl) {
  const int result = SSL_do_handshake(ssl);
  if (result == 1) {
    return true;
  }
  const int error = SSL_get_error(ssl, result);
  return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
}

void describe(SSL* client, HandshakeInfo& info) {
  info.version = SSL_get_version(client);
  info.cipher = SSL_CIPHER_get_name(SSL_get_current_cipher(client));
  EVP_PKEY* key = nullptr;
  char group[80] = "";
  // The peer's temporary key comes back with a reference the caller must release, hence the owning
  // pointer; without such a key, or if the group lookup fails, group stays empty.
  if (SSL_get_peer_tmp_key(client, &key) == 1) {
    const qel::mivera::EvpPkeyPtr owned(key);
    EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, nullptr);
  }
  info.group = group;
}

}  // namespace

SslPtr newEndpoint(SSL_CTX* ctx, bool server) {
  SslPtr ssl(SSL_new(ctx));
  if (!ssl) {
    return ssl;
  }
  // The first BIO becomes the read side and the second the write side; the connection takes
  // ownership of both.
  SSL_set_bio(ssl.get(), BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
  if (server) {
    SSL_set_accept_state(ssl.get());
  } else {
    SSL_set_connect_state(ssl.get());
  }
  return ssl;
}

void shuttle(SSL* from, SSL* to) {
  char buf[4096];
  int n = 0;
  // A memory BIO returns zero or less once drained, which ends the loop; larger output moves in
  // 4096-byte chunks.
  while ((n = BIO_read(SSL_get_wbio(from), buf, sizeof buf)) > 0) {
    BIO_write(SSL_get_rbio(to), buf, n);
  }
}

SslCtxPtr tokenServerContext(const Cert& cert, EVP_PKEY* key) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  // Each setter returns 1 on success; the chain stops at the first refusal. SECLEVEL=0 lets
  // OpenSSL accept TLS 1.0 and SHA-1 signatures that higher levels refuse.
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(ctx.get(), "DEFAULT:!kRSA:@SECLEVEL=0") != 1 ||
      SSL_CTX_set1_sigalgs_list(ctx.get(),
                                "RSA+SHA256:RSA+SHA384:RSA+SHA512:RSA+SHA1:ECDSA+SHA256:"
                                "ECDSA+SHA384:ECDSA+SHA512:ECDSA+SHA1") != 1 ||
      SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx.get(), key) != 1) {
    ADD_FAILURE() << "server context: " << takeOpenSslErrors();
    return nullptr;
  }
  return ctx;
}

SslCtxPtr verifyingClientContext(int version, const Cert& root) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  // Equal minimum and maximum pin the connection to the one version given.
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), version) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), version) != 1 ||
      SSL_CTX_set_cipher_list(ctx.get(), "DEFAULT:@SECLEVEL=0") != 1 ||
      X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), root.get()) != 1) {
    ADD_FAILURE() << "client context: " << takeOpenSslErrors();
    return nullptr;
  }
  // With peer verification and no callback, the handshake fails unless the server chain verifies
  // against root.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  return ctx;
}

bool useIdentity(SSL_CTX* server, const Cert& cert) {
  return cert.get() != nullptr && SSL_CTX_use_certificate(server, cert.get()) == 1 &&
         SSL_CTX_use_PrivateKey(server, cert.key().get()) == 1;
}

bool runHandshake(SSL_CTX* client, SSL_CTX* server, HandshakeInfo* info) {
  SslPtr c = newEndpoint(client, false);
  SslPtr s = newEndpoint(server, true);
  if (!c || !s) {
    return false;
  }
  // A full handshake takes at most a few flights; the bound stops a stuck pair.
  for (int round = 0; round < 20; ++round) {
    // The client steps first so its ClientHello exists before the server looks for input.
    if (!step(c.get()) || !step(s.get())) {
      return false;
    }
    // Completion is checked before shuttling; leftover bytes in a BIO do not matter once both
    // sides are done.
    if (SSL_is_init_finished(c.get()) && SSL_is_init_finished(s.get())) {
      if (info != nullptr) {
        describe(c.get(), *info);
      }
      return true;
    }
    shuttle(c.get(), s.get());
    shuttle(s.get(), c.get());
  }
  return false;
}

}  // namespace qel::test
