#include "qelwyr/WyrSrv.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>
#include <mutex>

#include "mivera/Exception.h"
#include "pal/Clock.h"
#include "pal/Text.h"
#include "qelwyr/Eap.h"
#include "qelwyr/WyrSession.h"
#include "qelwyr/WyrSessionEapMd5.h"
#include "qelwyr/WyrSessionEapTls.h"
#include "qelwyr/WyrStopFlag.h"
#include "qelwyr/WyrUsers.h"
#include "util/LogWriter.h"
#include "util/QelIpAddr.h"
#include "util/UdpClient.h"
#include "util/UdpSrv.h"

namespace {

// The message log starts a file a month; the trace log is one file moved aside when full.
constexpr unsigned messageLogMode = 3;
constexpr unsigned traceLogMode = 0;
constexpr unsigned logFileThreshold = 9;
// Trace already decided which lines pass; the files take every line they get.
constexpr unsigned logFileLevel = 1;
constexpr unsigned listenTracedEvery = 10;
constexpr std::uint32_t bindRetryMs = 1000;
constexpr std::uint32_t stopPollMs = 100;

// The server's key may live on a token, which signs with RSA PKCS#1 v1.5 or ECDSA only and
// cannot take part in a static-RSA key exchange through OpenSSL 3.
constexpr const char* tlsSignatureAlgorithms =
    "RSA+SHA512:ECDSA+SHA512:RSA+SHA384:ECDSA+SHA384:RSA+SHA256:ECDSA+SHA256:"
    "RSA+SHA224:ECDSA+SHA224:RSA+SHA1:ECDSA+SHA1";
constexpr const char* tlsCipherList = "DEFAULT:!kRSA";
// OpenSSL 3 speaks TLS 1.0, which the clients may use, at security level 0 only.
constexpr int tlsSecurityLevel = 0;

std::int64_t secondsSince1970() { return static_cast<std::int64_t>(std::time(nullptr)); }

// How traces name a session: the low 32 bits of its address.
unsigned tag(const WyrSession* session) { return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(session)); }

bool isRequestIdentity(const std::uint8_t* pkt, unsigned len) {
  return len > eap::typeOffset && pkt[0] == eap::request && pkt[eap::typeOffset] == eap::typeIdentity;
}

// Names come from the network: no control character may reach a log line or a datagram.
std::string printable(const std::string& name) { return qel::escapeControlCharacters(name); }

void UdpReceiveCallback(UdpSrv* listener) {
  auto* server = static_cast<WyrSrv*>(listener->owner());
  try {
    server->OnReceive();
  } catch (const std::exception& e) {
    server->Log("Receive failed: %s", e.what());
  }
}

}  // namespace

void WyrSrv::TlsContextFree::operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }

WyrSrv::WyrSrv()
    : listener_(std::make_unique<UdpSrv>()),
      users_(std::make_unique<WyrUsers>()),
      syslogSocket_(std::make_unique<UdpClient>()),
      clock_(secondsSince1970) {
  listener_->setOwner(this);
  listener_->setReceiveBufferSize(socketBufferSize);
  listener_->setSendBufferSize(socketBufferSize);
}

WyrSrv::~WyrSrv() {
  // The listener thread uses the users and the sessions: it ends before they go.
  listener_->close();
  users_.reset();
  listener_.reset();
  syslogSocket_->close();
  syslogSocket_.reset();
  {
    const std::lock_guard lock(sessions_);
    sessions_.clearAndDelete();
  }
  tlsContext_.reset();
  messageLog_.reset();
  traceLog_.reset();
}

int WyrSrv::OpenLogs(const std::string& dir) {
  messageLog_ = std::make_unique<LogWriter>(messageLogMode, dir, "wyr");
  messageLog_->setThreshold(logFileThreshold);
  traceLog_ = std::make_unique<LogWriter>(traceLogMode, dir, "trace");
  traceLog_->setThreshold(logFileThreshold);
  traceLog_->setSizeLimit(traceLogSizeLimit);
  return 1;
}

void WyrSrv::CreateTlsContext(std::span<const std::uint8_t> certDer, EVP_PKEY* key) {
  contextCert_.assign(certDer.begin(), certDer.end());
  tlsContext_.reset(SSL_CTX_new(TLS_server_method()));
  SSL_CTX* ctx = tlsContext_.get();
  if (ctx == nullptr) return;
  SSL_CTX_set_security_level(ctx, tlsSecurityLevel);
  // SSLv2 and SSLv3 are gone and DH keys are single-use in OpenSSL 3: the version range is
  // all there is to set.
  const bool configured = SSL_CTX_set_app_data(ctx, this) == 1 &&
                          SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION) == 1 &&
                          SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) == 1 &&
                          SSL_CTX_set1_sigalgs_list(ctx, tlsSignatureAlgorithms) == 1 &&
                          SSL_CTX_set_cipher_list(ctx, tlsCipherList) == 1;
  if (!configured) {
    ERR_print_errors_cb(PrintSslErrorLine, nullptr);
    tlsContext_.reset();
    return;
  }
  SSL_CTX_set_info_callback(ctx, WyrSessionEapTls::SslInfoCallback);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE, nullptr);
  const bool certLoaded = certDer.empty() ||
                          (certDer.size() <= static_cast<std::size_t>(std::numeric_limits<int>::max()) &&
                           SSL_CTX_use_certificate_ASN1(ctx, static_cast<int>(certDer.size()), certDer.data()) == 1);
  const bool keyLoaded = key == nullptr || SSL_CTX_use_PrivateKey(ctx, key) == 1;
  if (!certLoaded || !keyLoaded) ERR_print_errors_cb(PrintSslErrorLine, nullptr);
}

void WyrSrv::RenewTlsContextIfChanged() {
  if (!credentials_.certificate) return;
  const std::vector<std::uint8_t> current = credentials_.certificate();
  if (current.empty() || current == contextCert_) return;
  EVP_PKEY* key = credentials_.key ? credentials_.key() : nullptr;
  auto oldContext = std::move(tlsContext_);
  std::vector<std::uint8_t> oldCert = std::move(contextCert_);
  if (key != nullptr) CreateTlsContext(current, key);
  if (!tlsContext_ || SSL_CTX_check_private_key(tlsContext_.get()) != 1) {
    ERR_clear_error();
    tlsContext_ = std::move(oldContext);
    contextCert_ = std::move(oldCert);
    Log("Server certificate changed, but no TLS context can be made with it");
    return;
  }
  Log("Server certificate changed, TLS context renewed");
}

int WyrSrv::Listen(const std::string& localIp, int port, std::span<const std::uint8_t> certDer, EVP_PKEY* key) {
  CreateTlsContext(certDer, key);
  return Listen(localIp, port);
}

int WyrSrv::Listen(const std::string& localIp, int port) {
  std::uint8_t bytes[4];
  std::uint32_t address = 0;
  const bool haveAddress = IpV4FromText(localIp.c_str(), bytes) == 1;
  std::memcpy(&address, bytes, sizeof address);
  for (unsigned attempt = 1; !IsWyrStopFlagSet(); ++attempt) {
    if (listener_->listen(haveAddress ? &address : nullptr, port, UdpReceiveCallback) != 0) break;
    if (attempt % listenTracedEvery == 1) {
      Trace(2, "Listen attempt nr. %d failed: IP = %s, Port = %d", static_cast<int>(attempt), localIp.c_str(), port);
    }
    for (std::uint32_t waited = 0; waited < bindRetryMs && !IsWyrStopFlagSet(); waited += stopPollMs) {
      qel::time::sleep(stopPollMs);
    }
  }
  if (!localIp.empty()) {
    Trace(2, "Listen Port %s:%d", localIp.c_str(), port);
  } else {
    Trace(2, "Listen Port %d", port);
  }
  return 1;
}

void WyrSrv::Write(std::string& text, std::size_t limit, LogWriter* file, int syslogEnabled, int facility) {
  if (text.size() > limit) text.resize(limit);
  if (file != nullptr) file->write(logFileLevel, "%s", text.c_str());
  if (logToConsole_) {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
  }
  if (syslogEnabled != 0) {
    const unsigned priority = static_cast<unsigned>(facility) * 8u + 1u;
    const std::string datagram = qel::format("<%u>%s", priority, text.c_str());
    syslogSocket_->sendTo(datagram.data(), datagram.size(), syslog_.host.c_str(), syslog_.port);
  }
}

void WyrSrv::Log(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string text = qel::vformat(fmt, args);
  va_end(args);
  Write(text, maxLogText, messageLog_.get(), syslog_.logEnabled, syslog_.logFacility);
}

void WyrSrv::Trace(unsigned level, const char* fmt, ...) {
  if (level > logLevel_) return;
  va_list args;
  va_start(args, fmt);
  std::string text = qel::vformat(fmt, args);
  va_end(args);
  Write(text, maxTraceText, traceLog_.get(), syslog_.traceEnabled, syslog_.traceFacility);
}

void WyrSrv::OnReceive() {
  std::uint8_t pkt[maxDatagram];
  unsigned len = sizeof pkt;
  QelIpAddr peer;
  int port = 0;
  if (listener_->receiveFrom(pkt, &len, &peer, &port) == 0) return;
  Trace(4, "Receive %d Bytes from %s:%ld", static_cast<int>(len), peer.toStdString().c_str(), static_cast<long>(port));
  const unsigned eapLength = len >= eap::headerLength ? eap::lengthField(pkt) : 0;
  if (len < eap::headerLength || eapLength != len) {
    Trace(4, "EAP Len (%d) <> receive len ", static_cast<int>(eapLength));
    return;
  }
  const std::lock_guard lock(sessions_);
  Dispatch(pkt, len, peer, port);
}

void WyrSrv::Dispatch(const std::uint8_t* pkt, unsigned len, const QelIpAddr& peer, int port) {
  if (WyrSession* session = FindSession(peer, static_cast<std::uint16_t>(port))) {
    Trace(3, "Find EAP Session %08x", tag(session));
    if (!isRequestIdentity(pkt, len)) {
      if (session->Process(pkt, len) == 0) {
        Trace(4, "Delete EAP Session %08x", tag(session));
        DeleteSession(session);
      }
      return;
    }
    Trace(1, "New EAP Request -> Delete old Session");
    DeleteSession(session);
  }
  std::string name;
  if (ParseIdentity(pkt, len, name) != 0) {
    if (auto session = CreateSession(name, peer, port)) {
      session->AnswerIdentity(pkt, len);
      if (sessions_.add(session.get()) >= 0) session.release();
      return;
    }
  }
  SendFailure(peer, static_cast<std::uint16_t>(port), pkt[1]);
}

std::unique_ptr<WyrSession> WyrSrv::CreateSession(const std::string& name, const QelIpAddr& peer, int port) {
  const auto user = users_->Find(name);
  if (!user) {
    Log("User [%s] not found", printable(name).c_str());
    return nullptr;
  }
  if (!user->Enabled()) {
    Log("User [%s] not enabled", printable(name).c_str());
    return nullptr;
  }
  if (!user->IsSourceAllowed(peer)) {
    Log("User [%s] Request from Source IP Address [%s] not allowed", printable(name).c_str(),
        peer.toStdString().c_str());
    return nullptr;
  }
  switch (user->EapType()) {
    case eap::typeMd5Challenge: {
      auto session = std::make_unique<WyrSessionEapMd5>(this, peer, port, user->Name(), user->Password());
      Trace(3, "Create new EAP-MD5 Session %08x", tag(session.get()));
      return session;
    }
    case eap::typeTls:
      return CreateTlsSession(*user, peer, port);
    default:
      return nullptr;
  }
}

std::unique_ptr<WyrSession> WyrSrv::CreateTlsSession(const WyrUser& user, const QelIpAddr& peer, int port) {
  RenewTlsContextIfChanged();
  if (!tlsContext_) {
    Trace(1, "No TLS context for EAP-TLS user [%s]", printable(user.Name()).c_str());
    return nullptr;
  }
  try {
    auto session = std::make_unique<WyrSessionEapTls>(this, peer, port, user.Name());
    Trace(3, "Create new EAP-TLS Session %08x", tag(session.get()));
    return session;
  } catch (const qel::mivera::CryptoError& e) {
    Trace(1, "No EAP-TLS session for user [%s]: %s", printable(user.Name()).c_str(), e.what());
    return nullptr;
  }
}

WyrSession* WyrSrv::FindSession(const QelIpAddr& peer, std::uint16_t port) {
  for (unsigned i = 0; i < sessions_.count(); ++i) {
    WyrSession* session = sessions_.get(i);
    if (session->Peer() == peer && session->Port() == port) return session;
  }
  return nullptr;
}

void WyrSrv::DeleteSession(WyrSession* session) {
  sessions_.removeLocked(session);
  delete session;
}

int WyrSrv::ParseIdentity(const std::uint8_t* pkt, unsigned len, std::string& name) {
  if (len <= eap::typeOffset) {
    Trace(1, "Ident Message to short len=%d", static_cast<int>(len));
    return 0;
  }
  if (pkt[0] != eap::request && pkt[0] != eap::response) {
    Trace(1, "Need EAP Response or EAP Request Message");
    return 0;
  }
  if (pkt[eap::typeOffset] != eap::typeIdentity) {
    Trace(1, "Need EAP Ident Message");
    return 0;
  }
  if (len - eap::typeDataOffset > maxUserName) {
    Trace(1, "Username too long");
    return 0;
  }
  // The name ends at a NUL, as clients that send it NUL-terminated expect.
  const auto* text = reinterpret_cast<const char*>(pkt + eap::typeDataOffset);
  name.assign(text, strnlen(text, len - eap::typeDataOffset));
  return 1;
}

void WyrSrv::SendFailure(const QelIpAddr& peer, std::uint16_t port, std::uint8_t id) {
  const std::uint8_t failure[] = {eap::failure, id, 0, 5, 3};
  listener_->sendTo(failure, sizeof failure, peer, port);
  Trace(6, "  Send EAP Failed");
}

void WyrSrv::ExpireSessions() {
  const std::int64_t now = Now();
  const std::lock_guard lock(sessions_);
  for (unsigned i = 0; i < sessions_.count();) {
    WyrSession* session = sessions_.get(i);
    if (session->LastSend() + sessionLifetime < now) {
      Trace(4, "Delete EAP Session (Timer) %08x", tag(session));
      sessions_.removeAt(i);
      delete session;
    } else {
      ++i;
    }
  }
}

std::size_t WyrSrv::SessionCount() {
  const std::lock_guard lock(sessions_);
  return sessions_.count();
}

int PrintSslErrorLine(const char* text, std::size_t length, void*) {
  std::fwrite(text, 1, length, stdout);
  std::fputc('\n', stdout);
  return 1;
}
