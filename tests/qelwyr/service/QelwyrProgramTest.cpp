// The real qelwyr executable, copied with its key file and configuration into a directory
// of the test and started as a child: the command line, the console echo, the service's
// notify datagrams and -install / -remove.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ServiceFixture.h"
#include "pki/QelPki.h"
#include "pki/startup/QelPkiInit.h"
#include "support/ChildProgram.h"
#include "support/NotifyReceiver.h"
#include "support/OpenSslTest.h"
#include "support/TempDir.h"
#include "support/TestKeyFile.h"
#include "support/TestPki.h"

namespace qel::test {
namespace {

// Variables of the program that the test's own environment must not lend it.
const std::vector<std::string> programVariables = {"NOTIFY_SOCKET", "QEL_KEY_FILE", "QEL_SYSTEMD_UNIT_DIR",
                                                   "QEL_SYSTEMCTL"};

class Program : public testing::Test {
 protected:
  void SetUp() override {
    program_ = dir_.file("qelwyr");
    std::filesystem::copy_file(QELWYR_PROGRAM, program_);
    writeKeyFile(dir_.file("qel.keys"));
    // Fails at the certificate, after the logs are open.
    dir_.write("qelwyr.conf", "[General]\nLogPath=./logs\nPkcs12FileName=./server.p12\n");
  }

  std::unique_ptr<ChildProgram> run(const std::vector<std::string>& arguments,
                                    const std::vector<std::string>& env = {}) const {
    auto child = std::make_unique<ChildProgram>(program_, arguments, env, dir_.path(), programVariables);
    EXPECT_TRUE(child->started());
    return child;
  }

  std::string messageLog() const { return messageLogIn(dir_.file("logs")).value_or(""); }
  bool logged(const std::string& line) const { return messageLog().find(" " + line + "\n") != std::string::npos; }

  std::string failure() const { return "PKCS12 file " + dir_.path() + "/server.p12 not found"; }

  TempDir dir_;
  std::string program_;
};

TEST_F(Program, ConsoleRunEchoesItsLogOnlyWhenAnArgumentAsksForIt) {
  const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
      {{"-logtoconsole"}, true},
      {{"-LogToConsole"}, true},
      {{"run", "-LOGTOCONSOLE"}, true},
      {{"run"}, false},
      {{"logtoconsole"}, false},
  };
  for (const auto& [arguments, echo] : cases) {
    SCOPED_TRACE(arguments.back());
    std::filesystem::remove_all(dir_.file("logs"));
    const auto child = run(arguments);
    EXPECT_EQ(child->wait(), 1);
    EXPECT_EQ(child->output(), echo ? failure() + "\n" : "");
    EXPECT_EQ(child->errors(), "");
    EXPECT_TRUE(logged(failure())) << messageLog();
  }
}

TEST_F(Program, TheConfigurationFileLiesBesideTheProgram) {
  std::filesystem::remove(dir_.file("qelwyr.conf"));
  const auto child = run({"-logtoconsole"});
  EXPECT_EQ(child->wait(), 1);
  EXPECT_EQ(child->errors(), "Configuration file " + dir_.path() + "/qelwyr.conf not found\n");
}

TEST_F(Program, WithoutArgumentItRunsAsServiceAndReportsToTheNotifySocket) {
  NotifyReceiver receiver;
  ASSERT_TRUE(receiver.bound());
  const auto child = run({}, {"NOTIFY_SOCKET=" + receiver.address()});
  EXPECT_EQ(child->wait(), 1);
  for (const char* expected : {"STATUS=Starting", "READY=1", "STATUS=Stopped", "STATUS=Stopped"}) {
    EXPECT_EQ(receiver.receive(), expected);
  }
  EXPECT_TRUE(logged(failure())) << messageLog();
  EXPECT_EQ(child->output(), "");
}

TEST_F(Program, InstallAndRemoveWithTheUnitDirectoryAndSystemctlOfTheEnvironment) {
  const std::string units = dir_.makeDir("units");
  const std::string systemctl = dir_.write("systemctl", "#!/bin/sh\necho \"$@\" >> \"${0%/*}/calls\"\n");
  ASSERT_EQ(::chmod(systemctl.c_str(), 0755), 0);
  const std::vector<std::string> env = {"QEL_SYSTEMD_UNIT_DIR=" + units, "QEL_SYSTEMCTL=" + systemctl};

  const auto install = run({"-INSTALL"}, env);
  EXPECT_EQ(install->wait(), 0);
  EXPECT_EQ(install->output(), "Service successfully installed\n");
  const std::string unit = TempDir::read(units + "/qelwyr.service");
  EXPECT_NE(unit.find("\nExecStart=" + program_ + "\n"), std::string::npos) << unit;

  const auto again = run({"-install"}, env);
  EXPECT_EQ(again->wait(), 1);
  EXPECT_EQ(again->output(), "Service installed failed (Error 1073)\n");

  const auto remove = run({"-Remove"}, env);
  EXPECT_EQ(remove->wait(), 0);
  EXPECT_EQ(remove->output(), "Service successfully removed\n");
  EXPECT_FALSE(std::filesystem::exists(units + "/qelwyr.service"));
  EXPECT_EQ(TempDir::read(dir_.file("calls")),
            "daemon-reload\nenable qelwyr.service\n"
            "stop qelwyr.service\nis-active qelwyr.service\ndisable qelwyr.service\ndaemon-reload\n");
  // Nothing of the server ran.
  EXPECT_FALSE(std::filesystem::exists(dir_.file("logs")));
}

// A server that starts for real: its certificate and key in a PKCS#12 file.
class RunningProgram : public Program {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mivera::init());
    Program::SetUp();
    writePkcs12(dir_.file("server.p12"), CertBuilder().subject("/CN=qelwyr").build(), "secret");
    dir_.write("qelwyr.conf", "[General]\nLogPath=./logs\nPkcs12FileName=./server.p12\nPkcs12Pin=secret\n"
                              "[WYR-USER md5]\nUsername=abc\nPassword=pw\nEAP-Type=MD5\n");
    if (!pkcs12Opens()) GTEST_SKIP() << "the PKI library opens no PKCS#12 file yet";
  }

  void TearDown() override { mivera::cleanup(); }

  // Whether the PKI library of this build takes the server's certificate from the file.
  bool pkcs12Opens() const {
    startPkiLibrary(dir_, qelPkiPkcs12);
    int err = 0;
    QelPkiSession* session = QelPkiOpenSession(1, dir_.file("server.p12").c_str(), 0, 0, nullptr, &err);
    std::uint8_t cert[4096];
    int length = sizeof cert;
    const bool opens = session != nullptr && err == 0 && QelPkiCheckPin(session, 0, "secret", &err) != 0 &&
                       QelPkiGetCert(session, 0, cert, &length) != 0;
    QelPkiCloseSession(session);
    stopPkiLibrary();
    return opens;
  }

  ::testing::AssertionResult waitForLogLine(const std::string& line) const {
    return qel::test::waitForLogLine(dir_.file("logs"), line);
  }
};

// Whether the process ignores the signal (its mask "SigIgn" in /proc).
bool ignores(pid_t pid, int signal) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigIgn:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1) & 1) != 0;
  }
  return false;
}

// SIGINT, SIGTERM and SIGHUP each end in the same clean stop, as a service and on the
// console: the stop lines and exit status 0 (a service that died of the signal would not
// be started again by its restart policy). SIGPIPE never ends it.
TEST_F(RunningProgram, StopSignalsEndACleanRunInEveryMode) {
  struct sigaction own {};
  ::sigaction(SIGPIPE, nullptr, &own);
  ASSERT_NE(own.sa_handler, SIG_IGN) << "the program would inherit it";
  for (const bool service : {false, true}) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
      SCOPED_TRACE(std::string(service ? "service, " : "console, ") + ::strsignal(signal));
      std::filesystem::remove_all(dir_.file("logs"));
      NotifyReceiver receiver;
      ASSERT_TRUE(receiver.bound());
      const auto child = service ? run({}, {"NOTIFY_SOCKET=" + receiver.address()}) : run({"-logtoconsole"});
      ASSERT_TRUE(waitForLogLine("Start WYR Listener"));
      EXPECT_TRUE(ignores(child->pid(), SIGPIPE));
      ASSERT_TRUE(child->signal(signal));
      EXPECT_EQ(child->wait(), 0);
      EXPECT_TRUE(waitForLogLine("Stop WYR Listener"));
      if (service) {
        for (const char* expected : {"STATUS=Starting", "READY=1", "STOPPING=1", "STATUS=Stopped", "STATUS=Stopped"}) {
          EXPECT_EQ(receiver.receive(), expected);
        }
      } else {
        EXPECT_EQ(child->output(), "Start WYR Listener\nStop WYR Listener\n");
      }
    }
  }
}

}  // namespace
}  // namespace qel::test
