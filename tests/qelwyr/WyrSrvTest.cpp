#include "qelwyr/WyrSrv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "qelwyr/WyrStopFlag.h"
#include "ServerFixture.h"
#include "support/EapTestClient.h"
#include "support/LoopbackSocket.h"
#include "util/QelIpAddr.h"
#include "util/UdpSocket.h"

namespace qel::test {
namespace {

std::string failure(int id) { return hex(bytes({4, id, 0, 5, 3})); }

const std::string challenge(16, '\x5a');

std::string md5Answer(int id, const std::string& name = "abc") {
  return hex(EapTestClient::md5Answer(static_cast<std::uint8_t>(id), md5Password, challenge, name));
}

using Server = ServerTest;

TEST_F(Server, RefusedIdentitiesGetTheSessionlessFailure) {
  start();
  struct Case {
    std::string packet;
    std::string trace;  // in the trace log, or the message log for the user checks
  };
  const Case cases[] = {
      {EapTestClient::identity(0x11, "nobody"), "User [nobody] not found"},
      {EapTestClient::identity(0x12, "ABC"), "User [ABC] not found"},
      {EapTestClient::identity(0x13, "off"), "User [off] not enabled"},
      {EapTestClient::identity(0x14, "lan"), "User [lan] Request from Source IP Address [127.0.0.1] not allowed"},
      {EapTestClient::identity(0x15, std::string(256, 'n')), "Username too long"},
      {EapTestClient::packet(5, 0x16, 1, "abc"), "Need EAP Response or EAP Request Message"},
      {EapTestClient::md5Challenge(0x17, challenge), "Need EAP Ident Message"},
      {EapTestClient::result(1, 0x18), "Ident Message to short len=4"},
      // No TLS context: an EAP-TLS user cannot get a session yet.
      {EapTestClient::identity(0x19, "tlsuser"), "No TLS context for EAP-TLS user [tlsuser]"},
  };
  for (const auto& c : cases) {
    EapTestClient client(port_);
    const auto answer = client.exchange(c.packet);
    EXPECT_EQ(hex(answer), failure(static_cast<std::uint8_t>(c.packet[1]))) << c.trace;
    EXPECT_NE((traceLog() + messageLog()).find(c.trace), std::string::npos) << c.trace;
  }
  EXPECT_EQ(server_->SessionCount(), 0u);
}

// A Success or Failure belongs to a conversation; answering one without a session with the
// Failure would let two servers answer each other for ever.
TEST_F(Server, SuccessAndFailureWithoutSessionAreNotAnswered) {
  start();
  const std::string cases[] = {
      EapTestClient::result(3, 0x21),
      EapTestClient::result(4, 0x22),
      bytes({4, 0x23, 0, 5, 3}),  // the sessionless Failure itself
      EapTestClient::packet(3, 0x24, 1, "abc"),
  };
  EapTestClient client(port_);
  for (const auto& packet : cases) {
    ASSERT_TRUE(sendAndWait(client, packet, "without session dropped")) << hex(packet);
  }
  // The first answer is the one to this Identity.
  EXPECT_EQ(hex(client.exchange(EapTestClient::identity(0x25, "nobody"))), failure(0x25));
  EXPECT_EQ(server_->SessionCount(), 0u);
}

// Datagrams that claim to come from the server's own address and port were forged: an
// answer would go to the server itself. Datagrams from a broadcast or multicast address were
// forged as well: their answers would go to many hosts; and one from 0.0.0.0 (taken by Linux
// when sent to a broadcast address) would have its answer delivered to a port of this machine.
TEST_F(Server, DatagramsFromItsOwnAddressOrFromBroadcastMulticastAndUnspecifiedAddressesAreDropped) {
  start();
  const std::string identity = EapTestClient::identity(1, "abc");
  const auto handle = [&](const std::string& address, int port) {
    server_->HandleDatagram(reinterpret_cast<const std::uint8_t*>(identity.data()),
                            static_cast<unsigned>(identity.size()), QelIpAddr(address), port);
  };
  struct Case {
    std::string address;
    int port;
    std::string what;  // of the trace "Datagram from <what> <address>:<port> dropped"
  };
  // The listener is on every address: each address of this machine is its own.
  std::vector<Case> cases = {{"127.0.0.1", port_, "the server's own address"},
                             {"127.0.0.77", port_, "the server's own address"},
                             {"127.255.255.254", port_, "the server's own address"},
                             {"255.255.255.255", 68, "broadcast address"},
                             {"224.0.0.1", 5353, "multicast address"},
                             {"239.255.255.250", 1900, "multicast address"},
                             {"0.0.0.0", 53, "unspecified address"}};
  for (const QelIpAddr& local : LocalIpV4Addresses()) cases.push_back({local.toStdString(), port_, "the server's own address"});
  for (const QelIpAddr& broadcast : LocalIpV4Broadcasts()) cases.push_back({broadcast.toStdString(), 7, "broadcast address"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    handle(c.address, c.port);
    EXPECT_TRUE(waitForTrace("Datagram from " + c.what + " " + c.address + ":" + std::to_string(c.port) + " dropped"));
    EXPECT_EQ(server_->SessionCount(), 0u);
  }
  EXPECT_EQ(occurrences(traceLog(), "  Send EAP"), 0u);
  // Another port of the same address is a client.
  handle("127.0.0.1", port_ + 1);
  EXPECT_EQ(server_->SessionCount(), 1u);
}

// A server whose syslog datagrams (traces included) go to its own port, through a socket of
// its own: it drops them without a trace, or each would bring the next.
class SyslogToItself : public ServerTest {
 protected:
  int listen(WyrSrv& server) override {
    const int port = LoopbackSocket("127.0.0.1", 0).port();  // free a moment ago
    WyrSrv::SyslogSettings settings;
    settings.host = "127.0.0.1";
    settings.port = port;
    settings.logEnabled = 1;
    settings.traceEnabled = 1;
    server.SetSyslog(settings);
    return server.Listen("", port);
  }
};

TEST_F(SyslogToItself, ItsOwnSyslogDatagramsAreDroppedUntraced) {
  start();
  EXPECT_TRUE(server_->SyslogTargetsListener());
  EapTestClient client(port_);
  ASSERT_EQ(hex(client.exchange(EapTestClient::identity(1, "nobody"))), failure(1));
  // The syslog datagrams of the first exchange came in before this one's.
  ASSERT_EQ(hex(client.exchange(EapTestClient::identity(2, "nobody"))), failure(2));
  settle();
  EXPECT_EQ(occurrences(traceLog(), "Receive "), 2u) << traceLog();
  EXPECT_EQ(occurrences(messageLog(), "User [nobody] not found"), 2u);
}

// A listener on one address has only that address as its own.
class SingleAddressServer : public ServerTest {
 protected:
  int listen(WyrSrv& server) override {
    const int port = LoopbackSocket("127.0.0.2", 0).port();  // free a moment ago
    return server.Listen("127.0.0.2", port);
  }
};

TEST_F(SingleAddressServer, OnlyItsListeningAddressIsItsOwn) {
  start();
  const std::string identity = EapTestClient::identity(1, "abc");
  const auto handle = [&](const char* address) {
    server_->HandleDatagram(reinterpret_cast<const std::uint8_t*>(identity.data()),
                            static_cast<unsigned>(identity.size()), QelIpAddr(address), port_);
  };
  handle("127.0.0.2");
  EXPECT_TRUE(waitForTrace("Datagram from the server's own address 127.0.0.2:"));
  EXPECT_EQ(server_->SessionCount(), 0u);
  handle("127.0.0.1");
  EXPECT_EQ(server_->SessionCount(), 1u);
}

TEST_F(Server, IdentitiesThatStartConversations) {
  const std::string longName(255, 'L');
  start(defaultUsers + "[WYR-USER long]\nUsername=" + longName + "\nPassword=x\nEAP-Type=MD5\n");
  EapTestClient client(port_);
  const auto answer = client.exchange(EapTestClient::identity(1, longName));
  EXPECT_EQ(hex(answer), hex(EapTestClient::packet(2, 1, 4, longName)));
  EapTestClient other(port_);
  EXPECT_EQ(hex(other.exchange(EapTestClient::identity(2, "abc", 2))), hex(EapTestClient::packet(2, 2, 4, "abc")));
  // A name sent NUL-terminated names the same user; the echo keeps the bytes as they came.
  const std::string terminated("abc\0", 4);
  EapTestClient third(port_);
  EXPECT_EQ(hex(third.exchange(EapTestClient::identity(3, terminated))),
            hex(EapTestClient::packet(2, 3, 4, terminated)));
  EXPECT_EQ(server_->SessionCount(), 3u);
}

TEST_F(Server, DatagramsWhoseLengthFieldIsNotTheirSizeAreDropped) {
  start();
  EapTestClient client(port_);
  struct Case {
    std::string datagram;
    std::string trace;
  };
  const std::string identity = EapTestClient::identity(1, "abc");
  const Case cases[] = {
      {identity + "x", "EAP Len (8) <> receive len "},
      {identity.substr(0, identity.size() - 1), "EAP Len (8) <> receive len "},
      {bytes({1, 2, 0}), "EAP Len (0) <> receive len "},
      {bytes({1, 2, 0, 6, 1, 'a', 'b'}), "EAP Len (6) <> receive len "},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(sendAndWait(client, c.datagram, c.trace)) << hex(c.datagram);
  }
  // The first answer is the one to this Identity: none of the above was answered.
  EXPECT_EQ(hex(client.exchange(EapTestClient::identity(9, "abc"))), hex(EapTestClient::packet(2, 9, 4, "abc")));
}

TEST_F(Server, ARequestIdentityReplacesTheSessionOfItsAddressAndPort) {
  start(defaultUsers + "[WYR-USER other]\nUsername=other\nPassword=" + md5Password + "\nEAP-Type=MD5\n");
  EapTestClient client(port_);
  EapTestClient neighbour(port_);
  ASSERT_TRUE(client.exchange(EapTestClient::identity(1, "abc")));
  ASSERT_TRUE(neighbour.exchange(EapTestClient::identity(1, "abc")));

  EXPECT_EQ(hex(client.exchange(EapTestClient::identity(2, "other"))), hex(EapTestClient::packet(2, 2, 4, "other")));
  EXPECT_TRUE(waitForTrace("New EAP Request -> Delete old Session"));
  EXPECT_EQ(server_->SessionCount(), 2u);
  // The new session answers for its own user; the neighbour's session is untouched.
  EXPECT_EQ(hex(client.exchange(EapTestClient::md5Challenge(3, challenge))), md5Answer(3, "other"));
  EXPECT_EQ(hex(neighbour.exchange(EapTestClient::md5Challenge(4, challenge))), md5Answer(4, "abc"));

  // A Request/Identity of an unknown user ends the running session too.
  EXPECT_EQ(hex(client.exchange(EapTestClient::identity(5, "nobody"))), failure(5));
  EXPECT_EQ(server_->SessionCount(), 1u);
}

TEST_F(Server, SessionsExpire180SecondsAfterTheirLastSend) {
  start();
  EapTestClient first(port_);
  EapTestClient second(port_);
  EapTestClient third(port_);
  now_ = 1000;
  ASSERT_TRUE(first.exchange(EapTestClient::identity(1, "abc")));
  ASSERT_TRUE(second.exchange(EapTestClient::identity(1, "abc")));
  settle();
  now_ = 1050;
  ASSERT_TRUE(third.exchange(EapTestClient::identity(1, "abc")));
  settle();

  now_ = 1180;
  server_->ExpireSessions();
  EXPECT_EQ(server_->SessionCount(), 3u) << "exactly 180 s after the last send the session stays";
  now_ = 1181;
  server_->ExpireSessions();
  EXPECT_EQ(server_->SessionCount(), 1u) << "two neighbours in the list both go";
  EXPECT_EQ(occurrences(traceLog(), "Delete EAP Session (Timer) "), 2u);
  EXPECT_TRUE(first.idle()) << "expiry sends nothing";
  EXPECT_EQ(hex(first.exchange(EapTestClient::md5Challenge(2, challenge))), failure(2));
  EXPECT_EQ(hex(third.exchange(EapTestClient::md5Challenge(2, challenge))), md5Answer(2));

  // Each send renews the time.
  settle();
  now_ = 1400;
  EXPECT_EQ(hex(third.exchange(EapTestClient::md5Challenge(3, challenge))), md5Answer(3));
  settle();
  now_ = 1580;
  server_->ExpireSessions();
  EXPECT_EQ(server_->SessionCount(), 1u);
  now_ = 1581;
  server_->ExpireSessions();
  EXPECT_EQ(server_->SessionCount(), 0u);
}

TEST_F(Server, TheSessionIdleLongestMakesRoomWhenTheSessionLimitIsReached) {
  WyrSrv::Limits limits;
  limits.maxSessions = 3;
  start(defaultUsers, [&](WyrSrv& server) { server.SetLimits(limits); });
  std::vector<std::unique_ptr<EapTestClient>> clients;
  for (int i = 0; i < 5; ++i) clients.push_back(std::make_unique<EapTestClient>(port_));
  const auto open = [&](int i) { ASSERT_TRUE(clients[i]->exchange(EapTestClient::identity(1, "abc"))); };
  const auto answerTo = [&](int i, int id) {
    return hex(clients[i]->exchange(EapTestClient::md5Challenge(static_cast<std::uint8_t>(id), challenge)));
  };
  for (int i = 0; i < 3; ++i) open(i);
  // Client 0 speaks again, so client 1 is now the one idle longest.
  EXPECT_EQ(answerTo(0, 2), md5Answer(2));
  open(3);
  EXPECT_EQ(server_->SessionCount(), 3u);
  EXPECT_EQ(answerTo(1, 2), failure(2)) << "client 1's session made room";
  EXPECT_EQ(answerTo(0, 3), md5Answer(3));
  EXPECT_EQ(answerTo(2, 2), md5Answer(2));
  open(4);  // client 3 is idle longest now
  EXPECT_EQ(answerTo(3, 2), failure(2));
  EXPECT_EQ(occurrences(traceLog(), "Delete EAP Session (Limit) "), 2u);
  // One line for the burst; a burst after a quiet while gets its own.
  const std::string line = "Session limit reached (4 sessions, 0 bytes buffered): the sessions idle longest make room";
  EXPECT_EQ(occurrences(messageLog(), line), 1u) << messageLog();
  now_ += WyrSrv::evictionBurstGapSeconds + 1;
  open(1);
  settle();  // the answer leaves before the new session is counted and the line written
  EXPECT_EQ(occurrences(messageLog(), line), 2u) << messageLog();
}

TEST_F(Server, ExpiryAndReceiveRunOnTwoThreads) {
  start();
  std::atomic<bool> done{false};
  std::thread expiry([&] {
    while (!done) {
      now_ += 100;
      server_->ExpireSessions();
      std::this_thread::yield();
    }
  });
  std::vector<std::unique_ptr<EapTestClient>> clients;
  for (int i = 0; i < 4; ++i) clients.push_back(std::make_unique<EapTestClient>(port_));
  for (int round = 0; round < 40; ++round) {
    for (auto& client : clients) {
      const auto id = static_cast<std::uint8_t>(round);
      ASSERT_TRUE(client->exchange(EapTestClient::identity(id, "abc")));
      // The session may have expired in between: then the answer is the sessionless Failure.
      const auto answer = hex(client->exchange(EapTestClient::md5Challenge(id, challenge)));
      EXPECT_TRUE(answer == md5Answer(id) || answer == failure(id)) << answer;
    }
  }
  done = true;
  expiry.join();
  // The last answer leaves before its session stamps its send: that stamp must not read the
  // clock moved on below.
  settle();
  now_ += 1000;
  server_->ExpireSessions();
  EXPECT_EQ(server_->SessionCount(), 0u);
}

TEST_F(Server, HostileDatagramsLeaveItServing) {
  start();
  std::mt19937 random(20240601);
  const auto byte = [&] { return static_cast<char>(random() & 0xFF); };
  const std::string names[] = {"abc", "abc", "tlsuser", "off", "lan", ""};
  std::vector<std::unique_ptr<EapTestClient>> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(std::make_unique<EapTestClient>(port_));
  EapTestClient probe(port_);
  for (int batch = 0; batch < 40; ++batch) {
    for (int i = 0; i < 50; ++i) {
      std::string data(random() % 64, '\0');
      for (auto& c : data) c = byte();
      // Mostly Requests of the MD5 type, which keep a session going and get answers.
      const auto code = static_cast<std::uint8_t>(random() % 2 == 0 ? 1 : random() % 6);
      const std::uint8_t types[] = {4, 4, 1, 13, static_cast<std::uint8_t>(random())};
      const auto type = types[random() % 5];
      const auto id = static_cast<std::uint8_t>(random());
      std::string datagram;
      const auto kind = random() % 20;
      if (kind < 5) {
        datagram = EapTestClient::identity(id, names[random() % 6] + data.substr(0, random() % 8 == 0 ? 2 : 0));
      } else if (kind < 12) {
        datagram = EapTestClient::packet(code, id, type, data);
      } else if (kind < 15) {
        datagram = EapTestClient::packet(code, id);
      } else {
        datagram = data;  // length field as it comes
      }
      if (random() % 8 == 0 && !datagram.empty()) datagram[random() % datagram.size()] = byte();
      clients[random() % clients.size()]->send(datagram);
    }
    // Paces the batches: the probe's answer comes once the server got this far.
    ASSERT_TRUE(probe.exchange(EapTestClient::identity(1, "probe")));
  }
  EapTestClient client(port_);
  EXPECT_EQ(hex(client.exchange(EapTestClient::identity(1, "abc"))), hex(EapTestClient::packet(2, 1, 4, "abc")));
  EXPECT_EQ(hex(client.exchange(EapTestClient::md5Challenge(2, challenge))), md5Answer(2));
}

TEST_F(Server, ListenRetriesTheBindUntilTheStopFlagIsSet) {
  LoopbackSocket occupant(0, true);
  ASSERT_TRUE(occupant.bound());
  server_ = std::make_unique<WyrSrv>();
  server_->SetLogLevel(2);
  server_->OpenLogs(dir_.path());
  std::thread listen([&] { EXPECT_EQ(server_->Listen("127.0.0.1", occupant.port()), 1); });
  const std::string port = std::to_string(occupant.port());
  EXPECT_TRUE(waitForTrace("Listen attempt nr. 1 failed: IP = 127.0.0.1, Port = " + port));
  SetWyrStopFlag(true);
  listen.join();
  SetWyrStopFlag(false);
  EXPECT_TRUE(waitForTrace("Listen Port 127.0.0.1:" + port));
  EXPECT_EQ(server_->Listener().boundPort(), 0);
}

TEST_F(Server, TracesFollowTheLogLevel) {
  start(defaultUsers, [](WyrSrv& server) { server.SetLogLevel(3); });
  EapTestClient client(port_);
  ASSERT_TRUE(client.exchange(EapTestClient::identity(1, "abc")));
  ASSERT_TRUE(client.exchange(EapTestClient::md5Challenge(2, challenge)));
  const std::string trace = traceLog();
  EXPECT_NE(trace.find("Create new EAP-MD5 Session "), std::string::npos) << trace;
  EXPECT_NE(trace.find("Find EAP Session "), std::string::npos) << trace;
  EXPECT_NE(trace.find("  EAP Code=1, Id=2, Type=4"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("Receive 22 Bytes from 127.0.0.1:"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("Send EAP MD5"), std::string::npos) << trace;
}

}  // namespace
}  // namespace qel::test
