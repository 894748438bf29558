#include "qelwyr/WyrSessionEapTls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>

#include "mivera/Exception.h"
#include "qelwyr/Eap.h"
#include "qelwyr/WyrSrv.h"

namespace {

constexpr const char* tlsTracePrefix = "    TLS: ";

// Where the connection keeps its session for the info callback; one index for the process.
int sessionIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

}  // namespace

void WyrSessionEapTls::SslFree::operator()(SSL* ssl) const { SSL_free(ssl); }

WyrSessionEapTls::WyrSessionEapTls(WyrSrv* server, const QelIpAddr& peer, int port, const std::string& userName)
    : WyrSession(server, peer, port, userName) {
  eapType_ = eap::typeTls;
  const int index = sessionIndex();
  tls_.reset(SSL_new(server->TlsContext()));
  if (index < 0 || !tls_) throw qel::mivera::CryptoError("SSL_new");
  inBio_ = BIO_new(BIO_s_mem());
  outBio_ = BIO_new(BIO_s_mem());
  if (inBio_ == nullptr || outBio_ == nullptr) {
    BIO_free(inBio_);
    BIO_free(outBio_);
    throw qel::mivera::CryptoError("BIO_new");
  }
  SSL_set_bio(tls_.get(), inBio_, outBio_);
  if (SSL_set_ex_data(tls_.get(), index, this) != 1) throw qel::mivera::CryptoError("SSL_set_ex_data");
}

WyrSessionEapTls::~WyrSessionEapTls() = default;

void WyrSessionEapTls::AnswerIdentity(const std::uint8_t* pkt, unsigned) {
  BeginPacket(eap::request, static_cast<std::uint8_t>(pkt[1] + 1), eap::typeTls);
  sendBuffer_.put8(eap::tlsFlagStart);
  SendPacket();
  server_->Trace(6, "  Send EAP TLS Ident Response");
}

int WyrSessionEapTls::Process(const std::uint8_t* pkt, unsigned len) {
  if (CheckPacket(pkt, len) == 0) return 1;
  const std::uint8_t id = pkt[1];
  const auto next = static_cast<std::uint8_t>(id + 1);
  // While output is left, whatever the client sends is taken as its acknowledgement.
  if (sentBytes_ < Output().size()) {
    SendFragment(next);
    return 1;
  }
  if (len < eap::tlsHeaderLength) return ProtocolError(next);
  const std::uint8_t flags = pkt[eap::tlsFlagsOffset];
  // The TLS message length is skipped unread: the data runs to the end of the packet.
  const unsigned header = (flags & eap::tlsFlagLength) != 0 ? eap::tlsHeaderLengthWithTlsLength : eap::tlsHeaderLength;
  if (len < header) return ProtocolError(next);
  server_->Trace(9, "  EAP-TLS Flags=%02x, TLSLen=%ld", static_cast<unsigned>(flags), static_cast<long>(len - header));
  if (!Receive(pkt + header, len - header)) return ProtocolError(next);

  if ((flags & eap::tlsFlagMore) != 0) {
    BeginPacket(eap::request, id, eap::typeTls);
    sendBuffer_.put8(0);
    SendPacket();
    server_->Trace(8, "    EAP-TLS Send ACK");
    return 1;
  }
  if (handshakeDone_ != 0) {
    // The client's answer to the last flight of the completed handshake.
    SendResult(eap::success, next);
    return 0;
  }
  if (!HandshakeStep()) {
    SendResult(eap::failure, next);
    return 0;
  }
  SendFragment(next);
  return 1;
}

std::span<const std::uint8_t> WyrSessionEapTls::Output() const {
  char* data = nullptr;
  const long length = BIO_get_mem_data(outBio_, &data);
  if (length <= 0) return {};
  return {reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(length)};
}

bool WyrSessionEapTls::Receive(const std::uint8_t* data, std::size_t length) {
  if (length == 0) return true;
  if (BIO_ctrl_pending(inBio_) + length > maxClientInput) return false;
  return BIO_write(inBio_, data, static_cast<int>(length)) == static_cast<int>(length);
}

bool WyrSessionEapTls::HandshakeStep() {
  SSL* tls = tls_.get();
  (void)BIO_reset(outBio_);
  const int result = SSL_accept(tls);
  if (SSL_in_accept_init(tls)) server_->Trace(1, "  TLS Version: %s", SSL_get_version(tls));
  // Asked before the error queue is printed, which empties it.
  const int error = result == 1 ? SSL_ERROR_NONE : SSL_get_error(tls, result);
  if (result <= 0) ERR_print_errors_cb(PrintSslErrorLine, nullptr);
  // Input the step did not take is dropped.
  (void)BIO_reset(inBio_);
  // A connection that failed cannot go on, also when it sent no alert (a "GET " instead of a
  // ClientHello, for one); its output, an alert included, is not sent.
  if (alertSeen_ != 0 || (error != SSL_ERROR_NONE && error != SSL_ERROR_WANT_READ)) return false;
  sentBytes_ = 0;
  server_->Trace(10, "  TLS Send len=%ld", static_cast<long>(Output().size()));
  if (result == 1) handshakeDone_ = 1;
  return true;
}

void WyrSessionEapTls::SendFragment(std::uint8_t id) {
  const auto output = Output();
  BeginPacket(eap::request, id, eap::typeTls);
  std::size_t n = 0;
  if (output.empty()) {
    sendBuffer_.put8(0);
  } else {
    const auto maxData = static_cast<std::size_t>(server_->MaxEapPacket()) - eap::tlsHeaderLengthWithTlsLength;
    const std::size_t remaining = output.size() - sentBytes_;
    n = std::min(remaining, maxData);
    sendBuffer_.put8(remaining > maxData ? eap::tlsFlagLength | eap::tlsFlagMore : eap::tlsFlagLength);
    sendBuffer_.put32(static_cast<std::uint32_t>(output.size()));
    sendBuffer_.putBytes(output.data() + sentBytes_, static_cast<std::uint32_t>(n));
    sentBytes_ += n;
  }
  SendPacket();
  server_->Trace(10, "  EAP-TLS Send len=%ld", static_cast<long>(n));
}

int WyrSessionEapTls::ProtocolError(std::uint8_t id) {
  server_->Trace(1, "  EAP-TLS Protocol error");
  SendResult(eap::failure, id);
  return 0;
}

void WyrSessionEapTls::SslInfoCallback(const SSL* connection, int where, int ret) {
  auto* session = static_cast<WyrSessionEapTls*>(SSL_get_ex_data(connection, sessionIndex()));
  if (session == nullptr) return;
  WyrSrv& server = *session->server_;
  const char* state = SSL_state_string_long(connection);
  if (state == nullptr) state = "NULL";
  if ((where & (SSL_CB_LOOP | SSL_CB_HANDSHAKE_START | SSL_CB_HANDSHAKE_DONE)) != 0) {
    server.Trace(10, "%s %s", tlsTracePrefix, state);
  } else if ((where & SSL_CB_ALERT) != 0) {
    if (session->alertSeen_ == 0) {
      server.Log("EAP-TLS Alert %s %s", SSL_alert_type_string_long(ret), SSL_alert_desc_string_long(ret));
      session->alertSeen_ = 1;
    }
  } else if ((where & SSL_CB_EXIT) != 0) {
    if (ret == 0) {
      server.Trace(10, "%s failed in %s", tlsTracePrefix, state);
    } else if (ret < 0) {
      server.Trace(10, "%s error in %s", tlsTracePrefix, state);
    }
  }
}
