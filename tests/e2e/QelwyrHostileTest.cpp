// The built qelwyr under attack on loopback: forged source addresses between two servers and
// towards a server itself, and a flood of sessions from many addresses and ports, after
// which genuine clients must still be served.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "QelwyrFixture.h"
#include "pal/UniqueFd.h"
#include "support/EapTestClient.h"
#include "support/SpoofedDatagram.h"

namespace qel::test {
namespace {

// How often the trace log holds "Receive ... from <address>:<port>\n".
std::size_t receivedFrom(const std::string& trace, int port, const std::string& address = "127.0.0.1") {
  const std::string needle = " Bytes from " + address + ":" + std::to_string(port) + "\n";
  std::size_t count = 0;
  for (std::size_t pos = trace.find(needle); pos != std::string::npos; pos = trace.find(needle, pos + 1)) ++count;
  return count;
}

// A kilobyte figure of /proc/<pid>/status ("VmRSS", "VmHWM").
std::size_t statusKb(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stoul(line.substr(field.size() + 1));
  }
  return 0;
}

// One datagram from address:port (a socket bound there for it) to the server on 127.0.0.1;
// false when the address and port cannot be bound.
bool sendFrom(const std::string& address, int port, int serverPort, const std::string& payload) {
  const UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<std::uint16_t>(port));
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<std::uint16_t>(serverPort));
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return fd && ::inet_pton(AF_INET, address.c_str(), &local.sin_addr) == 1 &&
         ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 &&
         ::sendto(fd.get(), payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&server),
                  sizeof server) == static_cast<ssize_t>(payload.size());
}

// A forged datagram gets at most the answers of one conversation: between two servers (the
// source forged as the one, sent to the other) and from a server's own address and port.
TEST_F(Qelwyr, ForgedDatagramsEndAfterAtMostOneConversation) {
  const SpoofedDatagram forger;
  if (!forger.available()) GTEST_SKIP() << "raw sockets need root or CAP_NET_RAW";
  const TempDir otherDir;
  install(otherDir);
  dir_.write("qelwyr.conf", config());
  otherDir.write("qelwyr.conf", config());
  const std::optional<int> a = startListening(20000, 20999);
  ASSERT_TRUE(a.has_value()) << messageLog();
  const auto other = startIn(otherDir);
  const std::optional<int> b = waitUntilListening(*other, otherDir.file("logs"), 20000, 20999);
  ASSERT_TRUE(b.has_value());
  const auto traceA = [&] { return traceLog(); };
  const auto traceB = [&] { return TempDir::read(otherDir.file("logs/trace.log")); };
  // Once both servers answered a probe, they handled every datagram that came before it.
  const auto settle = [&] {
    for (const int port : {*a, *b}) {
      EapTestClient probe(port);
      EXPECT_TRUE(probe.exchange(EapTestClient::identity(0x77, "nobody")).has_value());
    }
  };

  struct Case {
    const char* what;
    bool toItself;            // sent to a, from a; else to b, from a
    std::string datagram;
    std::size_t bFromA;       // datagrams b got from a, the forged one included
    std::size_t aFromB;       // answers a got from b
  };
  const Case cases[] = {
      // b answers with the sessionless Failure, which a drops: no ping-pong.
      {"an unknown user", false, EapTestClient::identity(1, "nobody"), 1, 1},
      {"a Failure", false, EapTestClient::packet(4, 1, 3), 1, 0},
      // b's echo gets a's Failure, which ends b's session.
      {"an EAP-MD5 user", false, EapTestClient::identity(1, "abc"), 2, 1},
      // b's Start gets a's Failure; b ends with a Failure, which a drops.
      {"an EAP-TLS user", false, EapTestClient::identity(1, "tlsuser"), 2, 2},
      {"to the server itself", true, EapTestClient::identity(1, "tlsuser"), 0, 0},
  };
  // Datagrams b got from a, a from b, and a from itself.
  const auto counts = [&] {
    return std::array<std::size_t, 3>{receivedFrom(traceB(), *a), receivedFrom(traceA(), *b),
                                      receivedFrom(traceA(), *a)};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = counts();
    ASSERT_TRUE(forger.send("127.0.0.1", *a, "127.0.0.1", c.toItself ? *a : *b, c.datagram));
    // Each probe round lets the exchange go one step further; it is over when a round
    // brings nothing new (a loop never would).
    settle();
    auto after = counts();
    for (int round = 0; round < 20; ++round) {
      settle();
      const auto now = counts();
      if (now == after) break;
      after = now;
    }
    EXPECT_EQ(after[0] - before[0], c.bFromA);
    EXPECT_EQ(after[1] - before[1], c.aFromB);
    EXPECT_EQ(after[2] - before[2], c.toItself ? 1u : 0u);
  }
  EXPECT_NE(traceA().find("Datagram from the server's own address 127.0.0.1:" + std::to_string(*a) + " dropped"),
            std::string::npos);
}

// A datagram forged with a broadcast or multicast source gets no answer: it would go to many
// hosts at once, none of which asked.
TEST_F(Qelwyr, DatagramsFromBroadcastAndMulticastSourcesGetNoAnswer) {
  const SpoofedDatagram forger;
  if (!forger.available()) GTEST_SKIP() << "raw sockets need root or CAP_NET_RAW";
  dir_.write("qelwyr.conf", config());
  const std::optional<int> port = startListening(20000, 20999);
  ASSERT_TRUE(port.has_value()) << messageLog();
  for (const char* source : {"255.255.255.255", "224.0.0.1", "239.255.255.250"}) {
    SCOPED_TRACE(source);
    ASSERT_TRUE(forger.send(source, 68, "127.0.0.1", *port, EapTestClient::identity(1, "tlsuser")));
    // The server has handled the forged datagram once it answered this one.
    EapTestClient probe(*port);
    ASSERT_TRUE(probe.exchange(EapTestClient::identity(2, "nobody")).has_value());
    EXPECT_NE(traceLog().find(std::string("address ") + source + ":68 dropped\n"), std::string::npos) << traceLog();
  }
  // Neither a session nor an answer came of them.
  EXPECT_EQ(traceLog().find("Create new EAP-TLS Session"), std::string::npos) << traceLog();
  EXPECT_EQ(traceLog().find("Send EAP TLS Ident Response"), std::string::npos) << traceLog();
}

// Syslog datagrams sent to the server's own port would come back to it, each to be traced and
// sent again for ever: such a configuration does not start.
TEST_F(Qelwyr, ASyslogTargetThatIsTheServerItselfStopsTheStart) {
  const int port = [] {
    const UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    socklen_t length = sizeof any;
    ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any);
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&any), &length);
    return static_cast<int>(ntohs(any.sin_port));  // free a moment ago
  }();
  const std::string p = std::to_string(port);
  dir_.write("qelwyr.conf", config("Pkcs12Pin=secret\nPort=" + p + "\n") + "[Syslog]\nHost=127.0.0.1\nPort=" + p +
                                "\nLogEnabled=1\nTraceEnabled=1\n");
  EXPECT_EQ(start().wait(), 1);
  const std::string message = "Syslog host 127.0.0.1 port " + p + " is the server's own listening address";
  EXPECT_TRUE(waitForLogLine(dir_.file("logs"), message));
  EXPECT_EQ(messageLog().find("Start WYR Listener"), std::string::npos) << messageLog();
  EXPECT_NE(server_->output().find(message + "\n"), std::string::npos) << server_->output();
}

// Sessions are found through an index and limited by a cap: a flood of 100 000 sessions
// from as many addresses and ports leaves genuine conversations served, keeps the flood's
// sessions (they are below the cap) and stays within bounded memory.
TEST_F(Qelwyr, AHundredThousandSessionsLeaveGenuineConversationsServed) {
  dir_.write("qelwyr.conf", config("Pkcs12Pin=secret\n", "./server.p12", 0));
  const std::optional<int> port = startListening(20000, 20999);
  ASSERT_TRUE(port.has_value()) << messageLog();
  const pid_t pid = server_->pid();
  const std::size_t startKb = statusKb(pid, "VmRSS");

  constexpr int sessions = 100000;
  constexpr int paceEvery = 32;  // datagrams between two probes: the socket's buffer holds more
  const std::string identity = EapTestClient::identity(1, "abc");
  EapTestClient probe(*port);
  int flooded = 0;
  std::string firstAddress;
  int firstPort = 0;
  for (int host = 1; host < 255 && flooded < sessions; ++host) {
    const std::string address = "127.0.1." + std::to_string(host);
    for (int source = 30000; source < 60000 && flooded < sessions; ++source) {
      if (!sendFrom(address, source, *port, identity)) continue;  // taken by someone else
      if (flooded++ == 0) {
        firstAddress = address;
        firstPort = source;
      }
      if (flooded % paceEvery == 0) {
        ASSERT_TRUE(probe.exchange(EapTestClient::identity(2, "nobody"))) << flooded;
      }
    }
  }
  ASSERT_TRUE(probe.exchange(EapTestClient::identity(2, "nobody")));
  const std::size_t floodKb = statusKb(pid, "VmRSS");

  for (const int c : {0, 2}) {
    const Conversation& conversation = c == 0 ? Conversation{"md5", {"md5", "abc", "pw"}, "*** WYR successful ***\n"}
                                              : Conversation{"tls", {"tls", "tlsuser"}, "*** WYR successful ***\n"};
    const std::string out = converse(*port, conversation);
    EXPECT_TRUE(endsWith(out, conversation.ending)) << out;
  }
  // The flood's first session is still there: its address and port get the MD5 answer, not
  // the sessionless Failure.
  {
    const UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(fd);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<std::uint16_t>(firstPort));
    ::inet_pton(AF_INET, firstAddress.c_str(), &local.sin_addr);
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
    const std::string challenge = EapTestClient::md5Challenge(2, std::string(16, 'c'));
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<std::uint16_t>(*port));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::sendto(fd.get(), challenge.data(), challenge.size(), 0, reinterpret_cast<const sockaddr*>(&server),
                       sizeof server),
              static_cast<ssize_t>(challenge.size()));
    pollfd p{fd.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    char answer[64];
    const ssize_t n = ::recv(fd.get(), answer, sizeof answer, 0);
    ASSERT_GE(n, 5);
    EXPECT_EQ(answer[0], 2) << "an MD5 answer";
  }
  EXPECT_EQ(messageLog().find("Session limit reached"), std::string::npos) << messageLog();
  const std::size_t peakKb = statusKb(pid, "VmHWM");
  std::printf("[ memory ] %d sessions: RSS %zu kB at the start, %zu kB after the flood, peak %zu kB\n", flooded,
              startKb, floodKb, peakKb);
  EXPECT_EQ(flooded, sessions);
  // Generous: the sessions cost well under 1 KiB each.
  EXPECT_LT(peakKb, startKb + 256 * 1024);
}

}  // namespace
}  // namespace qel::test
