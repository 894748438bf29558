// The client's packets and transcript against a scripted server on a loopback UDP socket.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "mivera/OpenSslPtr.h"
#include "qelwyr/wyrtest/WyrTestClient.h"
#include "support/EapTestClient.h"
#include "support/LoopbackSocket.h"
#include "support/TestPki.h"
#include "support/TlsPair.h"
#include "x509/TlsHelper.h"

namespace {

using qel::test::EapTestClient;
using qel::test::LoopbackSocket;
using qel::test::SslCtxPtr;
using TlsVersion = WyrTestClient::TlsVersion;

// "01 02 0d" -> the bytes.
std::string bytes(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 3) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

std::string be16(std::size_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }

void patch16(std::string& packet, std::size_t pos, std::size_t v) {
  packet[pos] = static_cast<char>(v >> 8);
  packet[pos + 1] = static_cast<char>(v & 0xff);
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

const std::string refusedIdentity = bytes("04 01 00 05 03");  // the server's sessionless Failure
const std::string identityOfAbc = bytes("01 01 00 08 01 61 62 63");
const std::string tlsStart = bytes("01 02 00 06 0d 20");

// Runs one client on a thread of its own against the test's socket, which stands in for
// the server, and collects what the client prints.
class WyrTestClientTest : public testing::Test {
 protected:
  void SetUp() override {
    TlsHelperInit();
    ASSERT_TRUE(server_.bound());
  }

  void TearDown() override {
    transcript(true);
    TlsHelperCleanup();
  }

  // The client's fixed server port stands for the test socket's port.
  void start(const std::function<void(WyrTestClient&)>& run, WyrTestClient::Settings settings = {}) {
    if (settings.port == WyrTestClient::serverPort) settings.port = server_.port();
    settings.out = open_memstream(&output_, &outputSize_);
    ASSERT_NE(settings.out, nullptr);
    out_ = settings.out;
    clientPort_ = 0;
    finished_ = std::async(std::launch::async, [run, settings] {
      WyrTestClient client("127.0.0.1", settings);
      run(client);
    });
  }
  void startMd5(const std::string& password = "secret") {
    start([password](WyrTestClient& c) { c.RunMd5Test("abc", password); });
  }
  void startTls(TlsVersion version = TlsVersion::tls12, WyrTestClient::Settings settings = {}) {
    start([version](WyrTestClient& c) { EXPECT_TRUE(c.RunTlsTest("abc", version)); }, std::move(settings));
  }

  bool ended() const { return !finished_.valid() || finished_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

  // The client's next datagram; nothing when it ended its run without sending one.
  std::optional<std::string> receive() {
    for (int waited = 0; waited < 10000; waited += 10) {
      if (auto packet = server_.receive(10, &clientPort_)) return packet;
      if (ended()) return server_.receive(0, &clientPort_);
    }
    return std::nullopt;
  }
  void answer(const std::string& packet) { ASSERT_TRUE(server_.sendTo(clientPort_, packet)); }

  // Waits for the run to end and returns everything it printed. With stop, a client still
  // waiting for an answer gets the sessionless Failure, which ends every run; without, the
  // run must end by itself.
  std::string transcript(bool stop = false) {
    if (finished_.valid()) {
      if (stop && !ended()) answer(refusedIdentity);
      if (finished_.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the run did not end by itself";
        answer(refusedIdentity);
      }
      finished_.get();
    }
    if (out_ != nullptr) {
      std::fclose(out_);
      out_ = nullptr;
      text_.assign(output_, outputSize_);
      std::free(output_);
      output_ = nullptr;
    }
    return text_;
  }

  LoopbackSocket server_;
  int clientPort_ = 0;

 private:
  std::future<void> finished_;
  std::FILE* out_ = nullptr;
  char* output_ = nullptr;
  std::size_t outputSize_ = 0;
  std::string text_;
};

TEST_F(WyrTestClientTest, Md5RunChecksTheServersAnswerToARandomChallenge) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string& challenge)> answer;
    std::string verdict;
    std::string ending;
  };
  const auto answerWith = [](const std::string& password) {
    return [password](const std::string& challenge) {
      return EapTestClient::md5Answer(2, password, challenge.substr(6), "abc");
    };
  };
  const Case cases[] = {
      {"right password", answerWith("secret"), bytes("03 03 00 05 04"),
       "  code=response, id=2, len=25, type=MD5\n"
       "Send EAP Success  len=4\n"
       "*** WYR successful ***\n"},
      {"wrong password", answerWith("Secret"), bytes("04 03 00 05 04"),
       "  code=response, id=2, len=25, type=MD5\n"
       "Send EAP Failed  len=4\n"
       "  Password doesn't match\n"
       "*** WYR failed ***\n"},
      {"answer without its last digest byte",
       [&](const std::string& challenge) { return answerWith("secret")(challenge).substr(0, 21); },
       bytes("04 03 00 05 04"),
       "  code=response, id=2, len=25, type=MD5\n"
       "Send EAP Failed  len=4\n"
       "  Password doesn't match\n"
       "*** WYR failed ***\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startMd5();
    EXPECT_EQ(receive(), identityOfAbc);
    answer(bytes("02 01 00 08 04 61 62 63"));
    const auto challenge = receive();
    ASSERT_TRUE(challenge.has_value());
    ASSERT_EQ(challenge->size(), 22u);
    EXPECT_EQ(challenge->substr(0, 6), bytes("01 02 00 16 04 10"));
    answer(c.answer(*challenge));
    EXPECT_EQ(receive(), c.verdict);
    EXPECT_EQ(transcript(),
              "Send EAP Ident (abc) -> 127.0.0.1\n"
              "Receive 8 bytes\n"
              "  code=response, id=1, len=8, type=MD5\n"
              "Send EAP MD5 Challange Request len=22\n"
              "Receive " + std::to_string(c.answer(*challenge).size()) + " bytes\n" +
                  c.ending);
  }
}

TEST_F(WyrTestClientTest, ChallengesAreFreshForEveryRun) {
  std::vector<std::string> challenges;
  for (int run = 0; run < 2; ++run) {
    startMd5();
    receive();
    answer(bytes("02 01 00 08 04 61 62 63"));
    const auto challenge = receive();
    ASSERT_TRUE(challenge.has_value());
    challenges.push_back(challenge->substr(6));
    transcript(true);
  }
  EXPECT_NE(challenges[0], challenges[1]);
}

TEST_F(WyrTestClientTest, RunsEndOnAnUnexpectedFirstAnswer) {
  struct Case {
    const char* name;
    bool tls;
    std::string answer;
    std::string printed;
  };
  const Case cases[] = {
      {"unknown MD5 user", false, refusedIdentity, "Receive 5 bytes\n  code=failed, id=1, len=5, type=3\n"},
      {"unknown TLS user", true, refusedIdentity,
       "Receive 5 bytes\n  code=failed, id=1, len=5, type=3\n*** WYR failed ***\n"},
      {"MD5 run of a TLS user", false, tlsStart,
       "Receive 6 bytes\n  code=request, id=2, len=6, type=TLS, Flags=--S\nServer need TLS"},
      {"TLS run of an MD5 user", true, bytes("02 01 00 08 04 61 62 63"),
       "Receive 8 bytes\n  code=response, id=1, len=8, type=MD5\nServer need MD5*** WYR failed ***\n"},
      {"no EAP header", true, bytes("02 01"), "Receive 2 bytes\n*** WYR failed ***\n"},
      {"unknown code and type", false, bytes("07 01 00 06 63 00"),
       "Receive 6 bytes\n  code=?\?(7), id=1, len=6, type=99\n"},
      {"TLS length flag without the length", true, bytes("01 02 00 08 0d 80 00 00"),
       "Receive 8 bytes\n  code=request, id=2, len=8, type=TLS, Flags=L--\nEAP TLS Protocol Error\n"
       "*** WYR failed ***\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.tls) {
      startTls();
    } else {
      startMd5();
    }
    EXPECT_EQ(receive(), identityOfAbc);
    answer(c.answer);
    EXPECT_EQ(receive(), std::nullopt);
    EXPECT_EQ(transcript(), "Send EAP Ident (abc) -> 127.0.0.1\n" + c.printed);
  }
}

TEST_F(WyrTestClientTest, OnlyTheServersDatagramsAreAnswers) {
  startMd5();
  EXPECT_EQ(receive(), identityOfAbc);
  LoopbackSocket stranger;
  ASSERT_TRUE(stranger.sendTo(clientPort_, bytes("02 01 00 08 04 61 62 63")));
  // The stranger's datagram is read first; the client waits on for the server.
  answer(refusedIdentity);
  EXPECT_EQ(transcript(), "Send EAP Ident (abc) -> 127.0.0.1\n"
                          "Ignore 8 bytes from 127.0.0.1:" + std::to_string(stranger.port()) + "\n"
                          "Receive 5 bytes\n  code=failed, id=1, len=5, type=3\n");
}

TEST_F(WyrTestClientTest, AFailedSendEndsTheRun) {
  // Nothing can be sent to port 0.
  WyrTestClient::Settings settings;
  settings.port = 0;
  start([](WyrTestClient& c) { c.RunMd5Test("abc", "secret"); }, settings);
  EXPECT_EQ(transcript(), "Send EAP Ident (abc) -> 127.0.0.1\nUDP Send failed\n");
  startTls(TlsVersion::tls12, settings);
  EXPECT_EQ(transcript(), "Send EAP Ident (abc) -> 127.0.0.1\nUDP Send failed\n*** WYR failed ***\n");
}

// The server side of EAP-TLS over a real OpenSSL server on memory BIOs: it sends its flight
// in fragments of 1190 bytes, one per acknowledgement, and acknowledges the client's.
class EapTlsServer {
 public:
  explicit EapTlsServer(SSL_CTX* ctx) : ssl_(SSL_new(ctx)) {
    SSL_set_bio(ssl_.get(), BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    SSL_set_accept_state(ssl_.get());
  }

  std::string answer(const std::string& packet) {
    const auto id = static_cast<std::uint8_t>(packet[1]);
    if (sent_ < pending_.size()) return nextFragment(id + 1);
    const auto flags = static_cast<std::uint8_t>(packet[5]);
    const std::size_t header = (flags & 0x80) != 0 ? 10 : 6;
    if (packet.size() > header) {
      BIO_write(SSL_get_rbio(ssl_.get()), packet.data() + header, static_cast<int>(packet.size() - header));
    }
    if ((flags & 0x40) != 0) return std::string{0x01, static_cast<char>(id), 0x00, 0x06, 0x0d, 0x00};
    if (done_) return std::string{0x03, static_cast<char>(id + 1), 0x00, 0x05, 0x0d};
    done_ = SSL_do_handshake(ssl_.get()) == 1;
    pending_.clear();
    char buf[4096];
    for (int n = 0; (n = BIO_read(SSL_get_wbio(ssl_.get()), buf, sizeof buf)) > 0;) pending_.append(buf, n);
    sent_ = 0;
    return nextFragment(id + 1);
  }

  int version() const { return SSL_version(ssl_.get()); }
  int fragmentsWithMore() const { return fragmentsWithMore_; }

 private:
  std::string nextFragment(std::uint8_t id) {
    const std::size_t n = std::min<std::size_t>(pending_.size() - sent_, 1190);
    std::string packet{0x01, static_cast<char>(id), 0, 0, 0x0d, 0};
    if (n > 0) {
      const bool more = sent_ + n < pending_.size();
      fragmentsWithMore_ += more ? 1 : 0;
      packet[5] = static_cast<char>(more ? 0xc0 : 0x80);
      packet += be16(pending_.size() >> 16) + be16(pending_.size()) + pending_.substr(sent_, n);
      sent_ += n;
    }
    patch16(packet, 2, packet.size());
    return packet;
  }

  qel::mivera::SslPtr ssl_;
  std::string pending_;
  std::size_t sent_ = 0;
  bool done_ = false;
  int fragmentsWithMore_ = 0;
};

// A server context that speaks TLS 1.0 to 1.2 with a leaf and its CA, so that its flight
// needs several fragments.
SslCtxPtr serverContext() {
  using namespace qel::test;
  const Cert root = CertBuilder().subject("/CN=Wyr Test Root").key(Key::sharedRsa(1)).ca().build();
  const Cert leaf = CertBuilder().subject("/CN=wyr-test-server").issuedBy(root).build();
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  EXPECT_TRUE(ctx && useIdentity(ctx.get(), leaf));
  EXPECT_EQ(SSL_CTX_add1_chain_cert(ctx.get(), root.get()), 1);
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_security_level(ctx.get(), 0);
  return ctx;
}

class WyrTestClientTlsTest : public WyrTestClientTest, public testing::WithParamInterface<TlsVersion> {};

TEST_P(WyrTestClientTlsTest, CompletesAHandshakeInEapTlsFragments) {
  const SslCtxPtr ctx = serverContext();
  EapTlsServer server(ctx.get());
  startTls(GetParam());
  EXPECT_EQ(receive(), identityOfAbc);
  answer(tlsStart);
  // Each fragment of the server's flight is acknowledged with its own identifier; after
  // the handshake the client sends an empty Response.
  std::string request = tlsStart;
  std::string last;
  int clientPackets = 0;
  while (auto packet = receive()) {
    ++clientPackets;
    last = *packet;
    ASSERT_GE(packet->size(), 6u);
    EXPECT_EQ(packet->substr(0, 1), "\x02");
    EXPECT_EQ(packet->substr(4, 1), "\x0d");
    if ((request[5] & 0x40) != 0) {
      EXPECT_EQ(*packet, (std::string{0x02, request[1], 0x00, 0x06, 0x0d, 0x00}));
    }
    request = server.answer(*packet);
    answer(request);
    if (request[0] == 0x03) break;
  }
  const std::string text = transcript();
  EXPECT_EQ(server.version(), GetParam() == TlsVersion::tls10 ? TLS1_VERSION : TLS1_2_VERSION);
  EXPECT_GE(server.fragmentsWithMore(), 1);
  EXPECT_EQ(last.substr(2), bytes("00 06 0d 00"));
  EXPECT_EQ(count(text, "  EAP Send ACK Message (receive Fragment)\n"),
            static_cast<std::size_t>(server.fragmentsWithMore()));
  EXPECT_NE(text.find("     Subject : /CN=wyr-test-server\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("Receive 5 bytes\n  code=success, id=" + std::to_string(clientPackets + 2) +
                             ", len=5, type=TLS, Flags=---\n*** WYR successful ***\n"))
      << text;
}

INSTANTIATE_TEST_SUITE_P(Versions, WyrTestClientTlsTest, testing::Values(TlsVersion::tls12, TlsVersion::tls10),
                         [](const auto& info) { return info.param == TlsVersion::tls12 ? "tls" : "tls10"; });

// Pads the client's hello with an extension of its own, so that it is exactly size bytes.
void growClientHello(SSL_CTX* ctx, std::size_t* size) {
  static const std::string filler(4096, 'x');
  const auto add = [](SSL*, unsigned, const unsigned char** out, std::size_t* outlen, int*, void* arg) {
    *out = reinterpret_cast<const unsigned char*>(filler.data());
    *outlen = *static_cast<std::size_t*>(arg);
    return 1;
  };
  const std::size_t wanted = *size;
  *size = 0;
  ASSERT_EQ(SSL_CTX_add_client_custom_ext(ctx, 0xffa5, add, nullptr, size, nullptr, nullptr), 1);
  const qel::mivera::SslPtr probe(SSL_new(ctx));
  SSL_set_bio(probe.get(), BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
  SSL_connect(probe.get());
  *size = wanted - BIO_pending(SSL_get_wbio(probe.get()));
}

TEST_F(WyrTestClientTest, SendsItsTlsMessageInFragmentsOnAcknowledgement) {
  std::size_t extension = 1500;
  WyrTestClient::Settings settings;
  settings.prepareContext = [&extension](SSL_CTX* ctx) { growClientHello(ctx, &extension); };
  startTls(TlsVersion::tls12, settings);
  EXPECT_EQ(receive(), identityOfAbc);
  answer(tlsStart);
  const auto first = receive();
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->size(), 1200u);
  EXPECT_EQ(first->substr(0, 10), bytes("02 02 04 b0 0d c0 00 00 05 dc"));
  // The rest waits for the acknowledgement.
  EXPECT_EQ(server_.receive(100), std::nullopt);
  answer(bytes("01 03 00 06 0d 00"));
  const auto second = receive();
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(second->size(), 320u);
  EXPECT_EQ(second->substr(0, 10), bytes("02 03 01 40 0d 80 00 00 05 dc"));
  const std::string hello = first->substr(10) + second->substr(10);
  EXPECT_EQ(hello.substr(0, 1), "\x16");
  EXPECT_EQ(hello.substr(3, 2), be16(1495));
  answer(bytes("04 04 00 05 0d"));
  const std::string text = transcript();
  EXPECT_NE(text.find("  EAP Send: id=2, len=1200, Flags=c0, TLS Len=1500, TLS Offset=0\n"
                      "Send EAP TLS len=1200\n"
                      "Receive 6 bytes\n"
                      "  code=request, id=3, len=6, type=TLS, Flags=---\n"
                      "  EAP Send TLS Message (send Fragment before)\n"
                      "  EAP Send: id=3, len=320, Flags=80, TLS Len=1500, TLS Offset=1190\n"
                      "Send EAP TLS len=320\n"
                      "Receive 5 bytes\n"
                      "  code=failed, id=4, len=5, type=TLS, Flags=---\n"
                      "*** WYR failed ***\n"),
            std::string::npos)
      << text;
}

// A server that never stops sending "more" cannot take the client's memory: the client
// holds at most 256 KiB of it for one step, as the server does of its clients, and then
// fails the run. The fragments are as large as a datagram the client reads, so that the
// bytes, not the rounds, pass their bound first.
TEST_F(WyrTestClientTest, AServerThatNeverStopsFragmentingFailsTheRun) {
  startTls();
  EXPECT_EQ(receive(), identityOfAbc);
  answer(tlsStart);
  ASSERT_TRUE(receive().has_value()) << "the ClientHello";
  const std::string data(WyrTestClient::maxDatagram - 10, '\x16');
  std::size_t sent = 0;
  for (int id = 3; id < 1000; ++id) {
    std::string fragment = bytes("01 00 00 00 0d c0 00 10 00 00") + data;
    fragment[1] = static_cast<char>(id & 0xff);
    patch16(fragment, 2, fragment.size());
    answer(fragment);
    const auto ack = receive();
    if (!ack) break;
    sent += data.size();
    ASSERT_EQ(*ack, bytes("02 00 00 06 0d 00").replace(1, 1, 1, static_cast<char>(id & 0xff)));
  }
  // Every fragment up to the limit was acknowledged; the one that passed it ended the run.
  EXPECT_EQ(sent, 262144 / data.size() * data.size());
  const std::string text = transcript();
  EXPECT_NE(text.find("EAP TLS Message longer than 262144 bytes\n*** WYR failed ***\n"), std::string::npos)
      << text.substr(text.size() > 500 ? text.size() - 500 : 0);
}

// After an alert the handshake cannot end well: the run fails at once, however long the
// server goes on answering (here every packet with a fatal alert).
TEST_F(WyrTestClientTest, AnAlertEndsTheRunWhateverTheServerSendsOn) {
  const std::string alert = bytes("01 00 00 11 0d 80 00 00 00 07 15 03 03 00 02 02 28");
  struct Case {
    const char* name;
    bool startFirst;  // the Identity gets the Start, the alerts come after
  };
  for (const Case& c : {Case{"alerts from the first answer on", false}, Case{"alerts after the Start", true}}) {
    SCOPED_TRACE(c.name);
    startTls();
    int answered = 0;
    for (auto packet = receive(); packet && answered < 50; packet = receive(), ++answered) {
      std::string answer = answered == 0 && c.startFirst ? tlsStart : alert;
      answer[1] = static_cast<char>((*packet)[1] + 1);
      this->answer(answer);
    }
    const std::string text = transcript();
    EXPECT_LE(answered, 3);
    EXPECT_NE(text.find("  Alert read:fatal:handshake failure\n"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("*** WYR failed ***\n")) << text.substr(text.size() > 500 ? text.size() - 500 : 0);
  }
}

// A server that never comes to a result ends the run all the same: a Start once the
// handshake has begun fails it at once, and so does a server packet beyond the 100 the
// client answers in one run.
TEST_F(WyrTestClientTest, AServerThatWillNotFinishFailsTheRun) {
  const std::string roundsPassed = "EAP TLS conversation longer than 100 rounds\n";
  struct Case {
    const char* name;
    std::string reply;  // to every client packet after the Identity, which gets the Start
    int serverPackets;  // that the client took, the Start included
    std::string reason;
  };
  const Case cases[] = {
      {"a new Start for every packet", tlsStart, 2, "EAP TLS Start after the handshake has begun\n"},
      {"an empty Request for every packet", bytes("01 00 00 06 0d 00"), 101, roundsPassed},
      // Five TLS bytes a fragment stay far below the bound on the bytes held.
      {"a small fragment with more to come for every packet", bytes("01 00 00 0b 0d 40 16 03 03 00 10"), 101,
       roundsPassed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startTls();
    int serverPackets = 0;
    for (auto packet = receive(); packet && serverPackets < 300; packet = receive()) {
      std::string reply = serverPackets++ == 0 ? tlsStart : c.reply;
      reply[1] = static_cast<char>((*packet)[1] + 1);
      answer(reply);
    }
    const std::string text = transcript();
    EXPECT_EQ(serverPackets, c.serverPackets);
    EXPECT_TRUE(text.ends_with(c.reason + "*** WYR failed ***\n"))
        << text.substr(text.size() > 500 ? text.size() - 500 : 0);
  }
}

// A genuine handshake drawn out with empty Requests after its end: the client answers 100
// server packets and takes the Success after them, but not a 101st packet; nor a Start
// after the handshake.
TEST_F(WyrTestClientTest, AGenuineHandshakeMayTakeUpTo100Rounds) {
  const std::string emptyRequest = bytes("01 00 00 06 0d 00");
  struct Case {
    const char* name;
    int padTo;         // client answers, the handshake's included, before the last packet
    std::string last;  // sent in place of the server's Success once padTo is reached
    std::string ending;
  };
  const Case cases[] = {
      {"Success after 100 rounds", 100, bytes("03 00 00 05 0d"),
       ", len=5, type=TLS, Flags=---\n*** WYR successful ***\n"},
      {"a 101st round", 100, emptyRequest, "EAP TLS conversation longer than 100 rounds\n*** WYR failed ***\n"},
      {"a Start after the handshake", 0, tlsStart, "EAP TLS Start after the handshake has begun\n*** WYR failed ***\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SslCtxPtr ctx = serverContext();
    EapTlsServer server(ctx.get());
    startTls();
    EXPECT_EQ(receive(), identityOfAbc);
    answer(tlsStart);
    int answered = 0;
    int handshakeRounds = 0;
    for (auto packet = receive(); packet && answered < 300; packet = receive()) {
      ++answered;
      std::string reply = server.answer(*packet);
      if (reply[0] == 0x03) {
        if (handshakeRounds == 0) handshakeRounds = answered;
        reply = answered < c.padTo ? emptyRequest : c.last;
        reply[1] = static_cast<char>((*packet)[1] + 1);
      }
      answer(reply);
    }
    const std::string text = transcript();
    EXPECT_GT(handshakeRounds, 0) << "the handshake did not complete";
    EXPECT_EQ(answered, std::max(c.padTo, handshakeRounds));
    EXPECT_TRUE(text.ends_with(c.ending)) << text.substr(text.size() > 500 ? text.size() - 500 : 0);
  }
}

// Hostile answers: every run ends or answers, and nothing is read beyond a datagram.
TEST_F(WyrTestClientTest, SurvivesRandomAnswers) {
  std::mt19937 random(20250613);
  const auto byte = [&] { return static_cast<char>(random() & 0xff); };
  const auto pick = [&](std::initializer_list<int> values) {
    return static_cast<char>(random() % 4 == 0 ? random() & 0xff : values.begin()[random() % values.size()]);
  };
  for (int run = 0; run < 150; ++run) {
    const int mode = run % 3;
    if (mode == 0) {
      startMd5();
    } else {
      startTls(mode == 1 ? TlsVersion::tls12 : TlsVersion::tls10);
    }
    for (int round = 0; round < 6 && receive().has_value(); ++round) {
      const std::size_t size = random() % 8 == 0 ? random() % 1400 : random() % 30;
      std::string packet;
      for (std::size_t i = 0; i < size; ++i) packet += byte();
      if (size > 0) packet[0] = pick({1, 2, 3, 4});
      if (size > 3) patch16(packet, 2, random() % 4 == 0 ? random() & 0xffff : size);
      if (size > 4) packet[4] = pick({4, 13});
      if (size > 5) packet[5] = pick({0x20, 0x80, 0xc0, 0x40, 0x00});
      answer(packet);
    }
    transcript(true);
  }
}

}  // namespace
