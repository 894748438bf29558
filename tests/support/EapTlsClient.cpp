/*
 * Drives a TLS client handshake over in-memory BIOs and carries its records in EAP-TLS Responses
 * through the EapTestClient. The constructor builds the context and then the connection from the
 * options. run loops over the server's packets: it gathers fragments that set the more flag,
 * acknowledging each, passes the whole message to step, and hands step's output to send, which
 * cuts it into fragments and waits for the acknowledgements. Every packet goes through exchange,
 * which keeps the identifier and each answer for received(), fragments() and lastId().
 */
#include "support/EapTlsClient.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <stdexcept>

namespace qel::test {
namespace {

// EAP code 2 is a Response; of the EAP-TLS flags, 0x80 means the four-byte message length follows
// and 0x40 means more fragments follow.
constexpr std::uint8_t response = 2;
constexpr std::uint8_t flagLength = 0x80;
constexpr std::uint8_t flagMore = 0x40;
// A handshake takes a handful of packets; the bound stops a conversation that goes round.
constexpr int maxPackets = 200;

// Throws with the failed step's name and the text takeOpenSslErrors gives; being noreturn, it
// leaves each `if (...) fail(...)` caller no path past it.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("EapTlsClient: " + what + ": " + takeOpenSslErrors());
}

}  // namespace


// Every setting goes on the context before SSL_new, because the connection takes them from the
// context when it is made. Only the connection-level hello configuration runs after SSL_new.
EapTlsClient::EapTlsClient(const EapTestClient& eap, Options options) : eap_(eap), options_(std::move(options)) {
  ctx_.reset(SSL_CTX_new(TLS_client_method()));
  if (!ctx_) fail("SSL_CTX_new");
  SSL_CTX* ctx = ctx_.get();
  // TLS 1.0 and SHA-1 signatures need level 0 in OpenSSL 3, as on the server.
  SSL_CTX_set_security_level(ctx, 0);
  if (options_.maxVersion != 0 && SSL_CTX_set_max_proto_version(ctx, options_.maxVersion) != 1) fail("version");
  if (!options_.cipherList.empty() && SSL_CTX_set_cipher_list(ctx, options_.cipherList.c_str()) != 1) fail("ciphers");
  // Without a trust certificate the peer is not verified and the handshake goes on whatever
  // certificate the server shows.
  if (options_.trust.get() != nullptr) {
    if (X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), options_.trust.get()) != 1) fail("trust");
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  }
  if (options_.identity.get() != nullptr && (SSL_CTX_use_certificate(ctx, options_.identity.get()) != 1 ||
                                             SSL_CTX_use_PrivateKey(ctx, options_.identity.key().get()) != 1)) {
    fail("identity");
  }
  if (options_.helloClient && !configureClientContext(ctx, *options_.helloClient)) fail("kind of client");
  ssl_.reset(SSL_new(ctx));
  if (!ssl_) fail("SSL_new");
  if (options_.helloClient && !configureClientConnection(ssl_.get(), *options_.helloClient)) fail("kind of client");
  // in is the read side, where step writes the server's bytes; out is the write side, which step
  // empties after each handshake call.
  qel::mivera::BioPtr in(BIO_new(BIO_s_mem()));
  qel::mivera::BioPtr out(BIO_new(BIO_s_mem()));
  if (in == nullptr || out == nullptr) {
    fail("BIO_new");
  }
  SSL_set_bio(ssl_.get(), in.release(), out.release());  // the connection owns them now
  // Client mode, so the first SSL_do_handshake writes the ClientHello into out.
  SSL_set_connect_state(ssl_.get());
}

EapTlsClient::~EapTlsClient() = default;

// Byte 1 is the EAP identifier; at() throws std::out_of_range on a packet shorter than two bytes.
// A missing answer is returned but not recorded.
std::optional<std::string> EapTlsClient::exchange(const std::string& packet) {
  lastId_ = static_cast<std::uint8_t>(packet.at(1));
  auto answer = eap_.exchange(packet);
  if (answer) received_.push_back(*answer);
  return answer;
}

std::optional<std::string> EapTlsClient::start(const std::string& user, std::uint8_t id) {
  return exchange(EapTestClient::identity(id, user));
}

// SSL_do_handshake returning anything but 1 is the normal case mid-handshake, as it waits for more
// server data. Clearing the error queue keeps that from showing in a later failure message. steps_
// counts every call; in run the first call comes on the server's empty Start, so step 1 yields the
// ClientHello.
std::string EapTlsClient::step(const std::string& fromServer) {
  SSL* ssl = ssl_.get();
  if (!fromServer.empty()) BIO_write(SSL_get_rbio(ssl), fromServer.data(), static_cast<int>(fromServer.size()));
  if (SSL_do_handshake(ssl) == 1) handshakeDone_ = true;
  ERR_clear_error();
  std::string output;
  char buf[4096];
  for (int n = 0; (n = BIO_read(SSL_get_wbio(ssl), buf, sizeof buf)) > 0;) output.append(buf, static_cast<std::size_t>(n));
  ++steps_;
  return options_.rewrite ? options_.rewrite(steps_, output) : output;
}

// An empty output still gets a Response, with flags 0 and no data. The minimum of 1 keeps a
// fragmentSize of 0 from looping forever. Example: 2500 bytes at size 1190 go out as 1190 (C0),
// 1190 (C0) and 120 (80), each carrying length 2500.
std::optional<std::string> EapTlsClient::send(std::uint8_t id, const std::string& tls) {
  if (tls.empty()) return exchange(EapTestClient::tls(response, id, 0));
  const std::size_t fragmentSize = std::max<std::size_t>(options_.fragmentSize, 1);
  const auto total = static_cast<std::uint32_t>(tls.size());
  for (std::size_t offset = 0;;) {
    const std::size_t n = std::min(fragmentSize, tls.size() - offset);
    const bool more = offset + n < tls.size();
    const std::string packet = EapTestClient::tls(response, id, more ? flagLength | flagMore : flagLength,
                                                  tls.substr(offset, n), total);
    auto answer = exchange(packet);
    if (!more) return answer;
    fragments_.push_back({packet, answer});
    const auto ack = answer ? EapTestClient::parseTls(*answer) : std::nullopt;
    // Only a Request with flags 0 and no data counts as an acknowledgement; anything else ends the
    // sending and is returned. The next identifier wraps from 255 to 0.
    if (!ack || ack->code != 1 || ack->flags != 0 || !ack->data.empty()) return answer;
    offset += n;
    id = static_cast<std::uint8_t>(ack->id + 1);
  }
}

// A server fragment that announces more is acknowledged with its own identifier. After the last
// fragment, the whole message goes to step and the output is sent starting from that identifier.
std::optional<std::string> EapTlsClient::run(std::optional<std::string> packet) {
  std::string fromServer;
  for (int i = 0; i < maxPackets && packet; ++i) {
    const auto tls = EapTestClient::parseTls(*packet);
    if (!tls || tls->code != 1) return packet;
    fromServer += tls->data;
    if ((tls->flags & flagMore) != 0) {
      packet = exchange(EapTestClient::tls(response, tls->id, 0));
      continue;
    }
    const std::string output = step(fromServer);
    fromServer.clear();
    packet = send(tls->id, output);
  }
  return packet;
}

}  // namespace qel::test
