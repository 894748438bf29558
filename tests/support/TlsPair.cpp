#include "support/TlsPair.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace qel::test {
namespace {

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;

// An SSL whose read BIO receives what the test writes and whose write BIO collects what it
// sends.
SslPtr newEndpoint(SSL_CTX* ctx, bool server) {
  SslPtr ssl(SSL_new(ctx));
  if (!ssl) {
    return ssl;
  }
  SSL_set_bio(ssl.get(), BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
  if (server) {
    SSL_set_accept_state(ssl.get());
  } else {
    SSL_set_connect_state(ssl.get());
  }
  return ssl;
}

// Moves everything one side wrote into the other side's read BIO.
void shuttle(SSL* from, SSL* to) {
  char buf[4096];
  int n = 0;
  while ((n = BIO_read(SSL_get_wbio(from), buf, sizeof buf)) > 0) {
    BIO_write(SSL_get_rbio(to), buf, n);
  }
}

bool step(SSL* ssl) {
  const int result = SSL_do_handshake(ssl);
  if (result == 1) {
    return true;
  }
  const int error = SSL_get_error(ssl, result);
  return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
}

}  // namespace

void PkeyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
void X509Free::operator()(X509* cert) const { X509_free(cert); }
void SslCtxFree::operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }

Identity makeSelfSignedIdentity(const std::string& commonName) {
  Identity identity{PkeyPtr(EVP_EC_gen("P-256")), X509Ptr(X509_new())};
  if (!identity.key || !identity.cert) {
    return {};
  }
  X509* cert = identity.cert.get();
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  const bool ok = X509_set_version(cert, X509_VERSION_3) && ASN1_INTEGER_set(X509_get_serialNumber(cert), 1) &&
                  X509_gmtime_adj(X509_getm_notBefore(cert), -60) &&
                  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600) && X509_set_subject_name(cert, name) &&
                  X509_set_issuer_name(cert, name) && X509_set_pubkey(cert, identity.key.get()) &&
                  X509_sign(cert, identity.key.get(), EVP_sha256()) > 0;
  X509_NAME_free(name);
  return ok ? std::move(identity) : Identity{};
}

bool useIdentity(SSL_CTX* server, const Identity& identity) {
  return identity.cert && SSL_CTX_use_certificate(server, identity.cert.get()) == 1 &&
         SSL_CTX_use_PrivateKey(server, identity.key.get()) == 1;
}

bool runHandshake(SSL_CTX* client, SSL_CTX* server) {
  SslPtr c = newEndpoint(client, false);
  SslPtr s = newEndpoint(server, true);
  if (!c || !s) {
    return false;
  }
  // A full handshake takes at most a few flights; the bound stops a stuck pair.
  for (int round = 0; round < 20; ++round) {
    if (!step(c.get()) || !step(s.get())) {
      return false;
    }
    if (SSL_is_init_finished(c.get()) && SSL_is_init_finished(s.get())) {
      return true;
    }
    shuttle(c.get(), s.get());
    shuttle(s.get(), c.get());
  }
  return false;
}

}  // namespace qel::test
