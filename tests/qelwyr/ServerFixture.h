// A WyrSrv on loopback for tests: its users from an ini text, its logs in a temporary
// directory, a clock the test sets, and the key file of the configuration ciphers.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

#include "pal/Text.h"
#include "qelwyr/WyrConfigFile.h"
#include "qelwyr/WyrSrv.h"
#include "qelwyr/WyrUsers.h"
#include "support/EapTestClient.h"
#include "support/Eventually.h"
#include "support/OpenSslTest.h"
#include "support/TempDir.h"
#include "support/TestKeyFile.h"
#include "util/IniFile.h"
#include "util/UdpSrv.h"
#include "x509/ConfigCipher.h"
#include "x509/ConfigKeyFile.h"

namespace qel::test {

// The cipher callbacks with which the server's configuration file reads and writes secrets.
inline void installConfigCipher(IniFile& file) {
  file.SetDecryptFunction(DecryptConfigValue);
  file.SetEncryptFunction(EncryptConfigValue);
}

inline std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (const int v : values) out += static_cast<char>(v);
  return out;
}

// Datagrams as hex with blanks, so that a failing comparison shows the bytes.
inline std::string hex(const std::optional<std::string>& data) {
  return data ? bytesToHex(data->data(), data->size(), ' ') : "<nothing>";
}

inline constexpr const char* md5Password = "s3cr3t pass";

// abc (MD5), tlsuser (TLS), off (MD5, disabled), lan (MD5, only from 10.0.0.0/24).
inline const std::string defaultUsers = std::string(R"(
[General]
LogLevel=10

[WYR-USER abc]
Username=abc
Password=)") + md5Password + R"(
EAP-Type=MD5

[WYR-USER tls]
Username=tlsuser
EAP-Type=TLS

[WYR-USER off]
Username=off
Password=x
EAP-Type=MD5
Enabled=0

[WYR-USER lan]
Username=lan
Password=x
EAP-Type=MD5
IPRange1=10.0.0.0-10.0.0.255
)";

class ServerTest : public OpenSslTest {
 protected:
  void SetUp() override {
    OpenSslTest::SetUp();
    ConfigKeyFile::setPath(writeKeyFile(dir_.file("qel.keys")));
  }

  void TearDown() override {
    server_.reset();
    ConfigKeyFile::setPath("");
    OpenSslTest::TearDown();
  }

  // A server with the users, its logs in the test directory, every trace level on and the
  // test's clock; configure changes settings before it listens on the first free port.
  void start(const std::string& users = defaultUsers, const std::function<void(WyrSrv&)>& configure = {}) {
    server_ = std::make_unique<WyrSrv>();
    server_->SetClock([this] { return now_.load(); });
    server_->SetLogLevel(10);
    if (configure) configure(*server_);
    server_->OpenLogs(dir_.path());
    IniFile file;
    installConfigCipher(file);
    file.SetText(users);
    std::string error;
    ASSERT_EQ(server_->Users().Load(file, error), 1) << error;
    ASSERT_EQ(listen(*server_), 1);
    port_ = server_->Listener().boundPort();
    ASSERT_GE(port_, UdpSrv::firstFreePort);
  }

  // Binds the server to the first free port; fixtures that need a TLS context give it here.
  virtual int listen(WyrSrv& server) { return server.Listen("", 0); }

  std::string traceLog() const { return TempDir::read(dir_.file("trace.log")); }

  std::string messageLog() const {
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      if (entry.path().filename().string().rfind("wyr", 0) == 0) text += TempDir::read(entry.path().string());
    }
    return text;
  }

  static std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (std::size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++count;
    return count;
  }

  // Waits (at most 5 s) until the trace log holds the text count times; the server writes
  // its traces while it handles a datagram, so this tells how far it has come.
  ::testing::AssertionResult waitForTrace(const std::string& needle, std::size_t count = 1) const {
    if (eventually([&] { return occurrences(traceLog(), needle) >= count; }, std::chrono::seconds(5))) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no trace \"" << needle << "\" in:\n" << traceLog();
  }

  // Waits until the server has finished the datagram whose answer came last: it answers
  // under the session-list lock and stamps the session's send time after the answer.
  void settle() const { server_->SessionCount(); }

  // Sends the packet and waits until the server has traced the text once more.
  ::testing::AssertionResult sendAndWait(const EapTestClient& client, const std::string& packet,
                                         const std::string& trace) const {
    const std::size_t before = occurrences(traceLog(), trace);
    if (!client.send(packet)) return ::testing::AssertionFailure() << "send failed";
    return waitForTrace(trace, before + 1);
  }

  TempDir dir_;
  std::atomic<std::int64_t> now_{1000};
  std::unique_ptr<WyrSrv> server_;
  int port_ = 0;
};

}  // namespace qel::test
