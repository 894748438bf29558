// The built qelwyr as users run it, for end-to-end tests: the program copied into a directory
// of the test with qelwyr.conf, the key file qel.keys and the server's PKCS#12 file, started
// as a child on loopback.
#pragma once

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
#include "support/ServerLogs.h"
#include "support/TempDir.h"
#include "support/TestKeyFile.h"
#include "support/TestPki.h"
#include "x509/TlsHelper.h"

namespace qel::test {

using namespace std::chrono_literals;

// Variables of the programs that the test's own environment must not lend them.
inline const std::vector<std::string> programVariables = {"NOTIFY_SOCKET", "QEL_KEY_FILE", "QEL_SYSTEMD_UNIT_DIR",
                                                          "QEL_SYSTEMCTL"};

inline const Cert& serverCert() {
  static const Cert cert = CertBuilder().subject("/O=Qel/CN=qelwyr e2e").key(Key::sharedRsa(0)).build();
  return cert;
}

// The UDP port in first..last that the process has bound, read from /proc.
inline std::optional<int> boundUdpPort(pid_t pid, int first, int last) {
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

// Waits until the server whose logs lie in logDir has started and listens on a port of
// first..last; that port, or nothing when it does not get there within 10 s.
inline std::optional<int> waitUntilListening(const ChildProgram& server, const std::string& logDir, int first,
                                             int last) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (messageLogIn(logDir).value_or("").find(" Start WYR Listener\n") != std::string::npos) {
      return boundUdpPort(server.pid(), first, last);
    }
    if (TempDir::read(logDir + "/trace.log").find("Listen attempt nr. 1 failed") != std::string::npos) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

// One run of the test client, and how its output ends.
struct Conversation {
  const char* what;
  std::vector<std::string> args;  // mode, user [, password]
  const char* ending;
};

inline bool endsWith(const std::string& text, const std::string& ending) {
  return text.size() >= ending.size() && text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

class Qelwyr : public testing::Test {
 protected:
  void SetUp() override {
    TlsHelperInit();
    install(dir_);
  }

  // Copies the program with its key file and the server's PKCS#12 file into dir; the
  // program's path there.
  static std::string install(const TempDir& dir) {
    const std::string program = dir.file("qelwyr");
    std::filesystem::copy_file(QELWYR_PROGRAM, program);
    writeKeyFile(dir.file("qel.keys"));
    writePkcs12(dir.file("server.p12"), serverCert(), "secret");
    return program;
  }

  void TearDown() override {
    server_.reset();
    TlsHelperCleanup();
  }

  // qelwyr.conf: the server's certificate file and further general settings, then an
  // EAP-MD5 and an EAP-TLS user.
  static std::string config(const std::string& general = "Pkcs12Pin=secret\n",
                            const std::string& pkcs12 = "./server.p12", int logLevel = 9) {
    return "[General]\nLogLevel=" + std::to_string(logLevel) + "\nLogPath=./logs\nPkcs12FileName=" + pkcs12 + "\n" +
           general +
           "[WYR-USER md5]\nUsername=abc\nPassword=pw\nEAP-Type=MD5\n"
           "[WYR-USER tls]\nUsername=tlsuser\nEAP-Type=TLS\n";
  }

  ChildProgram& start(const std::vector<std::string>& arguments = {"-logtoconsole"}) {
    server_ = startIn(dir_, arguments);
    return *server_;
  }

  // The program installed in dir, started there.
  static std::unique_ptr<ChildProgram> startIn(const TempDir& dir,
                                               const std::vector<std::string>& arguments = {"-logtoconsole"}) {
    auto server = std::make_unique<ChildProgram>(dir.file("qelwyr"), arguments, std::vector<std::string>{},
                                                 dir.path(), programVariables);
    EXPECT_TRUE(server->started());
    return server;
  }

  // Starts the server and waits until it listens on a port of first..last; that port, or
  // nothing when it does not get there.
  std::optional<int> startListening(int first, int last) {
    return waitUntilListening(start(), dir_.file("logs"), first, last);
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
  std::unique_ptr<ChildProgram> server_;
};

}  // namespace qel::test
