// The server in its certificate-store mode (PkiType=CSP-HW) as a user runs it: the built
// qelwyr copied into a directory of the test, its certificate and key in a certificate
// store and key storage made by the test (QEL_CERT_STORE_ROOT, QEL_KEY_STORAGE_ROOT), and
// EAP-TLS conversations of the test client against it on loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qelwyr/wyrtest/WyrTestClient.h"
#include "support/ChildProgram.h"
#include "support/Eventually.h"
#include "support/LoopbackSocket.h"
#include "support/OpenSslCli.h"
#include "support/ServerLogs.h"
#include "support/TempDir.h"
#include "support/TestCertStore.h"
#include "support/TestKeyFile.h"
#include "support/TestPki.h"
#include "x509/TlsHelper.h"

namespace qel::test {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> programVariables = {"NOTIFY_SOCKET", "QEL_KEY_FILE", "QEL_SYSTEMD_UNIT_DIR",
                                                   "QEL_SYSTEMCTL"};
// The same four names as the list in QelwyrFixture.h; every ChildProgram started in this file gets
// them as its last argument.
const char* const successful = "*** WYR successful ***\n";

// Built once per process and shared by every test here. Its key, sharedRsa(3), differs from the
// server keys 0, 1 and 2 used below. Its CN "Store e2e CA" is what the CertIssuer pattern "Store
// e2e*" in run's configuration matches.
const Cert& storeCa() {
  static const Cert cert = CertBuilder().subject("/O=Qel/CN=Store e2e CA").ca().key(Key::sharedRsa(3)).build();
  return cert;
}

// The subject CN is "qelwyr" plus a suffix, so the pattern "qelwyr*" given to start matches it.
// The certificate is issued by storeCa, and the lifetime sets its end; for example, 24h * 30 makes
// it end 30 days after it is built.
Cert serverCert(const std::string& name, const Key& key, std::chrono::seconds lifetime) {
  return CertBuilder().subject("/O=Qel/CN=" + name).issuedBy(storeCa()).key(key).notAfter(lifetime).build();
}

class QelwyrCertStore : public testing::Test {
 protected:
  // A fresh TempDir per test keeps copy_file from finding an existing target, which it would
  // refuse to overwrite.
  void SetUp() override {
    TlsHelperInit();
    program_ = dir_.file("qelwyr");
    std::filesystem::copy_file(QELWYR_PROGRAM, program_);
    writeKeyFile(dir_.file("qel.keys"));
  }

  // The server is released before the TLS helper is cleaned up, in the reverse order of SetUp.
  void TearDown() override {
    server_.reset();
    TlsHelperCleanup();
  }

  // Starts the server in the certificate-store mode on a free loopback port; the port, or
  // nothing when it does not listen.
  std::optional<int> start(const std::string& subject, int port = 0) {
    // Port 0 means any free port. A LoopbackSocket is opened only to learn one, and its scope ends
    // before run so that the server can bind that port.
    if (port == 0) {
      const LoopbackSocket probe;
      port = probe.port();
    }
    run(subject, port);
    // The || short-circuits, so the log is read only for a child that started. Either failure
    // gives nullopt, which callers assert against with the message log attached.
    if (!server_->started() || !waitForLogLine(dir_.file("logs"), "Start WYR Listener")) return std::nullopt;
    return port;
  }

  // Runs the server in the certificate-store mode; it is in server_.
  void run(const std::string& subject, int port) {
    // LogPath ./logs is relative to dir_, which is the child's working directory. The only user is
    // the EAP-TLS user "tlsuser", the name converse asks for. LocalIpAddr keeps the server on
    // loopback.
    dir_.write("qelwyr.conf", "[General]\nLogLevel=9\nLogPath=./logs\nPkiType=CSP-HW\nCertSubject=" + subject +
                                  "\nCertIssuer=Store e2e*\nPort=" + std::to_string(port) +
                                  "\nLocalIpAddr=127.0.0.1\n[WYR-USER tls]\nUsername=tlsuser\nEAP-Type=TLS\n");
    // Assigning replaces any earlier server_, so a test calls run again only after it has reset
    // the previous one.
    server_ = std::make_unique<ChildProgram>(program_, std::vector<std::string>{"-logtoconsole"},
                                             std::vector<std::string>{}, dir_.path(), programVariables);
  }

  // One EAP-TLS conversation of the client's library; its printout.
  std::string converse(int port, WyrTestClient::TlsVersion version) const {
    // The client prints into a file, which is then read back as the conversation's printout.
    const std::string path = dir_.file("client.out");
    std::FILE* out = std::fopen(path.c_str(), "w");
    {
      // The inner block ends the client's lifetime before fclose, so nothing it holds writes to a
      // closed FILE.
      WyrTestClient client("127.0.0.1", WyrTestClient::Settings{port, out, {}});
      client.RunTlsTest("tlsuser", version);
    }
    std::fclose(out);
    return TempDir::read(path);
  }

  // Gives "" when there is no message log yet, for example when the server died before logging.
  std::string messageLog() const { return messageLogIn(dir_.file("logs")).value_or(""); }

  TempDir dir_;
  TestCertStore store_;
  std::string program_;
  std::unique_ptr<ChildProgram> server_;
};

// text "ab\n*** WYR successful ***\n" ends with successful. A text shorter than the ending fails
// the size check before compare runs.
bool endsWith(const std::string& text, const std::string& ending) {
  return text.size() >= ending.size() && text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

TEST_F(QelwyrCertStore, ConversationsWithEachKindOfKey) {
  struct Case {
    const char* what;
    Key key;
    TestCertStore::Provider provider;
  };
  const Case cases[] = {
      {"RSA through CNG", Key::sharedRsa(0), TestCertStore::Provider::cng},
      {"RSA through CryptoAPI", Key::sharedRsa(1), TestCertStore::Provider::capi},
      {"P-256 through CNG", Key::sharedEc(0), TestCertStore::Provider::cng},
  };
  // Each case starts from an empty store and empty logs. Otherwise the previous case's
  // certificate, which also matches "qelwyr*", could be chosen, and the log checks would see old
  // lines.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(store_.storeDirectory());
    std::filesystem::remove_all(dir_.file("logs"));
    const std::string name = std::string("qelwyr ") + c.what;
    store_.add("server.der", serverCert(name, c.key, 24h * 30), "server", c.provider);
    const std::optional<int> port = start("qelwyr*");
    ASSERT_TRUE(port.has_value()) << messageLog() << server_->output();
    // Both TLS versions are run against the same running server, and each must show this case's
    // subject.
    for (const auto version : {WyrTestClient::TlsVersion::tls12, WyrTestClient::TlsVersion::tls10}) {
      const std::string out = converse(*port, version);
      EXPECT_TRUE(endsWith(out, successful)) << out;
      EXPECT_NE(out.find("Subject : /O=Qel/CN=" + name + "\n"), std::string::npos) << out;
    }
    // The server is reset so that the next case starts a new one with a new certificate.
    server_.reset();
  }
}

TEST_F(QelwyrCertStore, ARenewedCertificateIsUsedWithoutARestart) {
  // The container name "old" holds this certificate's key, sharedRsa(0).
  store_.add("2024.der", serverCert("qelwyr old", Key::sharedRsa(0), 24h * 30), "old");
  const std::optional<int> port = start("qelwyr*");
  ASSERT_TRUE(port.has_value()) << messageLog();
  ASSERT_TRUE(endsWith(converse(*port, WyrTestClient::TlsVersion::tls12), successful));

  // The renewal: a certificate that lasts longer, with a key of its own.
  store_.add("2025.der", serverCert("qelwyr renewed", Key::sharedRsa(1), 24h * 400), "renewed");
  std::string out;
  // The server picks up the new certificate on its own at some point, so the conversation is
  // retried until the printout shows the renewed subject.
  EXPECT_TRUE(eventually([&] {
    out = converse(*port, WyrTestClient::TlsVersion::tls12);
    return out.find("Subject : /O=Qel/CN=qelwyr renewed\n") != std::string::npos;
  }));
  EXPECT_TRUE(endsWith(out, successful)) << out;
  // A TLS 1.0 conversation after the switch must succeed too, so both versions use the renewed
  // context.
  EXPECT_TRUE(endsWith(converse(*port, WyrTestClient::TlsVersion::tls10), successful));
  EXPECT_NE(messageLog().find(" Server certificate changed, TLS context renewed\n"), std::string::npos)
      << messageLog();
}

TEST_F(QelwyrCertStore, WithoutAMatchingCertificateTheServerDoesNotStart) {
  store_.add("server.der", serverCert("qelwyr", Key::sharedRsa(0), 24h * 30), "server");
  // CertSubject matches no certificate in the store, so the server must exit before it listens.
  // That is why there are no Port and LocalIpAddr settings. PkiType is in lower case here, unlike
  // in run.
  dir_.write("qelwyr.conf",
             "[General]\nLogPath=./logs\nPkiType=csp-hw\nCertSubject=somebody else\n"
             "[WYR-USER tls]\nUsername=tlsuser\nEAP-Type=TLS\n");
  ChildProgram server(program_, {"-logtoconsole"}, {}, dir_.path(), programVariables);
  // The exit status 1 is the failed start that the log line below explains.
  EXPECT_EQ(server.wait(), 1);
  EXPECT_NE(messageLog().find(" Can't load Certificate\n"), std::string::npos) << messageLog();
}

// A renewal whose certificate lands before its key: the old certificate serves until the key
// is there, then the new one, without a restart and without a failed conversation.
TEST_F(QelwyrCertStore, ARenewalThatComesBeforeItsKeyWaitsForIt) {
  store_.add("2024.der", serverCert("qelwyr old", Key::sharedRsa(0), 24h * 30), "old");
  const std::optional<int> port = start("qelwyr*");
  ASSERT_TRUE(port.has_value()) << messageLog();

  const Cert renewed = serverCert("qelwyr renewed", Key::sharedRsa(1), 24h * 400);
  // This provider file is written by hand before the certificate. It names the container
  // "renewed", in which no key exists yet, so the certificate lands without its key.
  TestCertStore::writeFile(store_.storeDirectory() + "/2025.prov",
                           "ContainerName=renewed\nProvName=Microsoft Software Key Storage Provider\nFlags=0x20\n");
  store_.add("2025.der", renewed);
  // The quoted CN in the log shows that the server has looked at the renewed certificate. Only
  // after that does the test check that it was passed over.
  ASSERT_TRUE(eventually([&] { return messageLog().find("\"qelwyr renewed\" until ") != std::string::npos; }));
  EXPECT_NE(messageLog().find(" passed over: no key (0x80090016)\n"), std::string::npos) << messageLog();
  // While the key is missing, the old certificate must still serve.
  std::string out = converse(*port, WyrTestClient::TlsVersion::tls12);
  EXPECT_TRUE(endsWith(out, successful)) << out << messageLog();
  EXPECT_NE(out.find("Subject : /O=Qel/CN=qelwyr old\n"), std::string::npos) << out;

  // Once the key is in its container, the renewed certificate must take over without a restart.
  store_.addKey("renewed", renewed.key());
  EXPECT_TRUE(eventually([&] {
    out = converse(*port, WyrTestClient::TlsVersion::tls12);
    return out.find("Subject : /O=Qel/CN=qelwyr renewed\n") != std::string::npos;
  }));
  EXPECT_TRUE(endsWith(out, successful)) << out;
  EXPECT_EQ(messageLog().find("internal error"), std::string::npos) << messageLog();
}

// A certificate removed while the server runs: conversations fail, and the message log says
// why, not only that TLS failed.
TEST_F(QelwyrCertStore, ARemovedCertificateSaysWhyConversationsFail) {
  store_.add("server.der", serverCert("qelwyr", Key::sharedRsa(0), 24h * 30), "server");
  const std::optional<int> port = start("qelwyr*");
  ASSERT_TRUE(port.has_value()) << messageLog();
  // Only the certificate is removed; the server keeps running and must notice it.
  store_.remove("server.der");
  ASSERT_TRUE(
      eventually([&] { return messageLog().find(" CSP: Init: Certificate not found\n") != std::string::npos; }));
  // The conversation after the removal must not succeed.
  const std::string out = converse(*port, WyrTestClient::TlsVersion::tls12);
  EXPECT_FALSE(endsWith(out, successful)) << out;
  // The key operation the handshake asked for, and why it failed.
  EXPECT_NE(messageLog().find(": no handle! (no cert found?)\n"), std::string::npos) << messageLog();
}

// Certificates that do not qualify are passed over at the start, each with a line in the
// message log; the start fails only when no certificate with a usable key is left.
TEST_F(QelwyrCertStore, CertificatesPassedOverAtTheStart) {
  const Cert keyed = serverCert("qelwyr", Key::sharedRsa(0), 24h * 30);
  // Same CN as keyed, but it ends later and is added below without a key, so it is preferred only
  // if its missing key is ignored.
  const Cert later = serverCert("qelwyr", Key::sharedRsa(1), 24h * 400);
  const Cert selfSigned =
      CertBuilder().subject("/O=Qel/CN=qelwyr demo").key(Key::sharedRsa(2)).notAfterText("301231235959Z").build();
  // These are the path of container "server"'s key file and its directory, which the chmod cases
  // change after add has created them.
  const std::string key = store_.keyFile("server");
  const std::string keyDir = std::filesystem::path(key).parent_path();
  struct Case {
    const char* what;
    std::function<void()> arrange;
    bool starts;
    std::string line;
  };
  // Cases with starts true still have keyed usable, so the server starts. In the two chmod cases
  // the only key becomes unusable, so the start fails.
  const Case cases[] = {
      {"a certificate without key that ends later",
       [&] {
         store_.add("a.der", keyed, "server");
         store_.add("b.der", later);
       },
       true, " passed over: no key (0x8009200b)\n"},
      {"a self-signed certificate, as the demo's",
       [&] {
         store_.add("a.der", keyed, "server");
         store_.add("demo.der", selfSigned, "demo");
       },
       true, " CSP: certificate \"qelwyr demo\" until 2030-12-31 passed over: self-issued\n"},
      {"a key file open to others",
       [&] {
         store_.add("a.der", keyed, "server");
         ::chmod(key.c_str(), 0644);
       },
       false,
       " passed over: key unusable: Key file " + key + " is open to group or others (mode 0644); it must be 0600\n"},
      {"a key directory others may write",
       [&] {
         store_.add("a.der", keyed, "server");
         ::chmod(keyDir.c_str(), 0777);
       },
       false, " passed over: key unusable: Key directory " + keyDir + " is writable by others (mode 0777)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(store_.storeDirectory());
    // The key root is removed as well, so that modes changed by an earlier case do not carry over.
    std::filesystem::remove_all(store_.keyRoot());
    std::filesystem::remove_all(dir_.file("logs"));
    // The store directory is recreated empty before each case adds its files.
    std::filesystem::create_directories(store_.storeDirectory());
    c.arrange();
    if (c.starts) {
      const std::optional<int> port = start("qelwyr*");
      ASSERT_TRUE(port.has_value()) << messageLog();
      const std::string out = converse(*port, WyrTestClient::TlsVersion::tls12);
      EXPECT_TRUE(endsWith(out, successful)) << out;
      EXPECT_NE(out.find("Subject : /O=Qel/CN=qelwyr\n"), std::string::npos) << out;
      server_.reset();
    } else {
      // The port from a temporary LoopbackSocket is free at the time. The server is expected to
      // exit with 1 before it binds it.
      run("qelwyr*", LoopbackSocket().port());
      EXPECT_EQ(server_->wait(), 1);
      EXPECT_NE(messageLog().find(" Can't load Certificate\n"), std::string::npos) << messageLog();
    }
    // In every case, whether or not the server starts, the message log must hold that case's line.
    EXPECT_NE(messageLog().find(c.line), std::string::npos) << messageLog();
  }
}

// The test client's program on its fixed port; skipped while another process holds it.
TEST_F(QelwyrCertStore, TheWyrtestProgram) {
  // The port is free only if a socket can be bound to it here. Otherwise the test is skipped
  // rather than failed.
  if (!LoopbackSocket(WyrTestClient::serverPort).bound()) {
    GTEST_SKIP() << "port " << WyrTestClient::serverPort << " is in use";
  }
  const std::string wyrtest = dir_.file("wyrtest");
  std::filesystem::copy_file(WYRTEST_PROGRAM, wyrtest);
  store_.add("server.der", serverCert("qelwyr program", Key::sharedRsa(0), 24h * 30), "server");
  // The port can still be taken between the probe and the server's bind; that case is skipped too.
  if (!start("qelwyr*", WyrTestClient::serverPort)) {
    GTEST_SKIP() << "port " << WyrTestClient::serverPort << " was taken before the server bound it";
  }
  for (const char* mode : {"tls", "tls10"}) {
    SCOPED_TRACE(mode);
    // timeout limits each run of the wyrtest program to 20 seconds, so a hung conversation ends
    // with a nonzero exit code instead of stalling the test.
    const CliResult result = runProgram("timeout", {"20", wyrtest, mode, "tlsuser", "127.0.0.1"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(endsWith(result.out, successful)) << result.out;
  }
}

}  // namespace
}  // namespace qel::test
