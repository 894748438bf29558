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
// A TLS alert (the first one is logged) or a fatal TLS error ends the conversation with a
// Failure instead of the step's output, as does a packet too short for its EAP-TLS header or
// client input beyond maxClientInput. Success and Failure carry the received identifier + 1.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "qelwyr/WyrSession.h"

class WyrSessionEapTls : public WyrSession {
 public:
  // Client TLS bytes held for one handshake step. A real flight stays far below (OpenSSL
  // refuses a certificate list above 100 KiB); more is an attack on the server's memory.
  static constexpr std::size_t maxClientInput = 256 * 1024;

  // Throws qel::mivera::CryptoError when OpenSSL cannot make the connection.
  WyrSessionEapTls(WyrSrv* server, const QelIpAddr& peer, int port, const std::string& userName);
  ~WyrSessionEapTls() override;

  // Start: Request, the Identity's identifier + 1, type 13, flags 20.
  void AnswerIdentity(const std::uint8_t* pkt, unsigned len) override;
  int Process(const std::uint8_t* pkt, unsigned len) override;

  // Info callback of the server's TLS context: traces the handshake's states (level 10) and
  // logs the first alert of a session.
  static void SslInfoCallback(const SSL* connection, int where, int ret);

 private:
  struct SslFree {
    void operator()(SSL* ssl) const;
  };

  // The server's TLS output of the last step; sentBytes_ of it are on the wire.
  std::span<const std::uint8_t> Output() const;
  // Appends the client's TLS bytes to the connection's input; false when they do not fit.
  bool Receive(const std::uint8_t* data, std::size_t length);
  // Runs the handshake on the client's input; false when the conversation must fail.
  bool HandshakeStep();
  // The next fragment of the output, or an empty Request when there is none.
  void SendFragment(std::uint8_t id);
  // Trace, Failure with the identifier; ends the conversation (0).
  int ProtocolError(std::uint8_t id);

  std::unique_ptr<SSL, SslFree> tls_;
  BIO* inBio_ = nullptr;   // owned by tls_; the client's bytes for the next step
  BIO* outBio_ = nullptr;  // owned by tls_; the server's output of the last step
  std::size_t sentBytes_ = 0;
  int handshakeDone_ = 0;
};
