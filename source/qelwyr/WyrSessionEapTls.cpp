#include "qelwyr/WyrSessionEapTls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "pal/Text.h"
#include "qelwyr/Eap.h"
#include "qelwyr/WyrSrv.h"

namespace {

constexpr const char* tlsTracePrefix = "    TLS: ";

// TLS records (content type, version, 16-bit length, fragment) of the handshake type carry
// the handshake messages (type, 24-bit length, body), which may run over several records.
constexpr std::uint8_t handshakeRecord = 22;
constexpr std::size_t recordHeaderLength = 5;
constexpr std::size_t recordLengthOffset = 3;
constexpr std::size_t handshakeHeaderLength = 4;
// The longest record fragment a peer may send: 2^14 bytes and 2048 of expansion.
constexpr std::size_t maxRecordLength = 16384 + 2048;

// What the client's first bytes show of their first handshake message.
struct FirstMessage {
  // The message is whole, or the bytes are no handshake (a record of another type, of no
  // length or of one too long), which the TLS engine refuses at once; false while they can
  // still grow into a handshake message.
  bool ready = false;
  // The body length that the message's header announces, once its header is in.
  std::size_t announced = 0;
};

FirstMessage firstHandshakeMessage(std::span<const std::uint8_t> input) {
  std::uint8_t header[handshakeHeaderLength] = {};
  std::size_t seen = 0;  // handshake bytes in the whole records so far
  FirstMessage first;
  for (std::size_t pos = 0; pos + recordHeaderLength <= input.size();) {
    const std::uint8_t* record = input.data() + pos;
    const std::size_t length = eap::be16(record + recordLengthOffset);
    if (record[0] != handshakeRecord || length == 0 || length > maxRecordLength) {
      first.ready = true;
      return first;
    }
    // The header may be in a record whose rest is still to come.
    const std::size_t present = std::min(length, input.size() - pos - recordHeaderLength);
    if (seen < handshakeHeaderLength) {
      const std::size_t take = std::min(present, handshakeHeaderLength - seen);
      std::copy_n(record + recordHeaderLength, take, header + seen);
      if (seen + take >= handshakeHeaderLength) {
        first.announced = static_cast<std::size_t>(header[1]) << 16 | header[2] << 8 | header[3];
      }
    }
    if (present < length) return first;
    seen += length;
    pos += recordHeaderLength + length;
    if (seen >= handshakeHeaderLength && seen - handshakeHeaderLength >= first.announced) {
      first.ready = true;
      return first;
    }
  }
  return first;
}

// Why the ClientHello that the connection is reading must be refused, or nothing.
std::optional<std::string> clientHelloRefusal(SSL* connection) {
  const unsigned char* data = nullptr;
  // An SSLv2-format ClientHello lists its cipher suites in three bytes each.
  const std::size_t suites = SSL_client_hello_get0_ciphers(connection, &data) / (SSL_client_hello_isv2(connection) ? 3 : 2);
  if (suites > WyrSessionEapTls::maxCipherSuites) {
    return qel::format("%zu cipher suites (at most %zu)", suites, WyrSessionEapTls::maxCipherSuites);
  }
  std::size_t length = 0;
  for (const int type : {TLSEXT_TYPE_signature_algorithms, TLSEXT_TYPE_signature_algorithms_cert}) {
    if (SSL_client_hello_get0_ext(connection, static_cast<unsigned>(type), &data, &length) != 1 || length < 2) continue;
    const std::size_t algorithms = eap::be16(data) / 2;
    if (algorithms > WyrSessionEapTls::maxSignatureAlgorithms) {
      return qel::format("%zu signature algorithms%s (at most %zu)", algorithms,
                         type == TLSEXT_TYPE_signature_algorithms_cert ? " for certificates" : "",
                         WyrSessionEapTls::maxSignatureAlgorithms);
    }
  }
  // OCSP status_request: the type, the responder IDs and the request extensions, each list
  // behind its 16-bit length. OpenSSL parses every responder ID and extension into objects.
  if (SSL_client_hello_get0_ext(connection, TLSEXT_TYPE_status_request, &data, &length) == 1 && length >= 3 &&
      data[0] == TLSEXT_STATUSTYPE_ocsp) {
    const std::size_t ids = eap::be16(data + 1);
    if (ids > WyrSessionEapTls::maxStatusRequestList) {
      return qel::format("%zu bytes of OCSP responder IDs (at most %zu)", ids, WyrSessionEapTls::maxStatusRequestList);
    }
    if (length >= 5 + ids) {
      const std::size_t extensions = eap::be16(data + 3 + ids);
      if (extensions > WyrSessionEapTls::maxStatusRequestList) {
        return qel::format("%zu bytes of OCSP request extensions (at most %zu)", extensions,
                           WyrSessionEapTls::maxStatusRequestList);
      }
    }
  }
  return std::nullopt;
}

// Where the connection keeps its session for the info callback; one index for the process.
int sessionIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

}  // namespace

WyrSessionEapTls::WyrSessionEapTls(WyrSrv* server, const QelIpAddr& peer, int port, const std::string& userName)
    : WyrSession(server, peer, port, userName) {
  eapType_ = eap::typeTls;
  openSsl_.setLimit(server_->SessionLimits().maxBufferedBytes);
  // The index is the process's: made once, outside any session's account.
  (void)sessionIndex();
}

WyrSessionEapTls::~WyrSessionEapTls() {
  const qel::mivera::AllocationAccount::Scope charged(openSsl_);
  tls_.reset();
}

bool WyrSessionEapTls::Connect() {
  if (tls_) return true;
  const int index = sessionIndex();
  qel::mivera::SslPtr tls(SSL_new(server_->TlsContext()));
  qel::mivera::BioPtr in(BIO_new(BIO_s_mem()));
  qel::mivera::BioPtr out(BIO_new(BIO_s_mem()));
  if (index < 0 || !tls || !in || !out || SSL_set_ex_data(tls.get(), index, this) != 1) {
    ERR_print_errors_cb(PrintSslErrorLine, server_);
    server_->Trace(1, "  EAP-TLS: no TLS connection");
    return false;
  }
  inBio_ = in.release();
  outBio_ = out.release();
  SSL_set_bio(tls.get(), inBio_, outBio_);
  tls_ = std::move(tls);
  return true;
}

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
  const unsigned header = eap::tlsHeaderLengthFor(flags);
  if (len < header) return ProtocolError(next);
  server_->Trace(9, "  EAP-TLS Flags=%02x, TLSLen=%ld", static_cast<unsigned>(flags), static_cast<long>(len - header));
  if (!Receive(pkt + header, len - header)) return ProtocolError(next);
  if (!tls_ && ClientHelloTooLong()) {
    SendResult(eap::failure, next);
    return 0;
  }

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
  if (!ReadyToStep()) {
    // A step would have nothing to say yet either.
    server_->Trace(10, "  TLS Send len=0");
  } else if (!HandshakeStep()) {
    SendResult(eap::failure, next);
    return 0;
  }
  SendFragment(next);
  return 1;
}

std::size_t WyrSessionEapTls::BufferedBytes() const { return openSsl_.bytes() + input_.capacity(); }

std::span<const std::uint8_t> WyrSessionEapTls::Output() const {
  if (outBio_ == nullptr) return {};
  char* data = nullptr;
  const long length = BIO_get_mem_data(outBio_, &data);
  if (length <= 0) return {};
  return {reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(length)};
}

bool WyrSessionEapTls::Receive(const std::uint8_t* data, std::size_t length) {
  if (length > maxClientInput - input_.size()) return false;
  input_.insert(input_.end(), data, data + length);
  return true;
}

bool WyrSessionEapTls::ReadyToStep() const { return tls_ || firstHandshakeMessage(input_).ready; }

bool WyrSessionEapTls::ClientHelloTooLong() {
  const std::size_t announced = firstHandshakeMessage(input_).announced;
  if (announced <= maxClientHello) return false;
  server_->LogLimited(WyrLogLimiter::Kind::tlsFailure, "EAP-TLS ClientHello refused: %zu bytes (at most %zu)", announced,
                      maxClientHello);
  return true;
}

bool WyrSessionEapTls::HandshakeStep() {
  // Before the step's account: the thread's error queue, which this makes at its first use,
  // is not the connection's.
  ERR_clear_error();
  // Whatever OpenSSL allocates in the step (the info callback's work included) is the
  // connection's.
  const qel::mivera::AllocationAccount::Scope charged(openSsl_);
  if (!Connect()) return false;
  SSL* tls = tls_.get();
  const bool fed = input_.empty() || BIO_write(inBio_, input_.data(), static_cast<int>(input_.size())) ==
                                         static_cast<int>(input_.size());
  // The input goes to the connection, and the room it took back to the heap.
  std::vector<std::uint8_t>().swap(input_);
  if (!fed) return false;
  (void)BIO_reset(outBio_);
  const int result = SSL_accept(tls);
  // Asked before the error queue is printed, which empties it.
  const int error = result == 1 ? SSL_ERROR_NONE : SSL_get_error(tls, result);
  const unsigned long firstError = ERR_peek_error();
  // A refused ClientHello leaves only OpenSSL's "callback failed": the refusal's line says more.
  if (helloRefused_) {
    ERR_clear_error();
  } else if (result <= 0) {
    ERR_print_errors_cb(PrintSslErrorLine, server_);
  }
  DropInput();
  if (alertSeen_ != 0 || helloRefused_) return false;
  // A connection that failed cannot go on, also when it sent no alert (a "GET " instead of a
  // ClientHello, for one); its output is not sent, and the reason goes to the message log.
  if (error != SSL_ERROR_NONE && error != SSL_ERROR_WANT_READ) {
    const char* reason = firstError != 0 ? ERR_reason_error_string(firstError) : nullptr;
    server_->LogLimited(WyrLogLimiter::Kind::tlsFailure, "EAP-TLS Error %s", reason != nullptr ? reason : "without reason");
    return false;
  }
  // The version is known once the ClientHello has been read whole: then the connection has
  // its TLS session.
  if (!versionTraced_ && SSL_get_session(tls) != nullptr) {
    server_->Trace(1, "  TLS Version: %s", SSL_get_version(tls));
    versionTraced_ = true;
  }
  sentBytes_ = 0;
  server_->Trace(10, "  TLS Send len=%ld", static_cast<long>(Output().size()));
  if (result == 1) handshakeDone_ = 1;
  return true;
}

void WyrSessionEapTls::DropInput() {
  // A memory BIO keeps the room of its largest input after a reset: a new one gives it back.
  if (BIO* fresh = BIO_new(BIO_s_mem())) {
    SSL_set0_rbio(tls_.get(), fresh);
    inBio_ = fresh;
  } else {
    (void)BIO_reset(inBio_);
  }
}

void WyrSessionEapTls::SendFragment(std::uint8_t id) {
  BeginPacket(eap::request, id, eap::typeTls);
  const auto maxData = static_cast<std::size_t>(server_->MaxEapPacket()) - eap::tlsHeaderLengthWithTlsLength;
  const eap::TlsFragment fragment = eap::putTlsFragment(sendBuffer_, Output(), sentBytes_, maxData);
  sentBytes_ += fragment.dataLength;
  SendPacket();
  server_->Trace(10, "  EAP-TLS Send len=%ld", static_cast<long>(fragment.dataLength));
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
    // The alert that answers a refused ClientHello is not logged: the refusal was.
    if (session->alertSeen_ == 0 && !session->helloRefused_) {
      server.LogLimited(WyrLogLimiter::Kind::tlsFailure, "EAP-TLS Alert %s %s", SSL_alert_type_string_long(ret), SSL_alert_desc_string_long(ret));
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

int WyrSessionEapTls::ClientHelloCallback(SSL* connection, int* alert, void*) {
  const std::optional<std::string> refusal = clientHelloRefusal(connection);
  if (!refusal) return SSL_CLIENT_HELLO_SUCCESS;
  if (auto* session = static_cast<WyrSessionEapTls*>(SSL_get_ex_data(connection, sessionIndex()))) {
    session->helloRefused_ = true;
    session->server_->LogLimited(WyrLogLimiter::Kind::tlsFailure, "EAP-TLS ClientHello refused: %s", refusal->c_str());
  }
  *alert = SSL_AD_ILLEGAL_PARAMETER;
  return SSL_CLIENT_HELLO_ERROR;
}
