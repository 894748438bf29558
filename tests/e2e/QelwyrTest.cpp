// The server and the test client as users run them: the built qelwyr (and wyrtest) copied
// into a directory of the test with qelwyr.conf, the key file qel.keys and the server's
// PKCS#12 file, started as children on loopback.
//
// wyrtest always talks to port 12521; the runs that must not depend on that port being free
// use the client's library with the port the server bound instead.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qelwyr/wyrtest/WyrTestClient.h"
#include "support/ChildProgram.h"
#include "support/Eventually.h"
#include "support/LoopbackSocket.h"
#include "support/OpenSslCli.h"
#include "support/ServerLogs.h"
#include "support/TempDir.h"
#include "support/TestKeyFile.h"
#include "support/TestPki.h"
#include "x509/TlsHelper.h"

namespace qel::test {
namespace {

using namespace std::chrono_literals;

// Variables of the programs that the test's own environment must not lend them.
const std::vector<std::string> programVariables = {"NOTIFY_SOCKET", "QEL_KEY_FILE", "QEL_SYSTEMD_UNIT_DIR",
                                                   "QEL_SYSTEMCTL"};

const Cert& serverCert() {
  static const Cert cert = CertBuilder().subject("/O=Qel/CN=qelwyr e2e").key(Key::sharedRsa(0)).build();
  return cert;
}

// The UDP port in first..last that the process has bound, read from /proc.
std::optional<int> boundUdpPort(pid_t pid, int first, int last) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::ifstream table(proc + "/net/udp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    const auto colon = local.find(':');
    if (colon == std::string::npos || !inodes.contains(inode)) continue;
    const int port = std::stoi(local.substr(colon + 1), nullptr, 16);
    if (port >= first && port <= last) return port;
  }
  return std::nullopt;
}

// One run of the test client, and how its output ends.
struct Conversation {
  const char* what;
  std::vector<std::string> args;  // mode, user [, password]
  const char* ending;
};

const Conversation conversations[] = {
    {"md5", {"md5", "abc", "pw"}, "Send EAP Success  len=4\n*** WYR successful ***\n"},
    {"md5 with a wrong password", {"md5", "abc", "wrong"}, "  Password doesn't match\n*** WYR failed ***\n"},
    {"tls", {"tls", "tlsuser"}, "*** WYR successful ***\n"},
    {"tls10", {"tls10", "tlsuser"}, "*** WYR successful ***\n"},
    // The server's Failure ends the run: it is not the MD5 answer the client waits for.
    {"an unknown user", {"md5", "nobody", "pw"}, "Receive 5 bytes\n  code=failed, id=1, len=5, type=3\n"},
};

bool endsWith(const std::string& text, const std::string& ending) {
  return text.size() >= ending.size() && text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

class Qelwyr : public testing::Test {
 protected:
  void SetUp() override {
    TlsHelperInit();
    program_ = dir_.file("qelwyr");
    std::filesystem::copy_file(QELWYR_PROGRAM, program_);
    writeKeyFile(dir_.file("qel.keys"));
    writePkcs12(dir_.file("server.p12"), serverCert(), "secret");
  }

  void TearDown() override {
    server_.reset();
    TlsHelperCleanup();
  }

  // qelwyr.conf: the server's certificate file and further general settings, then an
  // EAP-MD5 and an EAP-TLS user.
  static std::string config(const std::string& general = "Pkcs12Pin=secret\n",
                            const std::string& pkcs12 = "./server.p12") {
    return "[General]\nLogLevel=9\nLogPath=./logs\nPkcs12FileName=" + pkcs12 + "\n" + general +
           "[WYR-USER md5]\nUsername=abc\nPassword=pw\nEAP-Type=MD5\n"
           "[WYR-USER tls]\nUsername=tlsuser\nEAP-Type=TLS\n";
  }

  ChildProgram& start(const std::vector<std::string>& arguments = {"-logtoconsole"}) {
    server_ = std::make_unique<ChildProgram>(program_, arguments, std::vector<std::string>{}, dir_.path(),
                                             programVariables);
    EXPECT_TRUE(server_->started());
    return *server_;
  }

  // Starts the server and waits until it listens on a port of first..last; that port, or
  // nothing when it does not get there.
  std::optional<int> startListening(int first, int last) {
    start();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (messageLog().find(" Start WYR Listener\n") != std::string::npos) {
        return boundUdpPort(server_->pid(), first, last);
      }
      if (traceLog().find("Listen attempt nr. 1 failed") != std::string::npos) return std::nullopt;
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }

  // The run through the client's library, on the port the server bound.
  std::string converse(int port, const Conversation& c) const {
    const std::string path = dir_.file("client.out");
    std::FILE* out = std::fopen(path.c_str(), "w");
    {
      WyrTestClient client("127.0.0.1", WyrTestClient::Settings{port, out, {}});
      if (c.args[0] == "md5") {
        client.RunMd5Test(c.args[1], c.args[2]);
      } else {
        client.RunTlsTest(c.args[1], c.args[0] == "tls" ? WyrTestClient::TlsVersion::tls12
                                                        : WyrTestClient::TlsVersion::tls10);
      }
    }
    std::fclose(out);
    return TempDir::read(path);
  }

  std::string messageLog() const { return messageLogIn(dir_.file("logs")).value_or(""); }
  std::string traceLog() const { return TempDir::read(dir_.file("logs/trace.log")); }
  std::string logFile(bool trace) const { return trace ? traceLog() : messageLog(); }

  TempDir dir_;
  std::string program_;
  std::unique_ptr<ChildProgram> server_;
};

TEST_F(Qelwyr, ConversationsOnTheFirstFreePortFrom20000) {
  dir_.write("qelwyr.conf", config());
  const std::optional<int> port = startListening(20000, 20999);
  ASSERT_TRUE(port.has_value()) << messageLog() << traceLog();
  for (const Conversation& c : conversations) {
    SCOPED_TRACE(c.what);
    const std::string out = converse(*port, c);
    EXPECT_TRUE(endsWith(out, c.ending)) << out;
  }
  EXPECT_NE(messageLog().find(" User [nobody] not found\n"), std::string::npos) << messageLog();
}

// One test holds the client's fixed port for all its runs; it is skipped while another
// process holds the port.
TEST_F(Qelwyr, TheWyrtestProgramOnItsPort) {
  if (!LoopbackSocket(WyrTestClient::serverPort).bound()) {
    GTEST_SKIP() << "port " << WyrTestClient::serverPort << " is in use";
  }
  const std::string wyrtest = dir_.file("wyrtest");
  std::filesystem::copy_file(WYRTEST_PROGRAM, wyrtest);
  dir_.write("qelwyr.conf", config("Pkcs12Pin=secret\nPort=12521\nLocalIpAddr=127.0.0.1\n"));
  if (!startListening(WyrTestClient::serverPort, WyrTestClient::serverPort)) {
    GTEST_SKIP() << "port " << WyrTestClient::serverPort << " was taken before the server bound it";
  }
  for (const Conversation& c : conversations) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"20", wyrtest};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("127.0.0.1");
    const CliResult result = runProgram("timeout", args);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(result.out.starts_with("\nSend EAP Ident (" + c.args[1] + ") -> 127.0.0.1\n")) << result.out;
    EXPECT_TRUE(endsWith(result.out, c.ending)) << result.out;
  }
}

TEST_F(Qelwyr, StartUpErrors) {
  const Cert issuer = CertBuilder().subject("/CN=e2e CA").ca().key(Key::sharedRsa(1)).build();
  const Cert leaf = CertBuilder().subject("/CN=no key").issuedBy(issuer).key(Key::sharedRsa(2)).build();
  dir_.write("leaf.pem", leaf.pem());
  const CliResult noKey = runOpenSsl({"pkcs12", "-export", "-nokeys", "-in", dir_.file("leaf.pem"), "-out",
                                      dir_.file("nokey.p12"), "-passout", "pass:secret"});
  ASSERT_TRUE(noKey.ok()) << noKey.err;
  struct Case {
    const char* what;
    std::optional<std::string> conf;
    std::string line;  // in the message log; on standard error when there is no configuration
  };
  const Case cases[] = {
      {"no configuration file", std::nullopt, "Configuration file " + dir_.file("qelwyr.conf") + " not found\n"},
      {"no PKCS#12 file", config("Pkcs12Pin=secret\n", "./missing.p12"),
       "PKCS12 file " + dir_.file("missing.p12") + " not found"},
      {"a wrong PIN", config("Pkcs12Pin=wrong\n"), "Wrong PKCS#12 PIN "},
      {"a PKCS#12 file without the key", config("Pkcs12Pin=secret\n", "./nokey.p12"),
       "Can't load Private Key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir_.file("logs"));
    std::filesystem::remove(dir_.file("qelwyr.conf"));
    if (c.conf) dir_.write("qelwyr.conf", *c.conf);
    ChildProgram& server = start();
    EXPECT_EQ(server.wait(), 1);
    if (c.conf) {
      EXPECT_NE(messageLog().find(" " + c.line + "\n"), std::string::npos) << messageLog();
      EXPECT_EQ(messageLog().find("Start WYR Listener"), std::string::npos);
    } else {
      EXPECT_EQ(server.errors(), c.line);
    }
  }
}

TEST_F(Qelwyr, PlainSecretsAreWrittenBackEnciphered) {
  const std::string confPath = dir_.write("qelwyr.conf", config());
  const std::optional<int> port = startListening(20000, 20999);
  ASSERT_TRUE(port.has_value()) << messageLog();
  // The file is saved when the start-up has read it.
  eventually([&] { return TempDir::read(confPath).find("Password=crypt:") != std::string::npos; });
  const std::string conf = TempDir::read(confPath);
  EXPECT_NE(conf.find("\nPkcs12Pin=crypt:"), std::string::npos) << conf;
  EXPECT_NE(conf.find("\nPassword=crypt:"), std::string::npos) << conf;
  EXPECT_EQ(conf.find("secret"), std::string::npos) << conf;
  EXPECT_EQ(conf.find("=pw\n"), std::string::npos) << conf;

  // The next start reads them back.
  ASSERT_TRUE(server_->signal(SIGTERM));
  ASSERT_EQ(server_->wait(), 0);
  std::filesystem::remove_all(dir_.file("logs"));
  const std::optional<int> again = startListening(20000, 20999);
  ASSERT_TRUE(again.has_value()) << messageLog();
  EXPECT_TRUE(endsWith(converse(*again, conversations[0]), conversations[0].ending));
  EXPECT_EQ(TempDir::read(confPath), conf);
}

TEST_F(Qelwyr, SigtermStopsTheServerAndItsLogsTellTheRun) {
  dir_.write("qelwyr.conf", config());
  const std::optional<int> port = startListening(20000, 20999);
  ASSERT_TRUE(port.has_value()) << messageLog();
  converse(*port, conversations[0]);
  converse(*port, conversations[2]);

  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_TRUE(server_->signal(SIGTERM));
  EXPECT_EQ(server_->wait(), 0);
  // The run loop looks at the stop flag every 500 ms; the rest is the shut-down.
  const auto stopTime = std::chrono::steady_clock::now() - signalled;
  EXPECT_LT(stopTime, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(stopTime).count() << " ms";

  struct Line {
    bool trace;
    const char* text;
  };
  const Line lines[] = {
      {false, " Start WYR Listener\n"},
      {false, " Stop WYR Listener\n"},
      {true, "Listen Port 0\n"},
      {true, "Create new EAP-MD5 Session "},
      {true, "Create new EAP-TLS Session "},
  };
  for (const Line& line : lines) {
    EXPECT_NE(logFile(line.trace).find(line.text), std::string::npos) << line.text << "\n" << logFile(line.trace);
  }
  // The console echoes both logs.
  const std::string console = server_->output();
  const auto started = console.find("\nStart WYR Listener\n");
  EXPECT_NE(started, std::string::npos) << console;
  EXPECT_NE(console.find("\nStop WYR Listener\n", started), std::string::npos) << console;
}

TEST_F(Qelwyr, ServesFromAPemFile) {
  dir_.write("server.pem", serverCert().pem() + serverCert().key().privatePem("secret"));
  dir_.write("qelwyr.conf", config("Pkcs12Pin=secret\n", "./server.pem"));
  const std::optional<int> port = startListening(20000, 20999);
  ASSERT_TRUE(port.has_value()) << messageLog();
  const std::string out = converse(*port, conversations[2]);
  EXPECT_TRUE(endsWith(out, conversations[2].ending)) << out;
}

}  // namespace
}  // namespace qel::test
