// The client side of the server's EAP conversations, run once: EAP-MD5 with a shared
// password, or EAP-TLS over TLS 1.2 or TLS 1.0. Every packet and the verdict are printed;
// each answer is awaited without time-out.
//
// Roles are those the server expects: the client sends Identity and MD5-Challenge as
// Requests and its EAP-TLS records as Responses. Only datagrams from the server's address
// and port count as answers. The client holds at most 256 KiB of the server's TLS bytes for
// one step, as the server does of its clients; a server that sends more fails the run, and
// so does a fatal TLS error or an alert (read or written), whatever the server sends after
// it. A server that will not finish cannot keep the client running either: an EAP-TLS Start
// after the handshake has begun fails the run, and so does a server packet beyond the
// maxEapRounds (100) the client answers in one run. The TLS client accepts every server
// certificate (it prints the subject): the run shows that the server completes a handshake,
// not who it is.
//
// OpenSSL must be started (TlsHelperInit) while a client runs.
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "mivera/OpenSslPtr.h"
#include "util/MsgBuf.h"
#include "util/QelIpAddr.h"
#include "util/UdpClient.h"

class WyrTestClient {
 public:
  static constexpr int serverPort = 12521;
  // The largest EAP-TLS packet the client sends, and the largest datagram it reads.
  static constexpr unsigned maxEapPacket = 1200;
  static constexpr unsigned maxDatagram = 5000;
  // The most server packets the client answers in one EAP-TLS run. A genuine handshake takes
  // a handful (more when the server's certificates fill many fragments); EAP peers commonly
  // give up after 50 to 100 rounds.
  static constexpr unsigned maxEapRounds = 100;

  enum class TlsVersion { tls12, tls10 };

  struct Settings {
    int port = serverPort;
    std::FILE* out = stdout;
    // Runs on the TLS context before the connection is made.
    std::function<void(SSL_CTX*)> prepareContext;
  };

  explicit WyrTestClient(std::string serverHost);
  WyrTestClient(std::string serverHost, Settings settings);
  WyrTestClient(const WyrTestClient&) = delete;
  WyrTestClient& operator=(const WyrTestClient&) = delete;
  ~WyrTestClient();

  void RunMd5Test(const std::string& user, const std::string& password);
  // False when no TLS context could be made ("CTX = NULL"); nothing was sent then.
  bool RunTlsTest(const std::string& user, TlsVersion version);

 private:
  bool SendIdentity(const std::string& user);
  bool SendMd5Challenge();
  bool SendResult(std::uint8_t code, std::uint8_t type);
  bool Md5AnswerMatches(const std::string& password) const;
  // Waits for the server's next datagram and prints it; true when it carries the type.
  bool ReceivePacket(std::uint8_t expectedType);
  bool SendTlsMessage();
  bool InitTls(TlsVersion version);
  void FreeTls();
  // 1 go on, 0 stop.
  int HandleTlsPacket();
  int TlsStep();

  static int CertVerifyCallback(X509_STORE_CTX* store, void* arg);
  static void InfoCallback(const SSL* ssl, int where, int ret);

  void BeginPacket(std::uint8_t code, std::uint8_t id);
  bool SendPacket();
  void Print(const char* format, ...) const __attribute__((format(printf, 2, 3)));

  Settings settings_;
  std::string host_;
  QelIpAddr server_;
  bool resolved_ = false;
  std::uint8_t identifier_ = 1;
  UdpClient socket_;
  MsgBuf packet_;
  MsgBuf tlsIn_;
  MsgBuf tlsOut_;
  std::uint32_t tlsOffset_ = 0;
  bool handshakeBegun_ = false;  // the TLS step has run on this connection
  bool handshakeDone_ = false;
  bool alertSeen_ = false;  // an alert was read or written
  std::array<std::uint8_t, 16> challenge_{};
  std::array<std::uint8_t, maxDatagram> received_{};
  unsigned receivedSize_ = 0;
  qel::mivera::SslCtxPtr ctx_;
  qel::mivera::SslPtr ssl_;
};
