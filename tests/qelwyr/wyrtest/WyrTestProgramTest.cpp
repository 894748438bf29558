// The wyrtest program as users run it: its command line, its exit codes and its output.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/EapTestClient.h"
#include "support/LoopbackSocket.h"
#include "support/OpenSslCli.h"

namespace {

using qel::test::CliResult;
using qel::test::EapTestClient;
using qel::test::LoopbackSocket;

const std::string usage =
    "wyrtest (Wyrmark Test V3.00)\n"
    "\n"
    "wyrtest md5 [Username] [Password] [WYR Server] \n"
    "wyrtest tls [Username] [WYR Server]   (TLS 1.2) \n"
    "wyrtest tls10 [Username] [WYR Server] \n";

constexpr int serverPort = 12521;
// Another loopback address than 127.0.0.1: a client that did not send to the server its
// command line names would miss this one.
constexpr const char* serverAddress = "127.0.0.2";

// The program is stopped by `timeout` should it wait for an answer that never comes.
CliResult runWyrTest(const std::vector<std::string>& args) {
  std::vector<std::string> all{"10", WYRTEST_PROGRAM};
  all.insert(all.end(), args.begin(), args.end());
  return qel::test::runProgram("timeout", all);
}

std::string joined(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& a : args) text += "[" + a + "]";
  return text;
}

// The server's port, for the runs that talk to a server; null when another process holds it.
std::unique_ptr<LoopbackSocket> serverSocket() {
  auto socket = std::make_unique<LoopbackSocket>(serverAddress, serverPort);
  return socket->bound() ? std::move(socket) : nullptr;
}

TEST(WyrTestProgram, IncompleteOrUnknownCommandLinesPrintTheUsage) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string out;
  };
  const Case cases[] = {
      {{}, 1, usage},
      {{"md5", "abc", "secret"}, 1, "\n" + usage},
      {{"md5", "abc", "secret", "127.0.0.1", "extra"}, 1, "\n" + usage},
      {{"tls", "abc"}, 1, "\n" + usage},
      {{"tls10", "abc", "127.0.0.1", "extra"}, 1, "\n" + usage},
      // Mode words are case-sensitive; an unknown one ends normally.
      {{"MD5", "abc", "secret", "127.0.0.1"}, 0, "\n" + usage},
      {{"help"}, 0, "\n" + usage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    const CliResult result = runWyrTest(c.args);
    EXPECT_EQ(result.exitCode, c.exitCode);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
  }
}

// One test holds the server's fixed port for every run, so that they do not compete for it.
TEST(WyrTestProgram, RunsTalkToTheServerNamedOnTheCommandLine) {
  const auto server = serverSocket();
  if (!server) GTEST_SKIP() << "port " << serverPort << " is in use";
  const std::string identity("\x01\x01\x00\x08\x01" "abc", 8);
  {
    SCOPED_TRACE("md5");
    std::thread peer([&] {
      int clientPort = 0;
      ASSERT_EQ(server->receive(10000, &clientPort), identity);
      server->sendTo(clientPort, std::string("\x02\x01\x00\x08\x04" "abc", 8));
      const auto challenge = server->receive(10000);
      ASSERT_TRUE(challenge.has_value());
      ASSERT_EQ(challenge->size(), 22u);
      server->sendTo(clientPort, EapTestClient::md5Answer(2, "secret", challenge->substr(6), "abc"));
      EXPECT_EQ(server->receive(10000), std::string("\x03\x03\x00\x05\x04", 5));
    });
    const CliResult result = runWyrTest({"md5", "abc", "secret", serverAddress});
    peer.join();
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out,
              "\n"
              "Send EAP Ident (abc) -> 127.0.0.2\n"
              "Receive 8 bytes\n"
              "  code=response, id=1, len=8, type=MD5\n"
              "Send EAP MD5 Challange Request len=22\n"
              "Receive 25 bytes\n"
              "  code=response, id=2, len=25, type=MD5\n"
              "Send EAP Success  len=4\n"
              "*** WYR successful ***\n");
  }
  struct Case {
    std::string mode;
    std::string clientVersion;
  };
  for (const Case& c : {Case{"tls", "\x03\x03"}, Case{"tls10", "\x03\x01"}}) {
    SCOPED_TRACE(c.mode);
    std::thread peer([&] {
      int clientPort = 0;
      ASSERT_EQ(server->receive(10000, &clientPort), identity);
      server->sendTo(clientPort, std::string("\x01\x02\x00\x06\x0d\x20", 6));
      const auto hello = server->receive(10000);
      ASSERT_TRUE(hello.has_value());
      ASSERT_GT(hello->size(), 21u);
      // EAP-TLS header (10), record header (5), handshake header (4), then the version.
      EXPECT_EQ(hello->substr(19, 2), c.clientVersion);
      server->sendTo(clientPort, std::string("\x04\x03\x00\x05\x0d", 5));
    });
    const CliResult result = runWyrTest({c.mode, "abc", serverAddress});
    peer.join();
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(result.out.starts_with("\nSend EAP Ident (abc) -> 127.0.0.2\n")) << result.out;
    EXPECT_TRUE(result.out.ends_with("\n*** WYR failed ***\n")) << result.out;
  }
}

}  // namespace
