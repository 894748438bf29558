// Start-up of the server from qelwyr.conf: each step's failure and the settings it reads.
#include "qelwyr/service/StartServer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qelwyr/WyrSrv.h"
#include "qelwyr/WyrStopFlag.h"
#include "qelwyr/service/WyrProgram.h"
#include "support/LoopbackSocket.h"
#include "support/OpenSslTest.h"
#include "support/TempDir.h"
#include "support/TestKeyFile.h"
#include "x509/ConfigKeyFile.h"

namespace qel::test {
namespace {

class Start : public OpenSslTest {
 protected:
  void SetUp() override {
    OpenSslTest::SetUp();
    ConfigKeyFile::setPath(writeKeyFile(dir_.file("qel.keys")));
    SetWyrStopFlag(false);
  }

  void TearDown() override {
    server_.reset();
    ConfigKeyFile::setPath("");
    OpenSslTest::TearDown();
  }

  // Starts a fresh server from the configuration text (none when empty) with the console
  // echo on; what it printed goes to console_ and errors_.
  bool start(const std::string& config) {
    if (!config.empty()) dir_.write("qelwyr.conf", config);
    server_ = std::make_unique<WyrSrv>();
    server_->SetLogToConsole(true);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool started = StartServer(*server_, WyrProgram{dir_.path(), {}});
    errors_ = testing::internal::GetCapturedStderr();
    console_ = testing::internal::GetCapturedStdout();
    return started;
  }

  // The message log in the directory, or nothing when there is none.
  std::optional<std::string> messageLog(const std::string& logDir) const {
    if (!std::filesystem::is_directory(logDir)) return std::nullopt;
    for (const auto& entry : std::filesystem::directory_iterator(logDir)) {
      if (entry.path().filename().string().rfind("wyr", 0) == 0) return TempDir::read(entry.path().string());
    }
    return std::nullopt;
  }

  TempDir dir_;
  std::unique_ptr<WyrSrv> server_;
  std::string console_;
  std::string errors_;
};

constexpr const char* logsHere = "[General]\nLogPath=./logs\n";

TEST_F(Start, EachFailingStepEndsTheStartWithItsMessage) {
  struct Case {
    const char* name;
    std::string config;
    std::function<void(const TempDir&)> arrange;
    std::string message;        // on the console (and in the message log when it is open)
    bool logged;                // whether the message log holds it
  };
  const std::string d = dir_.path();
  const std::vector<Case> cases = {
      {"log directory under a file", "[General]\nLogPath=./file/logs\n",
       [](const TempDir& dir) { dir.write("file", "x"); }, "Cant create log directory " + d + "/file/logs", false},
      {"no log directory", "[General]\nLogLevel=3\n", {}, "Cant create log directory ", false},
      {"no key file", logsHere, [](const TempDir& dir) { ConfigKeyFile::setPath(dir.file("none.keys")); },
       "Key file " + d + "/none.keys not found", true},
      {"no PKCS#12 file", std::string(logsHere) + "Pkcs12FileName=./server.p12\n", {},
       "PKCS12 file " + d + "/server.p12 not found", true},
      {"absolute PKCS#12 path", std::string(logsHere) + "Pkcs12FileName=" + d + "/abs.p12\n", {},
       "PKCS12 file " + d + "/abs.p12 not found", true},
      {"PKCS#12 file that does not open", std::string(logsHere) + "Pkcs12FileName=./server.p12\n",
       [](const TempDir& dir) { dir.write("server.p12", "not a PKCS#12 file"); }, "Cant open PKI Session", true},
      {"certificate store", std::string(logsHere) + "PkiType=csp-hw\nCertSubject=CN=x\n", {},
       "Can't load Certificate", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.file("logs"));
    ConfigKeyFile::setPath(dir_.file("qel.keys"));
    if (c.arrange) c.arrange(dir_);
    EXPECT_FALSE(start(c.config));
    EXPECT_EQ(console_, c.message + "\n");
    EXPECT_EQ(errors_, "");
    const auto log = messageLog(dir_.file("logs"));
    ASSERT_EQ(log.has_value(), c.logged);
    if (c.logged) {
      EXPECT_NE(log->find(" " + c.message + "\n"), std::string::npos) << *log;
    }
  }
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
  const std::string failing = std::string(logsHere) + "Pkcs12FileName=./server.p12\n";
  // A fresh server would send with facility 24001; the missing key makes it 0.
  EXPECT_FALSE(start(failing + syslog));
  EXPECT_EQ(receiver.receive(), "<1>PKCS12 file " + dir_.path() + "/server.p12 not found");
  EXPECT_FALSE(start(failing + syslog + "LogFacility=2\n"));
  EXPECT_EQ(receiver.receive(), "<17>PKCS12 file " + dir_.path() + "/server.p12 not found");
  // Traces are off unless enabled: nothing else arrived.
  EXPECT_EQ(receiver.receive(0), std::nullopt);
}

}  // namespace
}  // namespace qel::test
