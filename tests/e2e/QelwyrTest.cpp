// The server and the test client as users run them: the built qelwyr (and wyrtest) copied
// into a directory of the test with qelwyr.conf, the key file qel.keys and the server's
// PKCS#12 file, started as children on loopback.
//
// wyrtest always talks to port 12521; the runs that must not depend on that port being free
// use the client's library with the port the server bound instead.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "QelwyrFixture.h"
#include "support/Eventually.h"
#include "support/LoopbackSocket.h"
#include "support/OpenSslCli.h"
#include "x509/ConfigCipher.h"
#include "x509/ConfigKeyFile.h"

namespace qel::test {
namespace {

const Conversation conversations[] = {
    {"md5", {"md5", "abc", "pw"}, "Send EAP Success  len=4\n*** WYR successful ***\n"},
    {"md5 with a wrong password", {"md5", "abc", "wrong"}, "  Password doesn't match\n*** WYR failed ***\n"},
    {"tls", {"tls", "tlsuser"}, "*** WYR successful ***\n"},
    {"tls10", {"tls10", "tlsuser"}, "*** WYR successful ***\n"},
    // The server's Failure ends the run: it is not the MD5 answer the client waits for.
    {"an unknown user", {"md5", "nobody", "pw"}, "Receive 5 bytes\n  code=failed, id=1, len=5, type=3\n"},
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
  const std::string p12 = TempDir::read(dir_.file("server.p12"));
  dir_.write("truncated.p12", p12.substr(0, p12.size() / 2));
  dir_.write("empty.p12", "");
  std::string noise(2000, '\0');
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 7919 + 13) & 0xFF);
  dir_.write("random.p12", noise);
  ASSERT_EQ(::mkfifo(dir_.file("fifo.p12").c_str(), 0600), 0);
  dir_.write("logfile", "");
  // Secrets stored enciphered, so that a failed start has nothing to write back.
  ConfigKeyFile::setPath(dir_.file("qel.keys"));
  const auto enciphered = [](std::string conf) {
    conf.replace(conf.find("Password=pw"), 11, "Password=crypt:" + ConfigStringToHex("pw"));
    return conf;
  };
  const std::string pin = "Pkcs12Pin=crypt:" + ConfigStringToHex("secret") + "\n";
  ConfigKeyFile::setPath("");
  struct Case {
    const char* what;
    std::optional<std::string> conf;
    std::string line;  // in the message log; on standard error when there is no configuration
    bool logged = true;  // false: on the console only (the echo of -logtoconsole)
  };
  const Case cases[] = {
      {"no configuration file", std::nullopt, "Configuration file " + dir_.file("qelwyr.conf") + " not found\n"},
      {"no PKCS#12 file", config("Pkcs12Pin=secret\n", "./missing.p12"),
       "PKCS12 file " + dir_.file("missing.p12") + " not found"},
      {"a wrong PIN", config("Pkcs12Pin=wrong\n"), "Wrong PKCS#12 PIN "},
      {"a PKCS#12 file without the key", config("Pkcs12Pin=secret\n", "./nokey.p12"),
       "Can't load Private Key"},
      {"a truncated PKCS#12 file", enciphered(config(pin, "./truncated.p12")),
       "PKCS12 file " + dir_.file("truncated.p12") + " is damaged or no PKCS#12 file"},
      {"an empty PKCS#12 file", enciphered(config(pin, "./empty.p12")),
       "PKCS12 file " + dir_.file("empty.p12") + " is damaged or no PKCS#12 file"},
      {"a PKCS#12 file of noise", enciphered(config(pin, "./random.p12")),
       "PKCS12 file " + dir_.file("random.p12") + " is damaged or no PKCS#12 file"},
      // Opening it would wait for a writer, where no SIGTERM reaches the start.
      {"a FIFO for the PKCS#12 file", enciphered(config(pin, "./fifo.p12")),
       "PKCS12 file " + dir_.file("fifo.p12") + " is no regular file"},
      {"a port beyond 65535", enciphered(config(pin + "Port=70000\n")),
       "Invalid Port (70000) in configuration group General"},
      {"a port that is no number", enciphered(config(pin + "Port=12x\n")),
       "Invalid Port (12x) in configuration group General"},
      {"a password too long to store enciphered",
       config(pin).replace(config(pin).find("Password=pw"), 11, "Password=" + std::string(240, 'p')),
       "Password in configuration group WYR-USER md5 cannot be stored enciphered"},
      {"a log path that is a file",
       enciphered(config(pin)).replace(config(pin).find("LogPath=./logs"), 14, "LogPath=./logfile"),
       "Cant write log files in " + dir_.file("logfile"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir_.file("logs"));
    std::filesystem::remove(dir_.file("qelwyr.conf"));
    if (c.conf) dir_.write("qelwyr.conf", *c.conf);
    ChildProgram& server = start();
    EXPECT_EQ(server.wait(), 1);
    if (!c.conf) {
      EXPECT_EQ(server.errors(), c.line);
      continue;
    }
    if (c.logged) {
      EXPECT_NE(messageLog().find(" " + c.line + "\n"), std::string::npos) << messageLog();
    } else {
      EXPECT_EQ(messageLogIn(dir_.file("logs")), std::nullopt);
    }
    EXPECT_NE(server.output().find(c.line + "\n"), std::string::npos) << server.output();
    EXPECT_EQ(messageLog().find("Start WYR Listener"), std::string::npos);
    // The cases with a plain PIN have it written back enciphered, as every start does.
    if (c.conf->find("Pkcs12Pin=crypt:") != std::string::npos) {
      EXPECT_EQ(TempDir::read(dir_.file("qelwyr.conf")), *c.conf) << "nothing changes on disk";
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
  // The run loop looks at the stop flag every 500 ms; the rest is the shut-down. The bound
  // leaves room for a loaded machine and still fails a loop that waits for its 10-second
  // schedule before it looks.
  const auto stopTime = std::chrono::steady_clock::now() - signalled;
  EXPECT_LT(stopTime, 4s) << std::chrono::duration_cast<std::chrono::milliseconds>(stopTime).count() << " ms";

  struct Line {
    bool trace;
    std::string text;
  };
  const Line lines[] = {
      {false, " Start WYR Listener\n"},
      {false, " Stop WYR Listener\n"},
      {true, " Listen Port " + std::to_string(*port) + "\n"},  // the port bound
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
