// The EAP server object: it owns the UDP listener, the TLS server context, the users, the
// sessions, the two log files and the syslog socket.
//
// Every datagram is handled on the listener thread: it must be at least 4 bytes long and
// carry its own size in the EAP length field (else it is dropped without answer); a
// datagram from the address and port of a running session goes to that session, except a
// Request/Identity, which replaces it; any other datagram must be an Identity naming an
// enabled user allowed from the sender's address, and starts a session of the user's EAP
// method. Whatever is refused is answered with the sessionless Failure 04 id 00 05 03 -
// except a Success or Failure, which belongs to no conversation and is dropped, so that two
// servers cannot keep answering each other's Failures. Datagrams from the server's own
// listening address and port or from its syslog socket, and datagrams from a broadcast or
// multicast address, are dropped unanswered: the server never talks to itself, and answers
// only one host.
//
// Sessions end when their conversation ends or 180 s after their last send (ExpireSessions,
// called by the run loop), on a monotonic clock that steps of the wall clock do not move.
// The sessions are limited in number and in the bytes they buffer together; when a limit
// is passed, sessions make room (one message-log line per burst): for the number, the
// sessions idle longest; for the bytes, the sessions idle longest of those that hold bytes
// (WyrSessionTable::holdingBytes or more), so that a session that holds next to nothing
// (an EAP-MD5 session, for one) is not evicted to free bytes. The
// session-list lock is held for the whole handling of one datagram and for the expiry, so a
// session never runs on two threads at once.
//
// Log writes the message log, Trace (up to the log level) the trace log; both echo to
// standard output when asked to and can go out as syslog datagrams "<priority>text". Every
// line is escaped on all these ways (text from the network is in them: control characters,
// bytes that are not well-formed UTF-8) and cut, never inside an escape. The lines that
// forged datagrams can cause, OpenSSL's error lines of a failed handshake among them, are
// limited in lines and bytes (WyrLogLimiter): the run loop writes their summary
// (WriteLogSummary). The syslog host is looked up on a thread of its own when
// the settings are given (waited for, unless the program stops) and, after a failure, again
// at most once a minute by RetrySyslogHost on the run loop's thread, which does not wait: a
// log line never waits for a name server, nor does the stop.
#pragma once

#include <openssl/types.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mivera/OpenSslPtr.h"
#include "qelwyr/WyrHostLookup.h"
#include "qelwyr/WyrLogLimiter.h"
#include "qelwyr/WyrSessionTable.h"
#include "util/MsgBuf.h"
#include "util/QelIpAddr.h"

class LogWriter;
class UdpClient;
class UdpSrv;
class WyrSession;
class WyrUser;
class WyrUsers;

class WyrSrv {
 public:
  // Seconds on a monotonic clock; tests give their own.
  using Clock = std::function<std::int64_t()>;
  // Looks a host name (or dotted address) up; tests give their own.
  using HostResolver = std::function<bool(const std::string& host, QelIpAddr& address)>;

  // What the sessions may take together. A session costs about 0.5 KiB of its own; the
  // bytes are what they hold beyond that: the client's input not yet stepped and what OpenSSL
  // really holds for a TLS connection (its output included). One session's TLS connection
  // may not take more than maxBufferedBytes in one step.
  struct Limits {
    std::size_t maxSessions = 200000;
    std::size_t maxBufferedBytes = 128 * 1024 * 1024;
  };

  static constexpr unsigned maxDatagram = 5000;
  // Datagrams read per wake-up of the listener thread at most, so that a flood cannot keep
  // it from its stop flag.
  static constexpr unsigned receiveBurst = 32;
  // A session is deleted at the first expiry check more than this many seconds after its
  // last send.
  static constexpr std::int64_t sessionLifetime = 180;
  static constexpr int socketBufferSize = 61440;
  static constexpr int maxEapPacketDefault = 1200;
  static constexpr std::size_t maxLogText = 200;
  static constexpr std::size_t maxTraceText = 255;
  static constexpr std::size_t maxUserName = 255;
  // A user name in a line that forged datagrams can cause is cut to this many bytes once
  // escaped, so that the longest such line stays whole within maxLogText.
  static constexpr std::size_t maxLoggedName = 96;
  static constexpr int traceLogSizeLimit = 2000000;
  static constexpr std::int64_t syslogRetrySeconds = 60;
  // A renewed certificate that made no TLS context is tried again, its key asked for anew,
  // after this long (at once when the certificate changes).
  static constexpr std::int64_t renewalRetrySeconds = 60;
  // Evictions less than this far apart belong to one burst, which logs one line.
  static constexpr std::int64_t evictionBurstGapSeconds = 10;

  struct SyslogSettings {
    std::string host;  // dotted IPv4 address or host name
    int port = 514;
    int logEnabled = 0;
    int logFacility = 24001;
    int traceEnabled = 0;
    int traceFacility = 24002;
  };

  WyrSrv();
  WyrSrv(const WyrSrv&) = delete;
  WyrSrv& operator=(const WyrSrv&) = delete;
  // Stops the listener thread first, then deletes the users, the syslog socket, the
  // sessions still listed, the TLS context and the logs.
  virtual ~WyrSrv();

  // Settings, given before OpenLogs and Listen: the threads read them without a lock.
  void SetLogLevel(unsigned level) { logLevel_ = level; }
  void SetLogToConsole(bool on) { logToConsole_ = on; }
  // Also looks the host up (when a syslog switch is on) and waits for the answer unless the
  // program's stop flag is set; a host that is not found is logged and sends nothing until
  // RetrySyslogHost finds it.
  void SetSyslog(const SyslogSettings& settings);
  void SetClock(Clock clock) { clock_ = std::move(clock); }
  void SetHostResolver(HostResolver resolver) { resolver_ = std::move(resolver); }
  // Where the look-ups of the syslog host run (by default each on a thread of its own).
  void SetHostLookupRunner(WyrHostLookup::Runner runner) { syslogLookup_.SetRunner(std::move(runner)); }
  void SetLimits(const Limits& limits) { limits_ = limits; }
  const Limits& SessionLimits() const { return limits_; }

  // The message log "wyr" (a file a month) and the trace log "trace" (moved to ".old" above
  // 2,000,000 bytes) in dir. Result 1, or 0 when either file cannot be written there.
  int OpenLogs(const std::string& dir);
  // Binds the listener to localIp (any address when it is no dotted IPv4 address) and port
  // (0: the first free port of 20000 to 20999) and starts its thread; retries once a
  // second until that works or the program's stop flag is set. Result 1. Without a TLS
  // context no EAP-TLS user is served.
  int Listen(const std::string& localIp, int port);
  // As above, after making the TLS server context of EAP-TLS with the server's certificate
  // (DER; none when empty) and private key (none when null; the context takes a reference
  // of its own), as the server's PKI session hands them out.
  int Listen(const std::string& localIp, int port, std::span<const std::uint8_t> certDer, EVP_PKEY* key);
  // The TLS server context alone, as Listen makes it: TLS 1.0 to 1.2, signatures and key
  // exchange that a key on a token can do, no client certificate asked for, no resumption.
  // None when OpenSSL cannot make it.
  void CreateTlsContext(std::span<const std::uint8_t> certDer, EVP_PKEY* key);

  // Where the server's certificate and key come from when they can be renewed while it runs
  // (a certificate store): at the start of each EAP-TLS session the server compares the
  // certificate with its TLS context's and makes a new context when it changed.
  struct CredentialSource {
    // The current certificate (DER); empty when none can be read.
    std::function<std::vector<std::uint8_t>()> certificate;
    // The private key of the current certificate (the source keeps it); null without one.
    std::function<EVP_PKEY*()> key;
  };
  void SetCredentialSource(CredentialSource source) { credentials_ = std::move(source); }

  // The message-log function: cut to 200 characters, always written.
  void Log(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // The trace function: cut to 255 characters, written when level <= the log level.
  void Trace(unsigned level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  // A message-log line that a forged datagram can cause: written within the limit of its
  // kind, else counted for the summary.
  void LogLimited(WyrLogLimiter::Kind kind, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  // A line on standard output that a forged datagram can cause (OpenSSL's error lines of a
  // failed handshake): escaped, cut to maxTraceText bytes, and written within the limit of
  // its kind, else counted for the summary.
  void PrintLimited(WyrLogLimiter::Kind kind, std::string_view text);
  // The summary line of the limited lines left out, once a minute (at once with
  // evenIfRecent); called by the run loop.
  void WriteLogSummary(bool evenIfRecent = false);

  // Receives and handles the datagrams that wait (up to receiveBurst); called on the
  // listener thread when one has arrived.
  void OnReceive();
  // Handles one received datagram from the address and port.
  void HandleDatagram(const std::uint8_t* pkt, unsigned len, const QelIpAddr& peer, int port);
  // The session of the address and port, or null; the caller holds the list lock.
  WyrSession* FindSession(const QelIpAddr& peer, std::uint16_t port);
  // The user name of an Identity (code 1 or 2, type 1, at most 255 name bytes, up to the
  // first NUL): 1, or 0 with a trace of what is wrong.
  int ParseIdentity(const std::uint8_t* pkt, unsigned len, std::string& name);
  // The sessionless Failure 04 id 00 05 03.
  void SendFailure(const QelIpAddr& peer, std::uint16_t port, std::uint8_t id);
  // Deletes the sessions whose last send lies more than 180 s back; sends nothing.
  void ExpireSessions();
  // Takes the answer of a look-up of the syslog host that has ended; starts one when the
  // host was not found and the last try is a minute ago. Never waits for it.
  void RetrySyslogHost();
  // Whether syslog datagrams would go to the listener itself (its port, on an address of
  // this machine that it listens on), which would answer each with a trace, for ever.
  bool SyslogTargetsListener();

  std::int64_t Now() const { return clock_(); }
  UdpSrv& Listener() { return *listener_; }
  WyrUsers& Users() { return *users_; }
  SSL_CTX* TlsContext() const { return tlsContext_.get(); }
  int MaxEapPacket() const { return maxEapPacket_; }
  unsigned LogLevel() const { return logLevel_; }
  bool LogsToConsole() const { return logToConsole_; }
  // The buffer in which the sessions build their packets; only under the session-list lock.
  MsgBuf& SendBuffer() { return sendBuffer_; }
  std::size_t SessionCount();
  std::size_t SessionBufferedBytes();

 private:
  // A new TLS context when the credential source's certificate is no longer the context's;
  // the old context stays when the new one cannot take the certificate and its key, and
  // that certificate is tried again, its key asked for anew, only once a minute (sooner
  // when the certificate changes).
  void RenewTlsContextIfChanged();
  // The session for the Identity's user, or null (logged) when the user is unknown,
  // disabled or not allowed from the address, or no session of its method can run.
  std::unique_ptr<WyrSession> CreateSession(const std::string& name, const QelIpAddr& peer, int port);
  std::unique_ptr<WyrSession> CreateTlsSession(const WyrUser& user, const QelIpAddr& peer, int port);
  void Dispatch(const std::uint8_t* pkt, unsigned len, const QelIpAddr& peer, int port);
  // Whether the datagram comes from the server's own syslog socket: dropped without any
  // trace, which would go out as syslog again.
  bool IsFromSyslogSocket(const QelIpAddr& peer, int port);
  // Whether the datagram must not be answered: its source is a broadcast or multicast
  // address or the listener itself (traced, within the limit).
  bool IsDropped(const QelIpAddr& peer, int port);
  // Whether the address and port are the listener's own (for a listener on every address:
  // the port on any address of this machine), by the given addresses of this machine.
  bool IsListener(const QelIpAddr& address, int port, const std::vector<QelIpAddr>& localAddresses) const;
  // Reads the addresses and broadcast addresses of this machine's interfaces again when the
  // last reading is a second old; the caller holds the list lock.
  void RefreshLocalInterfaces();
  // Stores the new session, after the sessions idle longest made room for it.
  void AddSession(std::unique_ptr<WyrSession> session);
  // While a limit is passed, deletes the session idle longest (of those that hold bytes, for
  // the byte limit), but not keep.
  void EnforceLimits(const WyrSession* keep);
  // Removes the session from the list and deletes it; the caller holds the list lock.
  void DeleteSession(WyrSession* session);
  // Starts looking the syslog host up, when a syslog switch is on.
  void ResolveSyslogHost();
  // Takes the answer of the look-up when it has ended (a host not found is logged); the
  // look-up's state before.
  WyrHostLookup::State TakeSyslogHost();
  void SendSyslog(const std::string& text, int facility);
  // Writes a line as it is (escaped and cut already) to the file, the console and syslog.
  void Write(const std::string& line, LogWriter* file, int syslogEnabled, int facility);
  void WriteLog(const std::string& line);
  void WriteTrace(const std::string& line);
  // Whether a limited line of the kind and length may be written now (after a summary that
  // is due).
  bool AdmitLimited(WyrLogLimiter::Kind kind, std::size_t length);
  void TraceLimited(unsigned level, WyrLogLimiter::Kind kind, const char* fmt, ...)
      __attribute__((format(printf, 4, 5)));

  WyrSessionTable sessions_;
  MsgBuf sendBuffer_;
  Limits limits_;
  std::int64_t lastEviction_ = 0;
  bool evicting_ = false;
  qel::mivera::SslCtxPtr tlsContext_;
  std::vector<std::uint8_t> contextCert_;  // the certificate of tlsContext_
  CredentialSource credentials_;
  // The certificate of the credential source that made no context, and when.
  struct FailedRenewal {
    std::vector<std::uint8_t> cert;
    std::int64_t at = 0;
  };
  std::optional<FailedRenewal> failedRenewal_;
  std::unique_ptr<UdpSrv> listener_;
  std::uint32_t listenAddress_ = 0;  // network order; 0 for every address
  // Of this machine's interfaces, and the syslog socket's port once known: under the list lock.
  std::vector<QelIpAddr> localAddresses_;
  std::vector<QelIpAddr> localBroadcasts_;
  std::int64_t localAddressesRead_ = -1;
  int syslogSocketPort_ = 0;
  std::unique_ptr<WyrUsers> users_;
  int maxEapPacket_ = maxEapPacketDefault;
  unsigned logLevel_ = 0;
  bool logToConsole_ = false;
  SyslogSettings syslog_;
  std::mutex syslogMutex_;  // guards the address, which the run loop's thread may renew
  std::optional<QelIpAddr> syslogAddress_;
  // The look-up and when it started: used on the thread that gives the settings, then on
  // the run loop's.
  WyrHostLookup syslogLookup_;
  std::int64_t syslogLookedUp_ = 0;
  WyrLogLimiter logLimiter_;
  std::unique_ptr<LogWriter> messageLog_;
  std::unique_ptr<LogWriter> traceLog_;
  std::unique_ptr<UdpClient> syslogSocket_;
  Clock clock_;
  HostResolver resolver_;
};

// Callback of OpenSSL's error-queue printer: the text, escaped, and a line break on standard
// output. With a server as user, the line is one that a forged datagram can cause and goes
// through the server's limit (WyrSrv::PrintLimited); without, it is printed whole.
int PrintSslErrorLine(const char* text, std::size_t length, void* user);
