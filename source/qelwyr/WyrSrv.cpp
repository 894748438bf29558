#include "qelwyr/WyrSrv.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <string_view>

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
#include "util/UdpSocket.h"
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

// The monotonic clock in whole seconds: session lifetimes must not follow steps of the wall
// clock.
std::int64_t monotonicSeconds() { return qel::time::tickCountMs() / 1000; }

// How often the addresses of this machine's interfaces are read again.
constexpr std::int64_t localAddressesLifetime = 1;

// Datagrams from these are answered nowhere: whoever forged them wants many hosts (or this
// one) to get the answers.
bool isMulticast(const QelIpAddr& address) { return address.toUint32() >> 28 == 0xE; }
constexpr std::uint32_t limitedBroadcast = 0xFFFFFFFF;

// The whole loopback network is this machine's, and so are its interfaces' addresses.
bool isLocal(const QelIpAddr& address, const std::vector<QelIpAddr>& localAddresses) {
  if (address.length() == QelIpAddr::v4Length && address.toUint32() >> 24 == 127) return true;
  return std::find(localAddresses.begin(), localAddresses.end(), address) != localAddresses.end();
}

// How traces name a session: the low 32 bits of its address.
unsigned tag(const WyrSession* session) { return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(session)); }

bool isRequestIdentity(const std::uint8_t* pkt, unsigned len) {
  return len > eap::typeOffset && pkt[0] == eap::request && pkt[eap::typeOffset] == eap::typeIdentity;
}

bool isResult(const std::uint8_t* pkt) { return pkt[0] == eap::success || pkt[0] == eap::failure; }

// A log line as it is written: the text escaped, and cut to limit bytes (never inside an
// escape or a character).
std::string logLine(std::size_t limit, const char* fmt, va_list args) __attribute__((format(printf, 2, 0)));
std::string logLine(std::size_t limit, const char* fmt, va_list args) {
  return qel::escapeControlCharacters(qel::vformat(fmt, args), limit);
}

void printLine(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// A user name in the lines that forged datagrams can cause: escaped, and cut to
// WyrSrv::maxLoggedName bytes with "..." behind, so that such a line stays whole.
std::string loggedName(const std::string& name) {
  std::string shown = qel::escapeControlCharacters(name);
  if (shown.size() <= WyrSrv::maxLoggedName) return shown;
  return qel::escapeControlCharacters(name, WyrSrv::maxLoggedName) + "...";
}

void UdpReceiveCallback(UdpSrv* listener) {
  auto* server = static_cast<WyrSrv*>(listener->owner());
  try {
    server->OnReceive();
  } catch (const std::exception& e) {
    server->Log("Receive failed: %s", e.what());
  }
}

}  // namespace

WyrSrv::WyrSrv()
    : listener_(std::make_unique<UdpSrv>()),
      users_(std::make_unique<WyrUsers>()),
      syslogSocket_(std::make_unique<UdpClient>()),
      clock_(monotonicSeconds),
      resolver_([](const std::string& host, QelIpAddr& address) { return ResolveIpV4(host, address); }) {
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
    sessions_.RemoveIf([](WyrSession&) { return true; });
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
  return messageLog_->isOpen() && traceLog_->isOpen() ? 1 : 0;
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
  // Every conversation proves the server's certificate anew: no tickets and no session
  // cache, so a client that offers an earlier session gets a full handshake.
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // A connection waits for its client between steps without read and write buffers. The
  // context's certificate store stays empty, so the chain OpenSSL would build for every
  // handshake is the server's certificate alone: it is sent as it is.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_NO_AUTO_CHAIN);
  SSL_CTX_set_info_callback(ctx, WyrSessionEapTls::SslInfoCallback);
  SSL_CTX_set_client_hello_cb(ctx, WyrSessionEapTls::ClientHelloCallback, nullptr);
  // The server tells its users apart by their Identity and address, never by a certificate:
  // it asks for none, so a client that has one completes its handshake as one without, and a
  // Certificate sent unasked ends the handshake at its header, before OpenSSL parses a chain.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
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
  // Anyone can send the Identity that asks for this: a certificate that made no context is
  // not tried again, its key asked for and its log lines written, for every one of them.
  const std::int64_t now = Now();
  if (failedRenewal_ && failedRenewal_->cert == current && now - failedRenewal_->at < renewalRetrySeconds) return;
  EVP_PKEY* key = credentials_.key ? credentials_.key() : nullptr;
  auto oldContext = std::move(tlsContext_);
  std::vector<std::uint8_t> oldCert = std::move(contextCert_);
  if (key != nullptr) CreateTlsContext(current, key);
  if (!tlsContext_ || SSL_CTX_check_private_key(tlsContext_.get()) != 1) {
    ERR_clear_error();
    tlsContext_ = std::move(oldContext);
    contextCert_ = std::move(oldCert);
    failedRenewal_ = FailedRenewal{current, now};
    Log("Server certificate changed, but no TLS context can be made with it");
    return;
  }
  failedRenewal_.reset();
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
  // Set before the listener thread reads it. A port of the free-port search is bound on
  // every address.
  listenAddress_ = haveAddress && port != 0 ? address : 0;
  for (unsigned attempt = 1; !IsWyrStopFlagSet(); ++attempt) {
    if (listener_->listen(haveAddress ? &address : nullptr, port, UdpReceiveCallback) != 0) break;
    if (attempt % listenTracedEvery == 1) {
      Trace(2, "Listen attempt nr. %d failed: IP = %s, Port = %d", static_cast<int>(attempt), localIp.c_str(), port);
    }
    for (std::uint32_t waited = 0; waited < bindRetryMs && !IsWyrStopFlagSet(); waited += stopPollMs) {
      qel::time::sleep(stopPollMs);
    }
  }
  // The port bound, which the free-port search chose (the one asked for when stopped first).
  const int bound = listener_->boundPort() != 0 ? listener_->boundPort() : port;
  if (!localIp.empty()) {
    Trace(2, "Listen Port %s:%d", localIp.c_str(), bound);
  } else {
    Trace(2, "Listen Port %d", bound);
  }
  return 1;
}

void WyrSrv::SetSyslog(const SyslogSettings& settings) {
  syslog_ = settings;
  {
    const std::lock_guard lock(syslogMutex_);
    syslogAddress_.reset();
  }
  ResolveSyslogHost();
  syslogLookup_.Wait(IsWyrStopFlagSet);
  TakeSyslogHost();
}

void WyrSrv::ResolveSyslogHost() {
  if (syslog_.host.empty() || (syslog_.logEnabled == 0 && syslog_.traceEnabled == 0)) return;
  syslogLookedUp_ = Now();
  syslogLookup_.Start(syslog_.host, resolver_);
}

WyrHostLookup::State WyrSrv::TakeSyslogHost() {
  QelIpAddr address;
  const WyrHostLookup::State state = syslogLookup_.Take(address);
  switch (state) {
    case WyrHostLookup::State::found: {
      const std::lock_guard lock(syslogMutex_);
      syslogAddress_ = address;
      break;
    }
    case WyrHostLookup::State::notFound:
      Log("Syslog host %s not found", syslog_.host.c_str());
      break;
    case WyrHostLookup::State::idle:
    case WyrHostLookup::State::pending:
      break;
  }
  return state;
}

void WyrSrv::RetrySyslogHost() {
  if (TakeSyslogHost() == WyrHostLookup::State::pending) return;
  {
    const std::lock_guard lock(syslogMutex_);
    if (syslogAddress_) return;
  }
  if (Now() - syslogLookedUp_ >= syslogRetrySeconds) ResolveSyslogHost();
}

bool WyrSrv::SyslogTargetsListener() {
  std::optional<QelIpAddr> to;
  {
    const std::lock_guard lock(syslogMutex_);
    to = syslogAddress_;
  }
  if (!to || (syslog_.logEnabled == 0 && syslog_.traceEnabled == 0)) return false;
  return IsListener(*to, syslog_.port, LocalIpV4Addresses());
}

void WyrSrv::SendSyslog(const std::string& text, int facility) {
  std::optional<QelIpAddr> to;
  {
    const std::lock_guard lock(syslogMutex_);
    to = syslogAddress_;
  }
  if (!to) return;
  const unsigned priority = static_cast<unsigned>(facility) * 8u + 1u;
  const std::string datagram = qel::format("<%u>%s", priority, text.c_str());
  syslogSocket_->sendTo(datagram.data(), datagram.size(), *to, syslog_.port);
}

void WyrSrv::Write(const std::string& line, LogWriter* file, int syslogEnabled, int facility) {
  if (file != nullptr) file->write(logFileLevel, "%s", line.c_str());
  if (logToConsole_) printLine(line);
  if (syslogEnabled != 0) SendSyslog(line, facility);
}

void WyrSrv::WriteLog(const std::string& line) {
  Write(line, messageLog_.get(), syslog_.logEnabled, syslog_.logFacility);
}

void WyrSrv::WriteTrace(const std::string& line) {
  Write(line, traceLog_.get(), syslog_.traceEnabled, syslog_.traceFacility);
}

void WyrSrv::Log(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const std::string line = logLine(maxLogText, fmt, args);
  va_end(args);
  WriteLog(line);
}

void WyrSrv::Trace(unsigned level, const char* fmt, ...) {
  if (level > logLevel_) return;
  va_list args;
  va_start(args, fmt);
  const std::string line = logLine(maxTraceText, fmt, args);
  va_end(args);
  WriteTrace(line);
}

bool WyrSrv::AdmitLimited(WyrLogLimiter::Kind kind, std::size_t length) {
  WriteLogSummary();
  return logLimiter_.Admit(kind, Now(), length);
}

void WyrSrv::LogLimited(WyrLogLimiter::Kind kind, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const std::string line = logLine(maxLogText, fmt, args);
  va_end(args);
  if (AdmitLimited(kind, line.size())) WriteLog(line);
}

void WyrSrv::TraceLimited(unsigned level, WyrLogLimiter::Kind kind, const char* fmt, ...) {
  if (level > logLevel_) return;
  va_list args;
  va_start(args, fmt);
  const std::string line = logLine(maxTraceText, fmt, args);
  va_end(args);
  if (AdmitLimited(kind, line.size())) WriteTrace(line);
}

void WyrSrv::PrintLimited(WyrLogLimiter::Kind kind, std::string_view text) {
  const std::string line = qel::escapeControlCharacters(text, maxTraceText);
  if (AdmitLimited(kind, line.size())) printLine(line);
}

void WyrSrv::WriteLogSummary(bool evenIfRecent) {
  if (const auto summary = logLimiter_.TakeSummary(Now(), evenIfRecent)) Log("%s", summary->c_str());
}

void WyrSrv::OnReceive() {
  std::uint8_t pkt[maxDatagram];
  // Under load datagrams queue up: the ones already waiting are read without a poll each.
  for (unsigned received = 0; received < receiveBurst; ++received) {
    unsigned len = sizeof pkt;
    QelIpAddr peer;
    int port = 0;
    const int got = received == 0 ? listener_->receiveFrom(pkt, &len, &peer, &port)
                                  : listener_->receiveFromIfWaiting(pkt, &len, &peer, &port);
    if (got == 0) return;
    HandleDatagram(pkt, len, peer, port);
  }
}

void WyrSrv::HandleDatagram(const std::uint8_t* pkt, unsigned len, const QelIpAddr& peer, int port) {
  const std::lock_guard lock(sessions_);
  RefreshLocalInterfaces();
  if (IsFromSyslogSocket(peer, port)) return;
  Trace(4, "Receive %d Bytes from %s:%ld", static_cast<int>(len), peer.toStdString().c_str(), static_cast<long>(port));
  const unsigned eapLength = len >= eap::headerLength ? eap::lengthField(pkt) : 0;
  if (len < eap::headerLength || eapLength != len) {
    Trace(4, "EAP Len (%d) <> receive len ", static_cast<int>(eapLength));
    return;
  }
  if (IsDropped(peer, port)) return;
  Dispatch(pkt, len, peer, port);
}

void WyrSrv::RefreshLocalInterfaces() {
  const std::int64_t now = Now();
  if (localAddressesRead_ >= 0 && now - localAddressesRead_ < localAddressesLifetime) return;
  localAddresses_ = LocalIpV4Addresses();
  localBroadcasts_ = LocalIpV4Broadcasts();
  localAddressesRead_ = now;
}

bool WyrSrv::IsFromSyslogSocket(const QelIpAddr& peer, int port) {
  // A socket that sends nothing has no port.
  if (syslog_.logEnabled == 0 && syslog_.traceEnabled == 0) return false;
  if (syslogSocketPort_ == 0) syslogSocketPort_ = syslogSocket_->localPort();
  return port == syslogSocketPort_ && port != 0 && isLocal(peer, localAddresses_);
}

bool WyrSrv::IsDropped(const QelIpAddr& peer, int port) {
  const bool broadcast = peer.toUint32() == limitedBroadcast ||
                         std::find(localBroadcasts_.begin(), localBroadcasts_.end(), peer) != localBroadcasts_.end();
  // 0.0.0.0 names no sender (Linux takes it only towards a broadcast address), and an answer
  // to it is delivered to this machine, to whatever port the datagram named.
  const bool unspecified = peer.length() == QelIpAddr::v4Length && peer.toUint32() == 0;
  const char* what = broadcast           ? "broadcast address"
                     : isMulticast(peer) ? "multicast address"
                     : unspecified       ? "unspecified address"
                                         : nullptr;
  // A datagram that seems to come from the server itself was forged (or reflected): an
  // answer would reach the server again, and again.
  if (what == nullptr && IsListener(peer, port, localAddresses_)) what = "the server's own address";
  if (what == nullptr) return false;
  TraceLimited(1, WyrLogLimiter::Kind::droppedDatagram, "Datagram from %s %s:%ld dropped", what,
               peer.toStdString().c_str(), static_cast<long>(port));
  return true;
}

bool WyrSrv::IsListener(const QelIpAddr& address, int port, const std::vector<QelIpAddr>& localAddresses) const {
  if (port != listener_->boundPort() || port == 0) return false;
  if (listenAddress_ != 0) {
    return address.length() == QelIpAddr::v4Length && address.toUint32() == ntohl(listenAddress_);
  }
  return isLocal(address, localAddresses);
}

void WyrSrv::Dispatch(const std::uint8_t* pkt, unsigned len, const QelIpAddr& peer, int port) {
  if (WyrSession* session = FindSession(peer, static_cast<std::uint16_t>(port))) {
    Trace(3, "Find EAP Session %08x", tag(session));
    if (!isRequestIdentity(pkt, len)) {
      sessions_.Touch(session);
      if (session->Process(pkt, len) == 0) {
        Trace(4, "Delete EAP Session %08x", tag(session));
        DeleteSession(session);
      } else {
        sessions_.Account(session);
        EnforceLimits(session);
      }
      return;
    }
    Trace(1, "New EAP Request -> Delete old Session");
    DeleteSession(session);
  }
  // A Success or Failure ends a conversation; without one it is not answered, or two
  // servers would answer each other's Failures for ever.
  if (isResult(pkt)) {
    TraceLimited(1, WyrLogLimiter::Kind::droppedDatagram, "EAP Code=%d without session dropped", pkt[0]);
    return;
  }
  std::string name;
  if (ParseIdentity(pkt, len, name) != 0) {
    if (auto session = CreateSession(name, peer, port)) {
      session->AnswerIdentity(pkt, len);
      AddSession(std::move(session));
      return;
    }
  }
  SendFailure(peer, static_cast<std::uint16_t>(port), pkt[1]);
}

void WyrSrv::AddSession(std::unique_ptr<WyrSession> session) {
  WyrSession* added = session.get();
  sessions_.Add(std::move(session));
  EnforceLimits(added);
}

void WyrSrv::EnforceLimits(const WyrSession* keep) {
  for (;;) {
    // Too many sessions: the one idle longest of all goes. Too many bytes: the one idle
    // longest of those that hold bytes, since the others would free next to nothing.
    WyrSession* idle = nullptr;
    if (sessions_.Count() > limits_.maxSessions) {
      idle = sessions_.LeastRecentlyActive();
    } else if (sessions_.BufferedBytes() > limits_.maxBufferedBytes) {
      idle = sessions_.LeastRecentlyActiveHolding();
    }
    if (idle == nullptr || idle == keep) return;
    const std::int64_t now = Now();
    if (!evicting_ || now - lastEviction_ > evictionBurstGapSeconds) {
      Log("Session limit reached (%zu sessions, %zu bytes buffered): the sessions idle longest make room",
          sessions_.Count(), sessions_.BufferedBytes());
    }
    evicting_ = true;
    lastEviction_ = now;
    Trace(4, "Delete EAP Session (Limit) %08x", tag(idle));
    DeleteSession(idle);
  }
}

std::unique_ptr<WyrSession> WyrSrv::CreateSession(const std::string& name, const QelIpAddr& peer, int port) {
  using Kind = WyrLogLimiter::Kind;
  const auto user = users_->Find(name);
  if (!user) {
    LogLimited(Kind::unknownUser, "User [%s] not found", loggedName(name).c_str());
    return nullptr;
  }
  if (!user->Enabled()) {
    LogLimited(Kind::disabledUser, "User [%s] not enabled", loggedName(name).c_str());
    return nullptr;
  }
  if (!user->IsSourceAllowed(peer)) {
    LogLimited(Kind::refusedAddress, "User [%s] Request from Source IP Address [%s] not allowed",
               loggedName(name).c_str(), peer.toStdString().c_str());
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
    Trace(1, "No TLS context for EAP-TLS user [%s]", user.Name().c_str());
    return nullptr;
  }
  auto session = std::make_unique<WyrSessionEapTls>(this, peer, port, user.Name());
  Trace(3, "Create new EAP-TLS Session %08x", tag(session.get()));
  return session;
}

WyrSession* WyrSrv::FindSession(const QelIpAddr& peer, std::uint16_t port) { return sessions_.Find(peer, port); }

void WyrSrv::DeleteSession(WyrSession* session) { sessions_.Remove(session); }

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
  sessions_.RemoveIf([&](WyrSession& session) {
    if (session.LastSend() + sessionLifetime >= now) return false;
    Trace(4, "Delete EAP Session (Timer) %08x", tag(&session));
    return true;
  });
}

std::size_t WyrSrv::SessionCount() {
  const std::lock_guard lock(sessions_);
  return sessions_.Count();
}

std::size_t WyrSrv::SessionBufferedBytes() {
  const std::lock_guard lock(sessions_);
  return sessions_.BufferedBytes();
}

int PrintSslErrorLine(const char* text, std::size_t length, void* user) {
  // OpenSSL's texts can carry what the peer sent. Each comes with its line break.
  std::string_view message(text, length);
  if (message.ends_with('\n')) message.remove_suffix(1);
  if (user != nullptr) {
    static_cast<WyrSrv*>(user)->PrintLimited(WyrLogLimiter::Kind::sslErrorLine, message);
  } else {
    printLine(qel::escapeControlCharacters(message));
  }
  return 1;
}
