#include "qelwyr/WyrSessionEapTls.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ServerFixture.h"
#include "mivera/AllocationAccount.h"
#include "mivera/OpenSslPtr.h"
#include "qelwyr/WyrSrv.h"
#include "support/ClientHelloForge.h"
#include "support/EapTestClient.h"
#include "support/EapTlsClient.h"
#include "support/TestPki.h"
#include "support/TlsPair.h"

namespace qel::test {
namespace {

constexpr const char* tlsUser = "tlsuser";

std::string startPacket(std::uint8_t id) { return bytes({1, id, 0, 6, 13, 0x20}); }
std::string emptyRequest(std::uint8_t id) { return bytes({1, id, 0, 6, 13, 0}); }
std::string success(std::uint8_t id) { return bytes({3, id, 0, 5, 13}); }
std::string failure(std::uint8_t id) { return bytes({4, id, 0, 5, 13}); }

// size bytes from the start of a ClientHello that is not whole yet: the headers of a record
// and of a ClientHello of the largest size allowed, then filler.
std::string partialHello(std::size_t size) {
  static_assert(WyrSessionEapTls::maxClientHello == 0x4000);
  const std::string headers = bytes({22, 3, 1, 0x40, 0, 1, 0, 0x40, 0});
  return headers + std::string(size - headers.size(), 'h');
}

// An unknown extension whose size is chosen: DER OCTET STRING with a two-byte length, so that
// the certificate grows by exactly as much as the size does.
std::string padding(std::size_t size) {
  return bytes({0x04, 0x82, static_cast<int>(size >> 8), static_cast<int>(size & 0xFF)}) + std::string(size, 'p');
}

class EapTls : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    root_ = CertBuilder().subject("/CN=EAP-TLS Test Root").key(Key::sharedRsa(1)).ca().build();
    serverCert_ = leaf(Key::sharedRsa());
  }

  // The server's certificate and key, as its PKI session hands them out.
  int listen(WyrSrv& server) override {
    const std::string der = serverCert_.der();
    return server.Listen("", 0, std::span(reinterpret_cast<const std::uint8_t*>(der.data()), der.size()),
                         serverCert_.key().get());
  }

  Cert leaf(const Key& key, std::size_t paddingSize = 0) const {
    CertBuilder builder;
    builder.subject("/CN=wyr server").issuedBy(root_).key(key);
    if (paddingSize != 0) builder.extensionDer("1.3.6.1.4.1.32473.1", padding(paddingSize));
    return builder.build();
  }

  EapTlsClient::Options trusting() const {
    EapTlsClient::Options options;
    options.trust = root_;
    return options;
  }

  // Answers the Start with a ClientHello; the TLS length of the server's first fragment.
  std::uint32_t firstFlightLength() {
    EapTestClient eap(port_);
    EapTlsClient client(eap, trusting());
    client.start(tlsUser, 1);
    const auto answer = client.send(2, client.step(""));
    const auto fragment = answer ? EapTestClient::parseTls(*answer) : std::nullopt;
    return fragment && fragment->messageLength ? *fragment->messageLength : 0;
  }

  Cert root_;
  Cert serverCert_;
};

TEST_F(EapTls, TheIdentityIsAnsweredWithStart) {
  start();
  for (const std::uint8_t id : {1, 0xFF}) {
    EapTestClient eap(port_);
    EXPECT_EQ(hex(eap.exchange(EapTestClient::identity(id, tlsUser))), hex(startPacket(static_cast<std::uint8_t>(id + 1))));
  }
  EXPECT_EQ(server_->SessionCount(), 2u);
  EXPECT_TRUE(waitForTrace("Create new EAP-TLS Session ", 2));
  EXPECT_TRUE(waitForTrace("  Send EAP TLS Ident Response", 2));
}

TEST_F(EapTls, HandshakeEndsWithSuccessAfterTheClientsLastAcknowledgement) {
  struct Case {
    const char* name;
    int clientMaxVersion;
    Key key;
    std::string version;
    int signatureType;
    std::uint8_t firstId;
  };
  const Case cases[] = {
      // The server stops at TLS 1.2 and signs with PKCS#1 v1.5 though the client prefers RSA-PSS.
      {"RSA, client up to TLS 1.3", 0, Key::sharedRsa(), "TLSv1.2", EVP_PKEY_RSA, 1},
      // Identifiers run past 255.
      {"RSA, TLS 1.0 client", TLS1_VERSION, Key::sharedRsa(), "TLSv1", EVP_PKEY_RSA, 0xFD},
      {"ECDSA, TLS 1.2 client", TLS1_2_VERSION, Key::sharedEc(), "TLSv1.2", EVP_PKEY_EC, 0x80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serverCert_ = leaf(c.key);
    start();
    EapTestClient eap(port_);
    auto options = trusting();
    options.maxVersion = c.clientMaxVersion;
    EapTlsClient client(eap, options);
    const std::size_t tracedVersions = occurrences(traceLog(), "  TLS Version: " + c.version + "\n");

    const auto last = client.run(client.start(tlsUser, c.firstId));
    ASSERT_TRUE(client.handshakeDone());
    // The answer to the client's empty Response after the server's last flight.
    EXPECT_EQ(hex(last), hex(success(static_cast<std::uint8_t>(client.lastId() + 1))));
    EXPECT_EQ(SSL_get_version(client.ssl()), c.version);
    int signatureType = 0;
    EXPECT_EQ(SSL_get_peer_signature_type_nid(client.ssl(), &signatureType), 1);
    EXPECT_EQ(signatureType, c.signatureType);
    EXPECT_EQ(SSL_CIPHER_get_kx_nid(SSL_get_current_cipher(client.ssl())), NID_kx_ecdhe);

    EXPECT_EQ(server_->SessionCount(), 0u);
    // Once per conversation, with the version the client got.
    EXPECT_EQ(occurrences(traceLog(), "  TLS Version: " + c.version + "\n"), tracedVersions + 1);
    EXPECT_EQ(occurrences(traceLog(), "  TLS Version: TLSv1.3"), 0u);
    EXPECT_TRUE(waitForTrace("    TLS:  SSL negotiation finished successfully"));
    EXPECT_EQ(occurrences(messageLog(), "EAP-TLS Alert"), 0u);
    EXPECT_TRUE(eap.idle());
  }
}

TEST_F(EapTls, AServerFlightOf2500BytesGoesOutInThreeFragments) {
  // The flight is the certificate plus a fixed rest: measure the rest once, then pad the
  // certificate so that the flight has 2500 bytes.
  constexpr std::size_t firstPadding = 1000;
  serverCert_ = leaf(Key::sharedRsa(), firstPadding);
  const std::size_t firstCertLength = serverCert_.der().size();
  start();
  const std::size_t rest = firstFlightLength() - firstCertLength;
  ASSERT_LT(rest + firstCertLength, 2500u);
  serverCert_ = leaf(Key::sharedRsa(), firstPadding + 2500 - rest - firstCertLength);
  ASSERT_EQ(serverCert_.der().size() + rest, 2500u);
  start();
  const std::size_t tracedSends = occurrences(traceLog(), "  EAP-TLS Send len=1190\n");

  EapTestClient eap(port_);
  EapTlsClient client(eap, trusting());
  ASSERT_EQ(hex(client.start(tlsUser, 1)), hex(startPacket(2)));
  const auto first = client.send(2, client.step(""));
  const auto second = client.exchange(EapTestClient::tls(2, 3, 0));
  // Output is left: the packet counts as acknowledgement and its TLS bytes are not read (the
  // handshake below would break on them).
  const auto third = client.exchange(EapTestClient::tls(2, 4, 0x80, "not read", 8));

  const std::string tlsLength = bytes({0x00, 0x00, 0x09, 0xC4});
  struct Expected {
    std::optional<std::string> packet;
    std::string header;
    std::size_t tlsBytes;
  };
  const Expected fragments[] = {
      {first, bytes({1, 3, 0x04, 0xB0, 13, 0xC0}) + tlsLength, 1190},
      {second, bytes({1, 4, 0x04, 0xB0, 13, 0xC0}) + tlsLength, 1190},
      {third, bytes({1, 5, 0x00, 0x82, 13, 0x80}) + tlsLength, 120},
  };
  std::string flight;
  for (const auto& f : fragments) {
    ASSERT_TRUE(f.packet);
    EXPECT_EQ(hex(f.packet->substr(0, 10)), hex(f.header));
    EXPECT_EQ(f.packet->size(), 10 + f.tlsBytes);
    flight += f.packet->substr(10);
  }
  EXPECT_EQ(occurrences(traceLog(), "  EAP-TLS Send len=1190\n"), tracedSends + 2);

  const auto last = client.run(client.send(5, client.step(flight)));
  ASSERT_TRUE(client.handshakeDone());
  EXPECT_EQ(hex(last), hex(success(static_cast<std::uint8_t>(client.lastId() + 1))));
}

TEST_F(EapTls, ClientFragmentsAreAcknowledgedWithTheirOwnIdentifier) {
  start();
  EapTestClient eap(port_);
  auto options = trusting();
  options.fragmentSize = 100;
  EapTlsClient client(eap, options);
  const auto last = client.run(client.start(tlsUser, 1));
  ASSERT_TRUE(client.handshakeDone());
  EXPECT_EQ(hex(last), hex(success(static_cast<std::uint8_t>(client.lastId() + 1))));
  // The ClientHello and the client's second flight are both longer than 100 bytes.
  ASSERT_GE(client.fragments().size(), 3u);
  for (const auto& fragment : client.fragments()) {
    const auto id = static_cast<std::uint8_t>(fragment.sent[1]);
    EXPECT_EQ(hex(fragment.answer), hex(emptyRequest(id)));
  }
  EXPECT_EQ(occurrences(traceLog(), "    EAP-TLS Send ACK"), client.fragments().size());
}

// A ClientHello that comes in two packets without the flag M: the first is answered with an
// empty Request (nothing to say yet), and the version is traced once, when it is known.
TEST_F(EapTls, AClientHelloInTwoPacketsGetsAnEmptyRequestFirst) {
  start();
  const auto record = [](const std::string& fragment) {
    return bytes({0x16, 3, 1, static_cast<int>(fragment.size() >> 8), static_cast<int>(fragment.size() & 0xFF)}) +
           fragment;
  };
  struct Case {
    const char* what;
    // The hello in the two packets' TLS bytes.
    std::function<std::pair<std::string, std::string>(const std::string& hello)> split;
  };
  const Case cases[] = {
      {"half a record", [](const std::string& hello) { return std::pair(hello.substr(0, 40), hello.substr(40)); }},
      {"the handshake message over two records",
       [&](const std::string& hello) {
         const std::string message = hello.substr(5);
         return std::pair(record(message.substr(0, 20)), record(message.substr(20)));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EapTestClient eap(port_);
    EapTlsClient client(eap, trusting());
    ASSERT_EQ(hex(client.start(tlsUser, 1)), hex(startPacket(2)));
    const auto [first, second] = c.split(client.step(""));
    const std::size_t versions = occurrences(traceLog(), "  TLS Version: ");
    const auto length = static_cast<std::uint32_t>(first.size() + second.size());
    EXPECT_EQ(hex(client.exchange(EapTestClient::tls(2, 2, 0x80, first, length))), hex(emptyRequest(3)));
    EXPECT_TRUE(waitForTrace("  TLS Send len=0\n"));
    EXPECT_EQ(occurrences(traceLog(), "  TLS Version: "), versions) << "no version is negotiated yet";
    // The rest without the flag L: the TLS bytes start at offset 6.
    const auto last = client.run(client.exchange(EapTestClient::tls(2, 3, 0, second)));
    ASSERT_TRUE(client.handshakeDone());
    EXPECT_EQ(hex(last), hex(success(static_cast<std::uint8_t>(client.lastId() + 1))));
    EXPECT_EQ(occurrences(traceLog(), "  TLS Version: TLSv1.2\n"), versions + 1) << traceLog();
  }
  EXPECT_EQ(occurrences(traceLog(), "TLSv1.3"), 0u);
}

TEST_F(EapTls, AlertsAndFatalErrorsEndTheConversationWithFailure) {
  const Cert otherRoot = CertBuilder().subject("/CN=Other Root").key(Key::sharedRsa(2)).ca().build();
  struct Case {
    const char* name;
    EapTlsClient::Options options;
    std::string logged;  // the alert, or the error of a connection that failed without one
  };
  auto options = [this](auto change) {
    auto o = trusting();
    change(o);
    return o;
  };
  const Case cases[] = {
      {"static-RSA key exchange only",
       options([](auto& o) {
         o.maxVersion = TLS1_2_VERSION;
         o.cipherList = "AES128-SHA:AES256-GCM-SHA384";
       }),
       "EAP-TLS Alert fatal handshake failure"},
      {"the client does not trust the server", options([&](auto& o) { o.trust = otherRoot; }),
       "EAP-TLS Alert fatal unknown CA"},
      // Only the first alert of a conversation is logged.
      {"a warning and a fatal alert in one packet", options([](auto& o) {
         o.rewrite = [](int step, const std::string& output) {
           return step == 2 ? bytes({0x15, 3, 3, 0, 2, 1, 90, 0x15, 3, 3, 0, 2, 2, 40}) : output;
         };
       }),
       "EAP-TLS Alert warning user canceled"},
      // OpenSSL gives up on an HTTP request without sending an alert.
      {"no TLS at all", options([](auto& o) {
         o.rewrite = [](int step, const std::string& output) {
           return step == 1 ? std::string("GET / HTTP/1.0\r\n\r\n") : output;
         };
       }),
       "EAP-TLS Error http request"},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t logBefore = messageLog().size();
    EapTestClient eap(port_);
    EapTlsClient client(eap, c.options);
    const auto last = client.run(client.start(tlsUser, 1));
    EXPECT_FALSE(client.handshakeDone());
    EXPECT_EQ(hex(last), hex(failure(static_cast<std::uint8_t>(client.lastId() + 1))));
    EXPECT_EQ(server_->SessionCount(), 0u);
    const std::string logged = messageLog().substr(logBefore);
    EXPECT_EQ(occurrences(logged, "EAP-TLS "), 1u) << logged;
    EXPECT_EQ(occurrences(logged, c.logged + "\n"), 1u) << logged;
  }
}

// The types of the handshake messages in the server's first flight, as the client got it.
std::vector<int> firstFlightMessages(const EapTlsClient& client) {
  std::string flight;
  for (const std::string& packet : client.received()) {
    const auto fragment = EapTestClient::parseTls(packet);
    if (!fragment || fragment->code != 1 || fragment->data.empty()) continue;
    flight += fragment->data;
    if ((fragment->flags & 0x40) == 0) break;
  }
  return handshakeTypes(flight);
}

// The server asks no client for its certificate: a client that has one is served as one
// without, and a Certificate sent unasked (hundreds of tiny certificates chained by name,
// which a server that verified them would parse one by one and chain) ends the handshake at
// its header.
TEST_F(EapTls, ClientsWithOrWithoutACertificateAreServedAndAnUnaskedOneIsRefused) {
  const Cert issued = CertBuilder().subject("/CN=client").issuedBy(root_).key(Key::sharedEc(1)).build();
  const Cert selfSigned = CertBuilder().subject("/CN=self-signed client").key(Key::sharedRsa(2)).build();
  const HostileCertificate hostile = hostileCertificate();
  ASSERT_GT(hostile.certificates, 400u);
  struct Case {
    const char* name;
    int maxVersion;
    Cert identity;
    bool sendsHostileCertificate;
    std::string logged;  // the alert; none for a conversation served
  };
  const Case cases[] = {
      {"TLS 1.2 with a certificate", TLS1_2_VERSION, issued, false, ""},
      {"TLS 1.0 with a self-signed certificate", TLS1_VERSION, selfSigned, false, ""},
      {"TLS 1.2 without one", TLS1_2_VERSION, {}, false, ""},
      {"TLS 1.0 without one", TLS1_VERSION, {}, false, ""},
      {"a hostile Certificate before the key exchange", TLS1_2_VERSION, {}, true,
       "EAP-TLS Alert fatal unexpected_message"},
  };
  start();
  const std::vector<int> flightWithoutRequest = {2, 11, 12, 14};  // ServerHello ... ServerHelloDone
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t logBefore = messageLog().size();
    EapTestClient eap(port_);
    auto options = trusting();
    options.maxVersion = c.maxVersion;
    options.identity = c.identity;
    if (c.sendsHostileCertificate) {
      options.rewrite = [&](int step, const std::string& output) {
        return step == 2 ? hostile.records + output : output;
      };
    }
    EapTlsClient client(eap, options);
    const auto last = client.run(client.start(tlsUser, 1));
    EXPECT_EQ(firstFlightMessages(client), flightWithoutRequest);
    settle();
    const std::string logged = messageLog().substr(logBefore);
    if (c.logged.empty()) {
      EXPECT_TRUE(client.handshakeDone());
      EXPECT_EQ(hex(last), hex(success(static_cast<std::uint8_t>(client.lastId() + 1))));
      EXPECT_EQ(logged, "");
    } else {
      EXPECT_FALSE(client.handshakeDone());
      EXPECT_EQ(hex(last), hex(failure(static_cast<std::uint8_t>(client.lastId() + 1))));
      EXPECT_EQ(occurrences(logged, "EAP-TLS "), 1u) << logged;
      EXPECT_EQ(occurrences(logged, c.logged + "\n"), 1u) << logged;
    }
    EXPECT_EQ(server_->SessionCount(), 0u);
  }
}

// An SSLv2-format ClientHello for TLS 1.0, as old clients sent it: count cipher specs of three
// bytes (TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA, over and over) and a 16-byte challenge.
std::string sslv2Hello(std::size_t count) {
  const auto be16 = [](std::size_t v) { return bytes({static_cast<int>(v >> 8 & 0xFF), static_cast<int>(v & 0xFF)}); };
  std::string body = bytes({1, 3, 1}) + be16(3 * count) + be16(0) + be16(16);
  for (std::size_t i = 0; i < count; ++i) body += bytes({0, 0xC0, 0x13});
  body += std::string(16, 'c');
  return be16(0x8000 | body.size()) + body;
}

// The server's first flight begins with its ServerHello: the callback let the ClientHello through.
bool isServerHello(const std::optional<std::string>& answer) {
  const auto fragment = answer ? EapTestClient::parseTls(*answer) : std::nullopt;
  return fragment && fragment->code == 1 && fragment->data.size() > 5 && fragment->data[0] == 0x16 &&
         fragment->data[5] == 2;
}

// ClientHellos that no genuine client sends are refused before OpenSSL parses their lists
// (it would keep an object per entry): a Failure and one line, whatever TLS alert OpenSSL
// makes of it. One that announces too many bytes is refused on its first packet, before the
// rest is held. Real clients' ClientHellos, and lists and sizes at the bounds, are served.
TEST_F(EapTls, HostileClientHellosAreRefusedAndGenuineOnesServed) {
  using Forge = std::function<std::string(const ClientHello&)>;
  const auto flood = [](HelloFlood kind, std::size_t count) -> Forge {
    return [=](const ClientHello& hello) { return flooded(hello, kind, count).records(); };
  };
  const auto padded = [](std::size_t bodyLength) -> Forge {
    return [=](const ClientHello& hello) { return paddedTo(hello, 4 + bodyLength).records(); };
  };
  // The list of signature algorithms for certificates, or the OCSP request extensions, of
  // the given size in bytes.
  const auto certificateAlgorithms = [](std::size_t count) -> Forge {
    return [=](ClientHello hello) {
      std::string data = bytes({static_cast<int>(2 * count >> 8), static_cast<int>(2 * count & 0xFF)});
      for (std::size_t i = 0; i < count; ++i) data += bytes({4, 1});
      hello.set({50, data});
      return hello.records();
    };
  };
  const auto requestExtensions = [](std::size_t size) -> Forge {
    return [=](ClientHello hello) {
      hello.set({extStatusRequest, bytes({1, 0, 0, static_cast<int>(size >> 8), static_cast<int>(size & 0xFF)}) +
                                       std::string(size, '\x30')});
      return hello.records();
    };
  };
  const auto v2 = [](std::size_t count) -> Forge { return [=](const ClientHello&) { return sslv2Hello(count); }; };
  constexpr std::size_t maxHello = WyrSessionEapTls::maxClientHello;
  constexpr std::size_t maxSuites = WyrSessionEapTls::maxCipherSuites;
  constexpr std::size_t maxAlgorithms = WyrSessionEapTls::maxSignatureAlgorithms;
  static_assert(WyrSessionEapTls::maxStatusRequestList == 256);
  // The server's suites need the client's supported_groups (ECDHE) or DH parameters that it
  // does not have: a hello without extensions gets through to the choice of a suite and fails
  // there.
  const std::string noSharedSuite = "EAP-TLS Alert fatal handshake failure";
  const std::string refused = "EAP-TLS ClientHello refused: ";
  struct Case {
    const char* name;
    HelloClient client;
    Forge forge;  // none: the client's own ClientHello, and a served one runs to its end
    // The one line logged (its end); none when the server answers with its ServerHello.
    std::string line;
    bool onItsHeader = false;  // refused on the first packet of the ClientHello
  };
  const Case cases[] = {
      {"OpenSSL's TLS 1.2 client", HelloClient::openSsl, {}, ""},
      {"a browser", HelloClient::browser, {}, ""},
      {"OpenSSL's TLS 1.0 client", HelloClient::tls10, {}, ""},
      {"a TLS 1.0 client without extensions", HelloClient::tls10Bare, {}, noSharedSuite},
      {"an SSLv2-format hello with as many cipher specs as allowed", HelloClient::openSsl, v2(maxSuites),
       noSharedSuite},
      {"as many cipher suites as allowed", HelloClient::openSsl, flood(HelloFlood::cipherSuites, maxSuites), ""},
      {"as many signature algorithms as allowed", HelloClient::openSsl,
       flood(HelloFlood::signatureAlgorithms, maxAlgorithms), ""},
      {"nine responders by key", HelloClient::openSsl, flood(HelloFlood::responderIdsByKey, 9), ""},
      {"as long as allowed", HelloClient::browser, padded(maxHello), ""},
      {"64 KiB of responders by name",
       HelloClient::openSsl,
       [](const ClientHello& hello) {
         return flooded(hello, HelloFlood::responderIdsByName, maxFloodCount(hello, HelloFlood::responderIdsByName))
             .records();
       },
       refused + "65", true},
      {"a byte too long", HelloClient::openSsl, padded(maxHello + 1), refused + "16385 bytes (at most 16384)", true},
      {"responders by name", HelloClient::openSsl, flood(HelloFlood::responderIdsByName, 43),
       refused + "258 bytes of OCSP responder IDs (at most 256)"},
      {"responders by key", HelloClient::openSsl, flood(HelloFlood::responderIdsByKey, 10),
       refused + "260 bytes of OCSP responder IDs (at most 256)"},
      {"request extensions", HelloClient::openSsl, requestExtensions(257),
       refused + "257 bytes of OCSP request extensions (at most 256)"},
      {"cipher suites", HelloClient::openSsl, flood(HelloFlood::cipherSuites, maxSuites + 1),
       refused + "513 cipher suites (at most 512)"},
      {"signature algorithms", HelloClient::tls10, flood(HelloFlood::signatureAlgorithms, maxAlgorithms + 1),
       refused + "129 signature algorithms (at most 128)"},
      {"signature algorithms for certificates", HelloClient::openSsl, certificateAlgorithms(maxAlgorithms + 1),
       refused + "129 signature algorithms for certificates (at most 128)"},
      {"an SSLv2-format hello with too many cipher specs", HelloClient::openSsl, v2(maxSuites + 1),
       refused + "513 cipher suites (at most 512)"},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++now_;  // a second of its own: the limiter writes ten failures a second
    const std::size_t logBefore = messageLog().size();
    EapTestClient eap(port_);
    auto options = trusting();
    options.helloClient = c.client;
    if (c.forge) {
      options.rewrite = [&](int step, const std::string& output) {
        return step == 1 ? c.forge(ClientHello::parse(output)) : output;
      };
    }
    EapTlsClient client(eap, options);
    const std::size_t sessions = server_->SessionCount();
    ASSERT_EQ(hex(client.start(tlsUser, 1)), hex(startPacket(2)));
    const auto answer = client.send(2, client.step(""));
    const std::string logged = [&] {
      settle();
      return messageLog().substr(logBefore);
    }();
    if (!c.line.empty()) {
      EXPECT_EQ(hex(answer), hex(failure(static_cast<std::uint8_t>(client.lastId() + 1))));
      EXPECT_EQ(occurrences(logged, "\n"), 1u) << logged;
      EXPECT_NE(logged.find(c.line), std::string::npos) << logged;
      if (c.onItsHeader) {
        EXPECT_EQ(client.lastId(), 2) << "the Failure answers the first fragment";
      }
      EXPECT_EQ(server_->SessionCount(), sessions);
      continue;
    }
    EXPECT_TRUE(isServerHello(answer)) << hex(answer) << logged;
    EXPECT_EQ(logged, "");
    if (!c.forge) {
      // The forged ones cannot go on: the client's transcript holds its own ClientHello.
      const auto last = client.run(answer);
      EXPECT_TRUE(client.handshakeDone());
      EXPECT_EQ(hex(last), hex(success(static_cast<std::uint8_t>(client.lastId() + 1))));
    }
  }
}

// A session with a ticket and an identifier from a TLS 1.2 server of OpenSSL's defaults
// (which issues both) with the same certificate.
qel::mivera::OpenSslPtr<SSL_SESSION> sessionOfAnotherServer(const Cert& cert) {
  const qel::mivera::SslCtxPtr serverCtx(SSL_CTX_new(TLS_server_method()));
  const qel::mivera::SslCtxPtr clientCtx(SSL_CTX_new(TLS_client_method()));
  if (!serverCtx || !clientCtx || !useIdentity(serverCtx.get(), cert)) return nullptr;
  SSL_CTX_set_max_proto_version(clientCtx.get(), TLS1_2_VERSION);
  const qel::mivera::SslPtr server(SSL_new(serverCtx.get()));
  const qel::mivera::SslPtr client(SSL_new(clientCtx.get()));
  SSL_set_bio(server.get(), BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
  SSL_set_bio(client.get(), BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
  SSL_set_accept_state(server.get());
  SSL_set_connect_state(client.get());
  const auto pass = [](SSL* from, SSL* to) {
    char buf[4096];
    for (int n; (n = BIO_read(SSL_get_wbio(from), buf, sizeof buf)) > 0;) BIO_write(SSL_get_rbio(to), buf, n);
  };
  for (int round = 0; round < 10 && !SSL_is_init_finished(client.get()); ++round) {
    SSL_do_handshake(client.get());
    pass(client.get(), server.get());
    SSL_do_handshake(server.get());
    pass(server.get(), client.get());
  }
  SSL_do_handshake(client.get());
  SSL_set_shutdown(client.get(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  return qel::mivera::OpenSslPtr<SSL_SESSION>(SSL_get1_session(client.get()));
}

// The server keeps no sessions to resume: no tickets and no session cache, so a client that
// offers an earlier session gets a full handshake, which proves the server's certificate
// again (a server that took up the offer failed it for want of a session id context).
TEST_F(EapTls, AClientThatOffersAnEarlierSessionGetsAFullHandshake) {
  start();
  auto options = trusting();
  options.maxVersion = TLS1_2_VERSION;
  {
    EapTestClient eap(port_);
    EapTlsClient client(eap, options);
    client.run(client.start(tlsUser, 1));
    ASSERT_TRUE(client.handshakeDone());
    // EAP-TLS ends without close_notify; a session would stay resumable all the same.
    SSL_set_shutdown(client.ssl(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    const qel::mivera::OpenSslPtr<SSL_SESSION> earlier(SSL_get1_session(client.ssl()));
    ASSERT_TRUE(earlier);
    EXPECT_EQ(SSL_SESSION_has_ticket(earlier.get()), 0) << "the server issues no tickets";
    unsigned idLength = 0;
    SSL_SESSION_get_id(earlier.get(), &idLength);
    EXPECT_EQ(idLength, 0u) << "the server caches no sessions";
  }
  const auto offered = sessionOfAnotherServer(serverCert_);
  ASSERT_TRUE(offered);
  ASSERT_EQ(SSL_SESSION_has_ticket(offered.get()), 1);
  ASSERT_EQ(SSL_SESSION_is_resumable(offered.get()), 1);
  EapTestClient eap(port_);
  EapTlsClient client(eap, options);
  ASSERT_EQ(SSL_set_session(client.ssl(), offered.get()), 1);
  const auto last = client.run(client.start(tlsUser, 1));
  ASSERT_TRUE(client.handshakeDone());
  EXPECT_EQ(hex(last), hex(success(static_cast<std::uint8_t>(client.lastId() + 1))));
  EXPECT_EQ(SSL_session_reused(client.ssl()), 0);
}

// Acknowledges the fragments of the server's first flight from its first packet on; the flight.
std::string drainFirstFlight(EapTlsClient& client, std::optional<std::string> packet) {
  std::string flight;
  for (auto fragment = packet ? EapTestClient::parseTls(*packet) : std::nullopt; fragment;) {
    flight += fragment->data;
    if ((fragment->flags & 0x40) == 0) break;
    packet = client.exchange(EapTestClient::tls(2, fragment->id, 0));
    fragment = packet ? EapTestClient::parseTls(*packet) : std::nullopt;
  }
  return flight;
}

// The server charges each session what it holds: the client's bytes while its ClientHello is
// not whole (no TLS connection yet), then what OpenSSL holds for the connection, the output
// it has not sent yet included, as it grows and shrinks with the handshake.
TEST_F(EapTls, ASessionIsChargedWhatItsConnectionHolds) {
  start();
  const auto charge = [this] { return server_->SessionBufferedBytes(); };
  std::size_t answered = 0;
  {
    // A forged client: its ClientHello in two fragments, then most of a record of 16 384
    // bytes, which the connection keeps until it is whole.
    EapTestClient eap(port_);
    EapTlsClient client(eap, trusting());
    ASSERT_EQ(hex(client.start(tlsUser, 1)), hex(startPacket(2)));
    EXPECT_EQ(charge(), 0u) << "no TLS state after the Identity";
    const std::string hello = client.step("");
    EXPECT_EQ(hex(client.exchange(EapTestClient::tls(2, 2, 0x40, hello.substr(0, 40)))), hex(emptyRequest(2)));
    EXPECT_EQ(charge(), 40u) << "the client's bytes alone";
    const std::string flight = drainFirstFlight(client, client.exchange(EapTestClient::tls(2, 3, 0, hello.substr(40))));
    ASSERT_FALSE(flight.empty());
    answered = charge();
    EXPECT_GT(answered, flight.size()) << "the connection, with the flight still in its output";

    const std::string partial = bytes({22, 3, 3, 0x40, 0}) + std::string(16000, '\0');
    const auto answer = client.send(static_cast<std::uint8_t>(client.lastId() + 1), partial);
    const auto fragment = answer ? EapTestClient::parseTls(*answer) : std::nullopt;
    ASSERT_TRUE(fragment && fragment->code == 1 && fragment->data.empty()) << hex(answer);
    // What the connection keeps beside the record, and gave up of the flight, depends on
    // OpenSSL's version.
    EXPECT_GT(charge(), answered + partial.size() / 2) << "most of what it read";
  }
  now_ += WyrSrv::sessionLifetime + 1;
  server_->ExpireSessions();
  ASSERT_EQ(server_->SessionCount(), 0u);
  EXPECT_EQ(charge(), 0u);

  // A genuine client up to the server's last flight: the connection gave up what only the
  // handshake needed.
  EapTestClient eap(port_);
  EapTlsClient client(eap, trusting());
  ASSERT_EQ(hex(client.start(tlsUser, 1)), hex(startPacket(2)));
  const std::string flight = drainFirstFlight(client, client.send(2, client.step("")));
  const auto last = client.send(static_cast<std::uint8_t>(client.lastId() + 1), client.step(flight));
  const auto fragment = last ? EapTestClient::parseTls(*last) : std::nullopt;
  ASSERT_TRUE(fragment && fragment->messageLength) << hex(last);
  EXPECT_GE(charge(), *fragment->messageLength);
  EXPECT_LT(charge(), answered);
  const auto result = client.run(last);
  EXPECT_EQ(hex(result), hex(success(static_cast<std::uint8_t>(client.lastId() + 1))));
  EXPECT_EQ(charge(), 0u);
}

// Every OpenSSL call on a connection runs in its session's account, so that what OpenSSL
// grows by a fresh block (its memory BIOs, the record buffers) is charged to the session too.
// The test hands the datagrams to the server itself, inside an account of its own: whatever
// the server allocated for a conversation outside the session's account would be left in it
// after the datagram.
TEST_F(EapTls, EveryBlockAConnectionHoldsIsChargedToItsSession) {
  start();
  mivera::AllocationAccount elsewhere;
  bool measuring = false;
  std::size_t leftElsewhere = 0;
  const EapTestClient::Delivery handle = [&](int fromPort, const std::string& packet) {
    std::optional<mivera::AllocationAccount::Scope> charged;
    if (measuring) charged.emplace(elsewhere);
    server_->HandleDatagram(reinterpret_cast<const std::uint8_t*>(packet.data()), static_cast<unsigned>(packet.size()),
                            QelIpAddr(0x7F000001u), fromPort);
    leftElsewhere = std::max(leftElsewhere, elsewhere.bytes());
  };
  const HostileCertificate hostile = hostileCertificate();
  struct Case {
    const char* name;
    EapTlsClient::Options options;
    bool served;
  };
  const auto options = [this](auto change) {
    auto o = trusting();
    change(o);
    return o;
  };
  const Case cases[] = {
      // What the server makes once for the process and the thread (the sessions' data index,
      // the thread's error queue) comes in a first conversation, outside the test's account.
      {"a first conversation, not measured", trusting(), true},
      {"TLS 1.2", trusting(), true},
      {"TLS 1.2 in fragments of 100 bytes", options([](auto& o) { o.fragmentSize = 100; }), true},
      {"TLS 1.0", options([](auto& o) { o.maxVersion = TLS1_VERSION; }), true},
      {"a hostile Certificate", options([&](auto& o) {
         o.rewrite = [&](int step, const std::string& output) { return step == 2 ? hostile.records + output : output; };
       }),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EapTestClient eap(port_, handle);
    EapTlsClient client(eap, c.options);
    const auto last = client.run(client.start(tlsUser, 1));
    EXPECT_EQ(client.handshakeDone(), c.served);
    ASSERT_TRUE(last);
    EXPECT_EQ(static_cast<int>(last->front()), c.served ? 3 : 4);
    EXPECT_EQ(server_->SessionCount(), 0u);
    EXPECT_EQ(leftElsewhere, 0u);
    measuring = true;
  }
}

// A step whose connection would take more than the whole byte limit fails the conversation
// when OpenSSL's allocations are refused, and leaves nothing held.
TEST_F(EapTls, AStepBeyondTheByteLimitEndsTheConversation) {
  WyrSrv::Limits limits;
  limits.maxBufferedBytes = 24 * 1024;
  start(defaultUsers, [&](WyrSrv& server) { server.SetLimits(limits); });
  EapTestClient eap(port_);
  EapTlsClient client(eap, trusting());
  const auto last = client.run(client.start(tlsUser, 1));
  EXPECT_FALSE(client.handshakeDone());
  EXPECT_EQ(hex(last), hex(failure(static_cast<std::uint8_t>(client.lastId() + 1))));
  EXPECT_EQ(server_->SessionCount(), 0u);
  EXPECT_EQ(server_->SessionBufferedBytes(), 0u);
}

// Under the byte limit the sessions that hold bytes make room, idle longest first; sessions
// that hold next to nothing (an EAP-MD5 session, a ClientHello begun) stay, idle as they are.
TEST_F(EapTls, TheSessionsThatHoldBytesMakeRoomForBufferedBytes) {
  const std::string chunk = partialHello(4096);
  const std::size_t perSession = 2 * chunk.size();
  const std::string helloStart(40, '\x16');
  WyrSrv::Limits limits;
  limits.maxBufferedBytes = 2 * perSession + chunk.size() + helloStart.size();
  start(defaultUsers, [&](WyrSrv& server) { server.SetLimits(limits); });
  // The two that hold next to nothing come first, and are idle longest.
  EapTestClient md5(port_);
  ASSERT_TRUE(md5.exchange(EapTestClient::identity(1, "abc")));
  EapTestClient begun(port_);
  EapTlsClient begunClient(begun, trusting());
  ASSERT_EQ(hex(begunClient.start(tlsUser, 1)), hex(startPacket(2)));
  const std::string hello = begunClient.step("");
  EXPECT_EQ(hex(begunClient.exchange(EapTestClient::tls(2, 2, 0x40, hello.substr(0, helloStart.size())))),
            hex(emptyRequest(2)));

  std::vector<std::unique_ptr<EapTestClient>> clients;
  const auto fragment = [&](int i, int id) {
    return hex(clients[i]->exchange(EapTestClient::tls(2, static_cast<std::uint8_t>(id), 0x40, chunk)));
  };
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<EapTestClient>(port_));
    ASSERT_EQ(hex(clients[i]->exchange(EapTestClient::identity(1, tlsUser))), hex(startPacket(2)));
  }
  for (int i = 0; i < 2; ++i) {
    for (int id = 2; id < 4; ++id) EXPECT_EQ(fragment(i, id), hex(emptyRequest(static_cast<std::uint8_t>(id))));
  }
  EXPECT_EQ(server_->SessionBufferedBytes(), 2 * perSession + helloStart.size());
  // The third session's second fragment passes the limit: the first that holds bytes goes.
  EXPECT_EQ(fragment(2, 2), hex(emptyRequest(2)));
  EXPECT_EQ(fragment(2, 3), hex(emptyRequest(3)));
  EXPECT_EQ(server_->SessionCount(), 4u);
  EXPECT_LE(server_->SessionBufferedBytes(), limits.maxBufferedBytes);
  EXPECT_EQ(fragment(1, 4), hex(emptyRequest(4)));
  EXPECT_EQ(fragment(0, 4), hex(bytes({4, 4, 0, 5, 3}))) << "no session left: the sessionless Failure";
  EXPECT_NE(messageLog().find("Session limit reached (5 sessions, "), std::string::npos) << messageLog();

  // The two idle ones go on where they stopped.
  const auto answer = md5.exchange(EapTestClient::md5Challenge(2, std::string(16, 'c')));
  ASSERT_TRUE(answer);
  EXPECT_EQ(hex(answer->substr(0, 2)), hex(bytes({2, 2}))) << "the MD5 answer";
  EXPECT_EQ(hex(begunClient.exchange(EapTestClient::tls(2, 3, 0x40, hello.substr(helloStart.size())))),
            hex(emptyRequest(3)));
}

TEST_F(EapTls, PacketsTooShortForTheirHeaderEndTheConversation) {
  start();
  const std::string cases[] = {
      EapTestClient::result(2, 7),                                  // the bare EAP header
      EapTestClient::packet(2, 7, 13),                              // no flags
      EapTestClient::packet(2, 7, 13, bytes({0x80, 0, 0, 0})),      // L without the whole length
      EapTestClient::result(3, 7),                                  // a client's Success
  };
  for (const auto& packet : cases) {
    SCOPED_TRACE(hex(packet));
    EapTestClient eap(port_);
    ASSERT_EQ(hex(eap.exchange(EapTestClient::identity(6, tlsUser))), hex(startPacket(7)));
    const std::size_t errors = occurrences(traceLog(), "  EAP-TLS Protocol error\n");
    EXPECT_EQ(hex(eap.exchange(packet)), hex(failure(8)));
    EXPECT_EQ(occurrences(traceLog(), "  EAP-TLS Protocol error\n"), errors + 1);
    EXPECT_EQ(server_->SessionCount(), 0u);
  }
}

TEST_F(EapTls, ClientInputBeyondItsLimitEndsTheConversation) {
  start();
  EapTestClient eap(port_);
  ASSERT_EQ(hex(eap.exchange(EapTestClient::identity(1, tlsUser))), hex(startPacket(2)));
  const std::string chunk = partialHello(4096);
  static_assert(WyrSessionEapTls::maxClientInput % 4096 == 0);
  // Fragments that fill the limit exactly are acknowledged; one byte more ends it.
  for (std::size_t i = 0; i < WyrSessionEapTls::maxClientInput / chunk.size(); ++i) {
    const auto id = static_cast<std::uint8_t>(i);
    ASSERT_EQ(hex(eap.exchange(EapTestClient::tls(2, id, 0x40, chunk))), hex(emptyRequest(id))) << i;
  }
  EXPECT_EQ(hex(eap.exchange(EapTestClient::tls(2, 100, 0x40, "x"))), hex(failure(101)));
  EXPECT_TRUE(waitForTrace("  EAP-TLS Protocol error"));
  EXPECT_EQ(server_->SessionCount(), 0u);
}

TEST_F(EapTls, RandomAndMutatedPacketsNeverUpsetTheServer) {
  start();
  std::mt19937 random(0x5EED);
  const auto below = [&random](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  EapTestClient eap(port_);
  std::string hello;
  {
    EapTlsClient client(eap, {});
    hello = client.step("");
  }
  for (int round = 0; round < 150; ++round) {
    const auto id = static_cast<std::uint8_t>(round);
    // Each round starts a new conversation; the answers to the last round's packets come
    // first, at most one each.
    ASSERT_TRUE(eap.send(EapTestClient::identity(id, tlsUser)));
    const std::string expected = startPacket(static_cast<std::uint8_t>(id + 1));
    std::optional<std::string> answer;
    for (int i = 0; i < 4; ++i) {
      answer = eap.receive();
      if (!answer || *answer == expected) break;
    }
    ASSERT_EQ(hex(answer), hex(expected)) << round;

    for (std::size_t n = 1 + below(3); n > 0; --n) {
      std::string packet;
      if (below(2) == 0) {
        std::string data(below(300), '\0');
        for (auto& b : data) b = static_cast<char>(below(256));
        const auto code = static_cast<std::uint8_t>(below(6));
        packet = below(10) == 0 ? EapTestClient::packet(code, id) : EapTestClient::packet(code, id, 13, data);
      } else {
        std::string mutated = hello.substr(0, hello.size() - below(hello.size() / 4));
        for (std::size_t flips = 1 + below(4); flips > 0; --flips) mutated[below(mutated.size())] ^= 1 << below(8);
        packet = EapTestClient::tls(2, id, below(2) == 0 ? 0x80 : 0xC0, mutated, static_cast<std::uint32_t>(below(70000)));
      }
      ASSERT_TRUE(eap.send(packet));
    }
  }
  // The server still runs conversations to their end.
  EapTestClient fresh(port_);
  EapTlsClient client(fresh, trusting());
  const auto last = client.run(client.start(tlsUser, 1));
  EXPECT_EQ(hex(last), hex(success(static_cast<std::uint8_t>(client.lastId() + 1))));
}

}  // namespace
}  // namespace qel::test
