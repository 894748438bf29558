// An EAP-TLS conversation (RFC 5216) with the server in the TLS server role.
//
// The client sends its TLS records in EAP Responses and the server answers in Requests. The
// TLS engine is an OpenSSL connection of the server's TLS context on two memory BIOs, so the
// session alone decides what goes on the wire:
//   client Identity                  -> Start (flags 20, the Identity's identifier + 1);
//   client fragment with flags M     -> acknowledgement with the fragment's own identifier;
//   client's last fragment           -> handshake step, then the server's first fragment;
//   any packet while output is left  -> the next fragment (the packet is not read);
//   each fragment carries at most maxEapPacket - 10 TLS bytes, flags C0 (80 for the last one)
//   and the length of the whole output; a step without output gives an empty Request;
//   after the flight of a completed handshake, the client's next packet -> Success.
// A TLS alert (the first one is logged) or a fatal TLS error (logged with its reason) ends the
// conversation with a Failure instead of the step's output, as does a packet too short for
// its EAP-TLS header or client input beyond maxClientInput. Success and Failure carry the
// received identifier + 1.
//
// The client's TLS bytes wait in the session until its first handshake message (the
// ClientHello) is whole, and only then does the session make its TLS connection and step it:
// a session that never gets that far holds its bytes and no TLS state (an empty Request
// answers each such packet, as a step without output would). The server's context makes it
// decline resumption, so every conversation proves the server's certificate anew.
//
// The server counts against its byte limit what the session holds: the client's bytes not
// yet stepped and what OpenSSL really holds for the connection, whatever the client sent.
// Every block OpenSSL allocates while the session makes, steps or frees its connection is
// charged to the session's account, and each one credits it when it is freed. One step may
// make OpenSSL hold at most the whole byte limit: beyond it OpenSSL's allocations fail, and
// with them the step and the conversation.
//
// A ClientHello that no genuine client sends is refused before OpenSSL parses it (OpenSSL
// would turn each entry of its lists into an object and keep it until the connection is
// freed): one that announces more than maxClientHello bytes as soon as its header is in,
// before the rest is held; long cipher-suite, signature-algorithm and OCSP status_request
// lists in the context's ClientHello callback. A refusal writes one limited message-log line
// and ends the conversation with a Failure, without an alert line of its own.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "mivera/AllocationAccount.h"
#include "mivera/OpenSslPtr.h"
#include "qelwyr/Eap.h"
#include "qelwyr/WyrSession.h"

class WyrSessionEapTls : public WyrSession {
 public:
  // Client TLS bytes held for one handshake step.
  static constexpr std::size_t maxClientInput = eap::maxTlsInput;
  // Bounds of the ClientHello, far above what real clients send: browsers send 0.5 to 2 KiB
  // with 15 to 30 cipher suites and 8 to 12 signature algorithms, OpenSSL's client (and
  // wpa_supplicant on it) about 20 signature algorithms and, told to offer every suite it
  // knows, 159 cipher suites; TLS 1.0 clients send fewer of each, and every client sends
  // the status_request lists empty (the server staples nothing). The size is the body
  // length that the message's header announces.
  static constexpr std::size_t maxClientHello = 16 * 1024;
  static constexpr std::size_t maxCipherSuites = 512;
  // In signature_algorithms and in signature_algorithms_cert, each.
  static constexpr std::size_t maxSignatureAlgorithms = 128;
  // Bytes of the OCSP responder IDs, and of the OCSP request extensions, each: room for a
  // responder's name or a few key hashes, and for a nonce.
  static constexpr std::size_t maxStatusRequestList = 256;

  WyrSessionEapTls(WyrSrv* server, const QelIpAddr& peer, int port, const std::string& userName);
  ~WyrSessionEapTls() override;

  // Start: Request, the Identity's identifier + 1, type 13, flags 20.
  void AnswerIdentity(const std::uint8_t* pkt, unsigned len) override;
  int Process(const std::uint8_t* pkt, unsigned len) override;
  // What OpenSSL holds for the connection (its memory BIOs with the server's output
  // included) and the client's input not yet stepped.
  std::size_t BufferedBytes() const override;

  // Info callback of the server's TLS context: traces the handshake's states (level 10) and
  // logs the first alert of a session.
  static void SslInfoCallback(const SSL* connection, int where, int ret);
  // ClientHello callback of the server's TLS context: refuses the ClientHellos beyond the
  // bounds above (logged through the limiter when the connection has its session).
  static int ClientHelloCallback(SSL* connection, int* alert, void* arg);

 private:
  // Makes the connection on the server's context at first need; false (traced) when OpenSSL
  // cannot.
  bool Connect();
  // Whether a handshake step can use the client's input: once the connection runs, always;
  // before, when the input holds the first handshake message whole or is no handshake.
  bool ReadyToStep() const;
  // Before the connection runs: whether the input's first handshake message announces more
  // than maxClientHello bytes (logged through the limiter).
  bool ClientHelloTooLong();
  // The server's TLS output of the last step; sentBytes_ of it are on the wire.
  std::span<const std::uint8_t> Output() const;
  // Keeps the client's TLS bytes for the next step; false when they do not fit.
  bool Receive(const std::uint8_t* data, std::size_t length);
  // Runs the handshake on the client's input; false when the conversation must fail.
  bool HandshakeStep();
  // Drops the input the last step did not take.
  void DropInput();
  // The next fragment of the output, or an empty Request when there is none.
  void SendFragment(std::uint8_t id);
  // Trace, Failure with the identifier; ends the conversation (0).
  int ProtocolError(std::uint8_t id);

  std::vector<std::uint8_t> input_;  // the client's TLS bytes for the next step
  // What OpenSSL allocates for the connection: charged while the session makes, steps and
  // frees it. Declared before the connection, which goes first.
  qel::mivera::AllocationAccount openSsl_;
  qel::mivera::SslPtr tls_;
  BIO* inBio_ = nullptr;   // owned by tls_; takes the input for a step
  BIO* outBio_ = nullptr;  // owned by tls_; the server's output of the last step
  std::size_t sentBytes_ = 0;
  int handshakeDone_ = 0;
  bool versionTraced_ = false;
  bool helloRefused_ = false;  // the ClientHello callback refused the client's ClientHello
};
