// Start-up of the server from qelwyr.conf: each step's failure, the settings it reads, the
// secrets it writes back enciphered, and a start that serves EAP-MD5 and EAP-TLS with the
// certificate and key of its PKI session.
#include "qelwyr/service/StartServer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ServiceFixture.h"
#include "pal/Text.h"
#include "qelwyr/WyrSrv.h"
#include "support/EapTestClient.h"
#include "support/EapTlsClient.h"
#include "support/Eventually.h"
#include "support/LoopbackSocket.h"
#include "support/RunInChild.h"
#include "util/UdpSrv.h"
#include "x509/ConfigCipher.h"

namespace qel::test {
namespace {

constexpr const char* logsHere = "[General]\nLogPath=./logs\n";
constexpr const char* pkcs12Here = "[General]\nLogPath=./logs\nPkcs12FileName=./server.p12\nPkcs12Pin=1234\n";
constexpr const char* users =
    "[WYR-USER md5]\nUsername=abc\nPassword=s3cret\nEAP-Type=MD5\n"
    "[WYR-USER tls]\nUsername=tlsuser\nEAP-Type=TLS\n";

class Start : public ServiceTest {
 protected:
  void TearDown() override {
    server_.reset();
    session_.reset();
    ServiceTest::TearDown();
  }

  // Starts a fresh server from the configuration text (none when empty) with the console
  // echo on; what it printed goes to console_ and errors_.
  bool start(const std::string& config) {
    if (!config.empty()) dir_.write("qelwyr.conf", config);
    server_.reset();
    session_.reset();
    server_ = std::make_unique<WyrSrv>();
    server_->SetLogToConsole(true);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool started = StartServer(*server_, program(), session_);
    errors_ = testing::internal::GetCapturedStderr();
    console_ = testing::internal::GetCapturedStdout();
    return started;
  }

  std::unique_ptr<WyrSrv> server_;
  WyrPkiSession session_;
  std::string console_;
  std::string errors_;
};

TEST_F(Start, EachFailingStepEndsTheStartWithItsMessage) {
  struct Case {
    const char* name;
    std::string config;
    std::function<void()> arrange;
    std::string message;  // on the console (and in the message log when it is open)
    bool logged;          // whether the message log holds it
    bool storesPin = false;  // the plain PIN was read before the failure and is stored enciphered
    std::string reason = {};   // the lines that say why, before the message
  };
  const std::string d = dir_.path();
  const std::string pkcs12Enciphered = std::string(logsHere) + "Pkcs12FileName=./server.p12\nPkcs12Pin=crypt:" +
                                       ConfigStringToHex(FakePkcs12::pin) + "\n";
  const std::string md5Enciphered =
      "[WYR-USER md5]\nUsername=abc\nPassword=crypt:" + ConfigStringToHex("s3cret") + "\nEAP-Type=MD5\n";
  // The secrets were written under the keys of qel.keys; the key file was replaced since.
  const auto otherKeys = [this] {
    writePkcs12();
    ConfigKeyFile::setPath(writeKeyFile(dir_.file("other.keys"), keyFileText(std::string(48, 'a'))));
  };
  const std::string notDeciphered = " cannot be deciphered with the keys of " + d + "/other.keys\n";
  const std::vector<Case> cases = {
      {"log directory under a file", "[General]\nLogPath=./file/logs\n", [this] { dir_.write("file", "x"); },
       "Cant create log directory " + d + "/file/logs", false},
      {"no log directory", "[General]\nLogLevel=3\n", {}, "Cant create log directory ", false},
      {"no key file", logsHere, [this] { ConfigKeyFile::setPath(dir_.file("none.keys")); },
       "Key file " + d + "/none.keys not found", true},
      {"no PKCS#12 file", pkcs12Here, {}, "PKCS12 file " + d + "/server.p12 not found", true},
      {"absolute PKCS#12 path", std::string(logsHere) + "Pkcs12FileName=" + d + "/abs.p12\n", {},
       "PKCS12 file " + d + "/abs.p12 not found", true},
      {"PKCS#12 file that does not open", pkcs12Here, [this] { dir_.write("server.p12", "garbage"); },
       "Cant open PKI Session", true},
      {"wrong PIN", std::string(logsHere) + "Pkcs12FileName=./server.p12\nPkcs12Pin=4321\n",
       [this] { writePkcs12(); }, "Wrong PKCS#12 PIN ", true, true},
      {"no PIN", std::string(logsHere) + "Pkcs12FileName=./server.p12\n", [this] { writePkcs12(); },
       "Wrong PKCS#12 PIN ", true},
      {"PIN written under other keys", pkcs12Enciphered, otherKeys, "Wrong PKCS#12 PIN ", true, false,
       "Pkcs12Pin in configuration group General" + notDeciphered},
      {"no certificate", pkcs12Here,
       [this] {
         writePkcs12();
         FakePkcs12::settings().withCert = false;
       },
       "Can't load Certificate", true, true},
      {"certificate without private key", pkcs12Here,
       [this] {
         writePkcs12();
         FakePkcs12::settings().withKey = false;
       },
       "Can't load Private Key", true, true},
      {"certificate store without a match", std::string(logsHere) + "PkiType=csp-hw\nCertSubject=CN=x\n",
       {}, "Can't load Certificate", true, false,
       "CSP: Init: The CSP Certificate store could not be opened\n"},
      {"EAP-MD5 password written under other keys", pkcs12Here + md5Enciphered, otherKeys,
       "Missing Password in configuration group WYR-USER md5", true, true,
       "Password in configuration group WYR-USER md5" + notDeciphered},
      {"bad user group", std::string(pkcs12Here) + "[WYR-USER a]\nUsername=a\nEAP-Type=PEAP\n",
       [this] { writePkcs12(); }, "Wrong EAP-Type (PEAP) in configuration group WYR-USER a", true, true},
      {"log path is a file", "[General]\nLogPath=./file\n", [this] { dir_.write("file", "x"); },
       "Cant write log files in " + d + "/file", false},
      {"port beyond 65535", std::string(logsHere) + "Port=70000\n", {},
       "Invalid Port (70000) in configuration group General", true},
      {"negative port", std::string(logsHere) + "Port=-1\n", {}, "Invalid Port (-1) in configuration group General",
       true},
      {"port beyond 32 bits", std::string(logsHere) + "Port=99999999999\n", {},
       "Invalid Port (99999999999) in configuration group General", true},
      {"port with a tail", std::string(logsHere) + "Port=12x\n", {}, "Invalid Port (12x) in configuration group General",
       true},
      {"port that is no number", std::string(logsHere) + "Port=abc\n", {},
       "Invalid Port (abc) in configuration group General", true},
      {"syslog port beyond 65535", std::string(logsHere) + "[Syslog]\nPort=65536\n", {},
       "Invalid Port (65536) in configuration group Syslog", true},
      // Opening a FIFO would wait for a writer for ever.
      {"PKCS#12 file that is a FIFO", pkcs12Here, [this] { ASSERT_EQ(::mkfifo(dir_.file("server.p12").c_str(), 0600), 0); },
       "PKCS12 file " + d + "/server.p12 is no regular file", true},
      {"PKCS#12 file that is a directory", pkcs12Here, [this] { dir_.makeDir("server.p12"); },
       "PKCS12 file " + d + "/server.p12 is no regular file", true},
      // Its enciphered form would pass the longest line a configuration file may hold.
      {"password too long to be stored enciphered",
       pkcs12Enciphered + "[WYR-USER md5]\nUsername=abc\nPassword=" + std::string(250, 'p') +
           "\nEAP-Type=MD5\n",
       [this] { writePkcs12(); }, "Password in configuration group WYR-USER md5 cannot be stored enciphered", true},
      // A secret on a line too long to be read is named, not taken for a wrong or missing one.
      {"PIN on a line too long to be read",
       std::string(logsHere) + "Pkcs12FileName=./server.p12\nPkcs12Pin=" + std::string(520, '1') + "\n",
       [this] { writePkcs12(); }, "Line of Pkcs12Pin in configuration group General too long (511 characters or more): not read",
       true},
      {"password on a line too long to be read",
       pkcs12Enciphered + "[WYR-USER md5]\nUsername=abc\n Password =" + std::string(520, 'p') + "\nEAP-Type=MD5\n",
       [this] { writePkcs12(); },
       "Line of Password in configuration group WYR-USER md5 too long (511 characters or more): not read", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(logDir());
    std::filesystem::remove_all(dir_.file("server.p12"));
    ConfigKeyFile::setPath(dir_.file("qel.keys"));
    FakePkcs12::settings().withCert = true;
    FakePkcs12::settings().withKey = true;
    if (c.arrange) c.arrange();
    EXPECT_FALSE(start(c.config));
    // A failed start leaves the file as it was, but for a plain secret it had read.
    const std::string stored = TempDir::read(dir_.file("qelwyr.conf"));
    if (c.storesPin) {
      EXPECT_NE(stored.find("\nPkcs12Pin=crypt:"), std::string::npos) << stored;
    } else {
      EXPECT_EQ(stored, c.config);
    }
    EXPECT_EQ(console_, c.reason + c.message + "\n");
    EXPECT_EQ(errors_, "");
    const auto log = messageLog();
    ASSERT_EQ(log.has_value(), c.logged);
    if (c.logged) {
      EXPECT_NE(log->find(" " + c.message + "\n"), std::string::npos) << *log;
    }
    EXPECT_EQ(server_->Listener().boundPort(), 0);
  }
}

TEST_F(Start, AnOverlongLineWithoutSecretIsNamedAndTheStartGoesOn) {
  writePkcs12();
  ASSERT_TRUE(start(std::string(pkcs12Here) + "CertIssuer=" + std::string(520, 'i') + "\n" + users)) << console_;
  EXPECT_EQ(console_,
            "Line of CertIssuer in configuration group General too long (511 characters or more): not read\n"
            "Start WYR Listener\n");
}

// A server that cannot write its logs does not run silently: without the console echo the
// message goes to standard error (and to the system log).
TEST_F(Start, LogFilesThatCannotBeWrittenAreReportedOnStandardError) {
  dir_.write("file", "x");
  server_ = std::make_unique<WyrSrv>();
  dir_.write("qelwyr.conf", "[General]\nLogPath=./file\n");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(StartServer(*server_, program(), session_));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Cant write log files in " + dir_.file("file") + "\n");
}

// A plain secret must not stay in the file unnoticed: a file that cannot be written back
// stops the start, which names the file.
TEST_F(Start, SecretsThatCannotBeWrittenBackStopTheStart) {
  writePkcs12();
  const std::string config = std::string(pkcs12Here) + users;
  dir_.write("qelwyr.conf", config);
  dir_.makeDir("logs");
  // The service user may read its directory but not write it; root may write anywhere, so
  // the start runs as another user.
  const auto readable = std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                        std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                        std::filesystem::perms::others_exec;
  std::filesystem::permissions(dir_.path(), readable);
  std::filesystem::permissions(dir_.file("qelwyr.conf"), readable);
  std::filesystem::permissions(dir_.file("server.p12"), readable);
  std::filesystem::permissions(logDir(), std::filesystem::perms::all);
  const int result = runInChild([&] {
    if (!dropRoot()) return 10;
    // The key file must belong to whoever reads it.
    ConfigKeyFile::setPath(writeKeyFile(logDir() + "/qel.keys"));
    server_ = std::make_unique<WyrSrv>();
    if (StartServer(*server_, program(), session_)) return 11;
    return messageLog().value_or("").find(" Cant write configuration file " + dir_.file("qelwyr.conf") +
                                          ": its secrets stay in clear\n") != std::string::npos
               ? 0
               : 12;
  });
  std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all);
  EXPECT_EQ(result, 0) << messageLog().value_or("<no message log>");
  EXPECT_EQ(TempDir::read(dir_.file("qelwyr.conf")), config);
}

// A symbolic link stays one: the file it names gets the enciphered secrets.
TEST_F(Start, ASymbolicallyLinkedConfigurationKeepsItsLinkAndItsTargetIsEnciphered) {
  writePkcs12();
  dir_.makeDir("etc");
  dir_.write("etc/qelwyr.conf", std::string(pkcs12Here) + users);
  std::filesystem::create_symlink("etc/qelwyr.conf", dir_.file("qelwyr.conf"));
  ASSERT_TRUE(start("")) << console_;
  EXPECT_TRUE(std::filesystem::is_symlink(dir_.file("qelwyr.conf")));
  const std::string stored = TempDir::read(dir_.file("etc/qelwyr.conf"));
  EXPECT_NE(stored.find("\nPkcs12Pin=crypt:"), std::string::npos) << stored;
  EXPECT_NE(stored.find("\nPassword=crypt:"), std::string::npos) << stored;
  EXPECT_EQ(stored.find("s3cret"), std::string::npos) << stored;
}

TEST_F(Start, AMissingConfigurationFileIsReportedOnStandardError) {
  EXPECT_FALSE(start(""));
  EXPECT_EQ(errors_, "Configuration file " + dir_.path() + "/qelwyr.conf not found\n");
  EXPECT_EQ(console_, "");
}

TEST_F(Start, SyslogKeysThatAreMissingReadAsZero) {
  LoopbackSocket receiver;
  ASSERT_TRUE(receiver.bound());
  const std::string syslog = "[Syslog]\nHost=127.0.0.1\nPort=" + std::to_string(receiver.port()) + "\nLogEnabled=1\n";
  // A fresh server would send with facility 24001; the missing key makes it 0.
  EXPECT_FALSE(start(pkcs12Here + syslog));
  EXPECT_EQ(receiver.receive(), "<1>PKCS12 file " + dir_.path() + "/server.p12 not found");
  EXPECT_FALSE(start(pkcs12Here + syslog + "LogFacility=2\n"));
  EXPECT_EQ(receiver.receive(), "<17>PKCS12 file " + dir_.path() + "/server.p12 not found");
  // Traces are off unless enabled: nothing else arrived.
  EXPECT_EQ(receiver.receive(0), std::nullopt);
}

TEST_F(Start, TracesReachSyslogWithTheirOwnSwitchAndFacility) {
  writePkcs12();
  LoopbackSocket receiver;
  ASSERT_TRUE(receiver.bound());
  const std::string syslog = "[Syslog]\nHost=127.0.0.1\nPort=" + std::to_string(receiver.port()) +
                             "\nLogEnabled=1\nLogFacility=2\n";
  struct Case {
    const char* name;
    std::string keys;
    std::vector<std::string> datagrams;  // in the order sent
  };
  const Case cases[] = {
      // The listener traces the port it bound (the first free one from 20000 on).
      {"traces enabled", "TraceEnabled=1\nTraceFacility=3\n", {"<25>Listen Port ", "<17>Start WYR Listener"}},
      {"traces not enabled", "TraceFacility=3\n", {"<17>Start WYR Listener"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(start(std::string(pkcs12Here) + "LogLevel=2\n" + users + syslog + c.keys)) << console_;
    const std::string port = std::to_string(server_->Listener().boundPort());
    for (std::string datagram : c.datagrams) {
      if (datagram.ends_with("Port ")) datagram += port;
      EXPECT_EQ(receiver.receive(), datagram);
    }
    EXPECT_EQ(receiver.receive(0), std::nullopt);
  }
}

TEST_F(Start, AStartServesItsUsersWithTheSessionsCertificateAndWritesSecretsBackEnciphered) {
  writePkcs12();
  const std::string config = std::string(pkcs12Here) + "LogLevel=2\n" + users;
  ASSERT_TRUE(start(config)) << console_;
  // Without "Port" the listener takes the first free port from 20000 on.
  const int port = server_->Listener().boundPort();
  EXPECT_GE(port, UdpSrv::firstFreePort);
  EXPECT_LE(port, UdpSrv::lastFreePort);
  EXPECT_EQ(console_, "Listen Port " + std::to_string(port) + "\nStart WYR Listener\n");

  const std::string stored = TempDir::read(dir_.file("qelwyr.conf"));
  EXPECT_NE(stored.find("\nPkcs12Pin=crypt:" + ConfigStringToHex("1234") + "\n"), std::string::npos) << stored;
  EXPECT_NE(stored.find("\nPassword=crypt:" + ConfigStringToHex("s3cret") + "\n"), std::string::npos) << stored;
  EXPECT_EQ(stored.find("1234"), std::string::npos) << stored;
  EXPECT_EQ(stored.find("s3cret"), std::string::npos) << stored;

  // The users are loaded: abc gets an answer of its EAP-MD5 session, not the Failure.
  EapTestClient md5(port);
  const auto answer = md5.exchange(EapTestClient::identity(1, "abc"));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(static_cast<int>((*answer)[0]), 2) << bytesToHex(answer->data(), answer->size(), ' ');

  // The TLS handshake succeeds only with the certificate and a key that matches it.
  EapTestClient eap(port);
  EapTlsClient::Options options;
  options.trust = FakePkcs12::settings().serverCert;
  EapTlsClient tls(eap, options);
  const auto last = tls.run(tls.start("tlsuser", 1));
  EXPECT_TRUE(tls.handshakeDone());
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(static_cast<int>((*last)[0]), 3) << "EAP Success";

  // The enciphered secrets serve the next start as well, and leave the file as it is.
  ASSERT_TRUE(start(""));
  EXPECT_EQ(TempDir::read(dir_.file("qelwyr.conf")), stored);
}

TEST_F(Start, ListensOnTheConfiguredLocalAddressOnly) {
  writePkcs12();
  // A port that was free on 127.0.0.2 a moment ago.
  const int port = LoopbackSocket("127.0.0.2", 0).port();
  ASSERT_NE(port, 0);
  const std::string listen = "LocalIpAddr=127.0.0.2\nPort=" + std::to_string(port) + "\n";
  ASSERT_TRUE(start(std::string(pkcs12Here) + "LogLevel=2\n" + listen + users)) << console_;
  EXPECT_EQ(console_, "Listen Port 127.0.0.2:" + std::to_string(port) + "\nStart WYR Listener\n");
  // The server holds the port on 127.0.0.2 and leaves it free on 127.0.0.1, which a
  // listener on every address would not.
  EXPECT_FALSE(LoopbackSocket("127.0.0.2", port).bound());
  EXPECT_TRUE(LoopbackSocket(port).bound());
}

TEST_F(Start, AStopDuringTheBindRetryEndsTheStartAsAStart) {
  writePkcs12();
  LoopbackSocket taken(0, true);
  ASSERT_TRUE(taken.bound());
  dir_.write("qelwyr.conf",
             std::string(pkcs12Here) + "LogLevel=2\nPort=" + std::to_string(taken.port()) + "\n" + users);
  server_ = std::make_unique<WyrSrv>();
  bool started = false;
  std::thread starter([&] { started = StartServer(*server_, program(), session_); });
  const std::string attempt = "Listen attempt nr. 1 failed: IP = , Port = " + std::to_string(taken.port());
  eventually([&] { return traceLog().find(attempt) != std::string::npos; });
  SetWyrStopFlag(true);
  starter.join();
  EXPECT_TRUE(started);
  EXPECT_NE(traceLog().find(attempt), std::string::npos) << traceLog();
  EXPECT_TRUE(waitForLogLine("Start WYR Listener"));
  EXPECT_EQ(server_->Listener().boundPort(), 0);
}

}  // namespace
}  // namespace qel::test
