// The client side of an EAP-TLS conversation for tests: a TLS client on OpenSSL memory BIOs
// whose records travel in EAP-TLS Responses through an EapTestClient, as the server's
// clients send them.
//
//   EapTestClient eap(serverPort);
//   EapTlsClient client(eap, {.trust = root});
//   auto last = client.run(client.start("tlsuser", 1));  // the Success, or the Failure
//
// The client's output goes out in fragments of at most fragmentSize bytes (flags C0, the
// last 80, each with the whole length), each further one after the server's
// acknowledgement and with the next identifier; no output gives an empty Response. The
// server's fragments are acknowledged with their own identifier and reassembled.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mivera/OpenSslPtr.h"
#include "support/ClientHelloForge.h"
#include "support/EapTestClient.h"
#include "support/TestPki.h"

namespace qel::test {

class EapTlsClient {
 public:
  struct Options {
    int maxVersion = 0;  // TLS1_VERSION, TLS1_2_VERSION, ...; 0: OpenSSL's highest
    Cert trust;          // when set, the server's certificate must chain to it
    Cert identity;       // when set, the client's own certificate and key
    std::string cipherList;  // OpenSSL's default when empty
    std::size_t fragmentSize = 1190;
    // When set, the client is configured as that kind of client (its ClientHello and the
    // rest of its handshake), after the settings above.
    std::optional<HelloClient> helloClient;
    // Replaces the client's output of a handshake step (1: the ClientHello) before it goes out.
    std::function<std::string(int step, const std::string& output)> rewrite;
  };
  // A client fragment that announced more and the server's answer to it.
  struct Fragment {
    std::string sent;
    std::optional<std::string> answer;
  };

  EapTlsClient(const EapTestClient& eap, Options options);
  ~EapTlsClient();
  EapTlsClient(const EapTlsClient&) = delete;
  EapTlsClient& operator=(const EapTlsClient&) = delete;

  // Sends the Identity; the server's answer.
  std::optional<std::string> start(const std::string& user, std::uint8_t id);
  // Plays the conversation on from the server's packet until the server sends something
  // other than an EAP-TLS Request (its Success or Failure; returned) or nothing.
  std::optional<std::string> run(std::optional<std::string> packet);

  // One handshake step on the server's TLS bytes; the client's output.
  std::string step(const std::string& fromServer);
  // Sends the TLS bytes as Responses (see above) starting with the identifier; the server's
  // answer to the last one, or whatever answer was no acknowledgement.
  std::optional<std::string> send(std::uint8_t id, const std::string& tls);
  // Sends one packet and records the answer.
  std::optional<std::string> exchange(const std::string& packet);

  bool handshakeDone() const { return handshakeDone_; }
  SSL* ssl() const { return ssl_.get(); }
  // Every datagram the server sent, in order.
  const std::vector<std::string>& received() const { return received_; }
  const std::vector<Fragment>& fragments() const { return fragments_; }
  // The identifier of the last packet sent.
  std::uint8_t lastId() const { return lastId_; }

 private:
  const EapTestClient& eap_;
  Options options_;
  qel::mivera::SslCtxPtr ctx_;
  qel::mivera::SslPtr ssl_;
  bool handshakeDone_ = false;
  int steps_ = 0;
  std::uint8_t lastId_ = 0;
  std::vector<std::string> received_;
  std::vector<Fragment> fragments_;
};

}  // namespace qel::test
