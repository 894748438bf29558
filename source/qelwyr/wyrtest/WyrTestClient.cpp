#include "qelwyr/wyrtest/WyrTestClient.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <span>
#include <utility>

#include "qelwyr/Eap.h"
#include "util/UdpSocket.h"

namespace {

constexpr unsigned maxTlsFragment = WyrTestClient::maxEapPacket - eap::tlsHeaderLengthWithTlsLength;

const char* stateText(const SSL* ssl) {
  const char* text = SSL_state_string_long(ssl);
  return text != nullptr ? text : "NULL";
}

}  // namespace

WyrTestClient::WyrTestClient(std::string serverHost) : WyrTestClient(std::move(serverHost), Settings{}) {}

WyrTestClient::WyrTestClient(std::string serverHost, Settings settings)
    : settings_(std::move(settings)), host_(std::move(serverHost)) {}

WyrTestClient::~WyrTestClient() = default;

void WyrTestClient::Print(const char* format, ...) const {
  va_list args;
  va_start(args, format);
  std::vfprintf(settings_.out, format, args);
  va_end(args);
}

void WyrTestClient::BeginPacket(std::uint8_t code, std::uint8_t id) { eap::beginPacket(packet_, code, id); }

// The server's address is resolved once, at the first send; its answers must come from it.
bool WyrTestClient::SendPacket() {
  eap::finishPacket(packet_);
  if (!resolved_) {
    resolved_ = ResolveIpV4(host_.c_str(), server_);
  }
  if (!resolved_ || socket_.sendTo(packet_.data(), packet_.length(), server_, settings_.port) == 0) {
    Print("UDP Send failed\n");
    return false;
  }
  return true;
}

bool WyrTestClient::SendIdentity(const std::string& user) {
  Print("Send EAP Ident (%s) -> %s\n", user.c_str(), host_.c_str());
  BeginPacket(eap::request, identifier_);
  packet_.put8(eap::typeIdentity);
  packet_.putString(user);
  return SendPacket();
}

bool WyrTestClient::SendMd5Challenge() {
  ++identifier_;
  if (RAND_bytes(challenge_.data(), static_cast<int>(challenge_.size())) != 1) {
    Print("No random challenge\n");
    return false;
  }
  BeginPacket(eap::request, identifier_);
  packet_.put8(eap::typeMd5Challenge);
  packet_.put8(eap::md5ValueLength);
  packet_.putBytes(challenge_.data(), eap::md5ValueLength);
  Print("Send EAP MD5 Challange Request len=%d\n", static_cast<int>(packet_.length()));
  return SendPacket();
}

bool WyrTestClient::SendResult(std::uint8_t code, std::uint8_t type) {
  Print(code == eap::success ? "Send EAP Success  len=4\n" : "Send EAP Failed  len=4\n");
  ++identifier_;
  BeginPacket(code, identifier_);
  packet_.put8(type);
  return SendPacket();
}

bool WyrTestClient::Md5AnswerMatches(const std::string& password) const {
  if (receivedSize_ < eap::md5ValueOffset + eap::md5ValueLength) {
    return false;
  }
  auto expected = eap::md5Value(identifier_, password, challenge_);
  const bool equal = CRYPTO_memcmp(expected.data(), received_.data() + eap::md5ValueOffset, eap::md5ValueLength) == 0;
  OPENSSL_cleanse(expected.data(), expected.size());
  return equal;
}

void WyrTestClient::RunMd5Test(const std::string& user, const std::string& password) {
  if (!SendIdentity(user) || !ReceivePacket(eap::typeMd5Challenge)) {
    return;
  }
  if (!SendMd5Challenge() || !ReceivePacket(eap::typeMd5Challenge)) {
    return;
  }
  if (Md5AnswerMatches(password)) {
    SendResult(eap::success, eap::typeMd5Challenge);
    Print("*** WYR successful ***\n");
  } else {
    SendResult(eap::failure, eap::typeMd5Challenge);
    Print("  Password doesn't match\n");
    Print("*** WYR failed ***\n");
  }
}

bool WyrTestClient::ReceivePacket(std::uint8_t expectedType) {
  for (;;) {
    std::fflush(settings_.out);
    int size = static_cast<int>(received_.size());
    QelIpAddr from;
    int fromPort = 0;
    if (socket_.receiveFrom(received_.data(), &size, &from, &fromPort) == 0) {
      receivedSize_ = 0;
      Print("UDP Receive failed\n");
      return false;
    }
    receivedSize_ = static_cast<unsigned>(size);
    if (from == server_ && fromPort == settings_.port) {
      break;
    }
    Print("Ignore %d bytes from %s:%d\n", size, from.toString(), fromPort);
  }
  const std::uint8_t* p = received_.data();
  Print("Receive %u bytes\n", receivedSize_);
  if (receivedSize_ < eap::headerLength) {
    return false;
  }
  switch (p[0]) {
    case eap::request:
      Print("  code=request");
      break;
    case eap::response:
      Print("  code=response");
      break;
    case eap::success:
      Print("  code=success");
      break;
    case eap::failure:
      Print("  code=failed");
      break;
    default:
      Print("  code=?\?(%d)", p[0]);  // "\?" keeps "??(" from being read as a trigraph
      break;
  }
  Print(", id=%d", p[1]);
  Print(", len=%u", eap::lengthField(p));
  if (receivedSize_ == eap::headerLength) {
    return true;
  }
  const std::uint8_t type = p[eap::typeOffset];
  if (type == eap::typeMd5Challenge) {
    Print(", type=MD5\n");
  } else if (type == eap::typeTls) {
    const std::uint8_t flags = receivedSize_ > eap::tlsFlagsOffset ? p[eap::tlsFlagsOffset] : 0;
    Print(", type=TLS, Flags=%c%c%c", flags & eap::tlsFlagLength ? 'L' : '-', flags & eap::tlsFlagMore ? 'M' : '-',
          flags & eap::tlsFlagStart ? 'S' : '-');
    if ((flags & eap::tlsFlagLength) != 0 && receivedSize_ >= eap::tlsHeaderLengthWithTlsLength) {
      Print(", TLSLen=%u", eap::be32(p + eap::tlsMessageLengthOffset));
    }
    Print("\n");
  } else {
    Print(", type=%d\n", type);
  }
  if (type == expectedType) {
    return true;
  }
  if (type == eap::typeMd5Challenge) {
    Print("Server need MD5");
  } else if (type == eap::typeTls) {
    Print("Server need TLS");
  }
  return false;
}

bool WyrTestClient::SendTlsMessage() {
  BeginPacket(eap::response, identifier_);
  packet_.put8(eap::typeTls);
  const std::uint32_t total = tlsOut_.length();
  const std::uint32_t offset = tlsOffset_;
  const eap::TlsFragment fragment =
      eap::putTlsFragment(packet_, std::span<const std::uint8_t>(tlsOut_.data(), total), offset, maxTlsFragment);
  const std::uint8_t flags = fragment.flags;
  const auto n = static_cast<std::uint32_t>(fragment.dataLength);
  const unsigned length = packet_.length();
  Print("  EAP Send: id=%d, len=%u, Flags=%02x", identifier_, length, flags);
  if (length > eap::tlsHeaderLength) {
    Print(", TLS Len=%u, TLS Offset=%u", total, offset);
  }
  Print("\n");
  tlsOffset_ += n;
  if (!SendPacket()) {
    return false;
  }
  Print("Send EAP TLS len=%u\n", length);
  return true;
}

bool WyrTestClient::InitTls(TlsVersion version) {
  ctx_.reset(SSL_CTX_new(TLS_client_method()));
  const int protocol = version == TlsVersion::tls10 ? TLS1_VERSION : TLS1_2_VERSION;
  // SSLv2 is gone and DH keys are single-use in OpenSSL 3: of the old option set only
  // "no SSLv3" is left to ask for.
  bool ok = ctx_ != nullptr && SSL_CTX_set_min_proto_version(ctx_.get(), protocol) == 1 &&
            SSL_CTX_set_max_proto_version(ctx_.get(), protocol) == 1;
  if (ok) {
    SSL_CTX* ctx = ctx_.get();
    if (version == TlsVersion::tls10) {
      SSL_CTX_set_security_level(ctx, 0);
    }
    SSL_CTX_set_options(ctx, SSL_OP_NO_SSLv3);
    SSL_CTX_set_info_callback(ctx, InfoCallback);
    // "Fail without a certificate" and "once" are server-side flags; a client has only
    // "verify the peer", which makes OpenSSL call the certificate callback below.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, CertVerifyCallback, this);
    if (settings_.prepareContext) {
      settings_.prepareContext(ctx);
    }
    ssl_.reset(SSL_new(ctx));
    qel::mivera::BioPtr in(BIO_new(BIO_s_mem()));
    qel::mivera::BioPtr out(BIO_new(BIO_s_mem()));
    ok = ssl_ != nullptr && in != nullptr && out != nullptr;
    if (ok) {
      SSL_set_bio(ssl_.get(), in.release(), out.release());  // the connection owns them now
      SSL_set_connect_state(ssl_.get());
      SSL_set_app_data(ssl_.get(), this);
      handshakeBegun_ = false;
    }
  }
  if (!ok) {
    FreeTls();
    Print("CTX = NULL\n");
  }
  return ok;
}

void WyrTestClient::FreeTls() {
  ssl_.reset();
  ctx_.reset();
}

// Replaces OpenSSL's chain check, so that every server certificate is accepted.
int WyrTestClient::CertVerifyCallback(X509_STORE_CTX* store, void* arg) {
  const auto* client = static_cast<const WyrTestClient*>(arg);
  X509* cert = X509_STORE_CTX_get0_cert(store);
  if (cert == nullptr) {
    return 0;
  }
  char subject[256];
  X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
  client->Print("     Subject : %s\n", subject);
  return 1;
}

void WyrTestClient::InfoCallback(const SSL* ssl, int where, int ret) {
  auto* client = static_cast<WyrTestClient*>(SSL_get_app_data(ssl));
  if (client == nullptr) {
    return;
  }
  constexpr const char* prefix = "    TLS: ";
  if ((where & (SSL_CB_LOOP | SSL_CB_HANDSHAKE_START | SSL_CB_HANDSHAKE_DONE)) != 0) {
    client->Print("%s%s\n", prefix, stateText(ssl));
  } else if ((where & SSL_CB_ALERT) != 0) {
    client->alertSeen_ = true;
    client->Print("  Alert %s:%s:%s\n", (where & SSL_CB_READ) != 0 ? "read" : "write",
                  SSL_alert_type_string_long(ret), SSL_alert_desc_string_long(ret));
  } else if ((where & SSL_CB_EXIT) != 0) {
    if (ret == 0) {
      client->Print("%sfailed in %s\n", prefix, stateText(ssl));
    } else if (ret < 0) {
      client->Print("%serror in %s\n", prefix, stateText(ssl));
    }
  }
}

int WyrTestClient::TlsStep() {
  BIO* in = SSL_get_rbio(ssl_.get());
  BIO* out = SSL_get_wbio(ssl_.get());
  if (tlsIn_.length() > 0) {
    (void)BIO_reset(in);
    if (tlsIn_.length() > INT_MAX || BIO_write(in, tlsIn_.data(), static_cast<int>(tlsIn_.length())) <= 0) {
      return 0;
    }
    tlsIn_.reset();
  }
  (void)BIO_reset(out);
  ERR_clear_error();
  handshakeBegun_ = true;
  const int r = SSL_connect(ssl_.get());
  if (r == 0) {
    return 0;
  }
  // After a fatal error or an alert the handshake cannot end well, whatever the server
  // sends on: the client sends what it has (its alert, if any) and gives up.
  const bool failed = alertSeen_ || (r < 0 && SSL_get_error(ssl_.get(), r) != SSL_ERROR_WANT_READ);
  if (r == 1) {
    handshakeDone_ = true;
  }
  char* data = nullptr;
  const long produced = BIO_get_mem_data(out, &data);
  tlsOut_.setData(data, static_cast<std::uint32_t>(std::max(produced, 0L)));
  tlsOffset_ = 0;
  if (failed) {
    if (tlsOut_.length() > 0) {
      SendTlsMessage();
    }
    return 0;
  }
  return SendTlsMessage() ? 1 : 0;
}

int WyrTestClient::HandleTlsPacket() {
  if (receivedSize_ < eap::tlsHeaderLength) {
    return 0;
  }
  const std::uint8_t* p = received_.data();
  const std::uint8_t flags = p[eap::tlsFlagsOffset];
  if ((flags & eap::tlsFlagStart) != 0) {
    // A Start asks for a handshake from its beginning: one under way would begin again, and
    // a server that answers everything with a Start would keep the client going for ever.
    if (handshakeBegun_) {
      Print("EAP TLS Start after the handshake has begun\n");
      return 0;
    }
    Print("  EAP TLS Start\n");
    return TlsStep();
  }
  if (flags == 0 && tlsOffset_ < tlsOut_.length()) {
    Print("  EAP Send TLS Message (send Fragment before)\n");
    return SendTlsMessage() ? 1 : 0;
  }
  const unsigned header = eap::tlsHeaderLengthFor(flags);
  if (receivedSize_ < header) {
    Print("EAP TLS Protocol Error\n");
    return 0;
  }
  // A server that never stops sending cannot take the client's memory.
  if (tlsIn_.length() + (receivedSize_ - header) > eap::maxTlsInput) {
    Print("EAP TLS Message longer than %zu bytes\n", eap::maxTlsInput);
    return 0;
  }
  tlsIn_.putBytes(p + header, receivedSize_ - header);
  if ((flags & eap::tlsFlagMore) != 0) {
    BeginPacket(eap::response, p[1]);
    packet_.put8(eap::typeTls);
    packet_.put8(0);
    if (!SendPacket()) {
      return 0;
    }
    Print("  EAP Send ACK Message (receive Fragment)\n");
    return 1;
  }
  Print("  EAP Work TLS \n");
  return TlsStep();
}

bool WyrTestClient::RunTlsTest(const std::string& user, TlsVersion version) {
  if (!InitTls(version)) {
    return false;
  }
  bool answered = SendIdentity(user) && ReceivePacket(eap::typeTls);
  for (unsigned rounds = 0; answered && (received_[0] == eap::request || received_[0] == eap::response); ++rounds) {
    // Whatever a server sends, the run ends: a server that never comes to a result is no
    // working server.
    if (rounds == maxEapRounds) {
      Print("EAP TLS conversation longer than %u rounds\n", maxEapRounds);
      break;
    }
    identifier_ = received_[1];
    answered = HandleTlsPacket() != 0 && ReceivePacket(eap::typeTls);
  }
  const bool success = receivedSize_ >= eap::headerLength && received_[0] == eap::success && handshakeDone_;
  Print(success ? "*** WYR successful ***\n" : "*** WYR failed ***\n");
  FreeTls();
  return true;
}
