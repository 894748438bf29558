// A whole run of the server in this process: as a service with its notify datagrams and
// SIGTERM as the STOP control, and on the console until the stop flag.
#include "qelwyr/service/ServiceWrapper.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <string>
#include <thread>

#include "ServiceFixture.h"
#include "pal/ScopeGuard.h"
#include "qelwyr/service/RunServer.h"
#include "qelwyr/WyrStopFlag.h"
#include "qelwyr/service/ServiceNotifier.h"
#include "support/NotifyReceiver.h"

namespace qel::test {
namespace {

constexpr const char* config =
    "[General]\nLogPath=./logs\nPkcs12FileName=./server.p12\nPkcs12Pin=1234\n"
    "[WYR-USER md5]\nUsername=abc\nPassword=s3cret\nEAP-Type=MD5\n";

using Service = ServiceTest;

void (*currentHandler(int signal))(int) {
  struct sigaction action {};
  ::sigaction(signal, nullptr, &action);
  return action.sa_handler;
}

TEST_F(Service, SigtermStopsTheServiceWhichReportsEachState) {
  writePkcs12();
  dir_.write("qelwyr.conf", config);
  NotifyReceiver receiver;
  ASSERT_TRUE(receiver.bound());
  ASSERT_EQ(::setenv(ServiceNotifier::addressVariable, receiver.address().c_str(), 1), 0);
  const ScopeGuard unset([] { ::unsetenv(ServiceNotifier::addressVariable); });

  bool ran = false;
  std::thread service([&] { ran = ServiceMain(program()); });
  EXPECT_EQ(receiver.receive(), "STATUS=Starting");
  EXPECT_EQ(receiver.receive(), "READY=1");
  ASSERT_TRUE(waitForLogLine("Start WYR Listener"));
  EXPECT_EQ(currentHandler(SIGTERM), &ServiceCtrlHandler);
  ::raise(SIGTERM);
  service.join();
  EXPECT_TRUE(ran);
  for (const char* expected : {"STOPPING=1", "STATUS=Stopped", "STATUS=Stopped"}) {
    EXPECT_EQ(receiver.receive(), expected);
  }
  EXPECT_EQ(receiver.receive(0), std::nullopt);
  EXPECT_TRUE(waitForLogLine("Stop WYR Listener"));
  EXPECT_EQ(currentHandler(SIGTERM), SIG_DFL);
}

TEST_F(Service, ConsoleRunEndsWithTheStopFlagAndEchoesWhenAnArgumentAsks) {
  writePkcs12();
  dir_.write("qelwyr.conf", config);
  WyrProgram echoing = program();
  echoing.arguments = {"run", "-LogToConsole"};
  bool ran = false;
  testing::internal::CaptureStdout();
  std::thread console([&] { ran = RunServer(echoing, false); });
  const bool listening = waitForLogLine("Start WYR Listener");
  RequestStop();
  console.join();
  const std::string output = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(listening);
  EXPECT_TRUE(ran);
  EXPECT_EQ(output, "Start WYR Listener\nStop WYR Listener\n");
}

TEST_F(Service, ConsoleSignalsSetTheStopFlagAndLeaveTheNextOneToTheSystem) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    SetWyrStopFlag(false);
    InstallConsoleSignalHandlers();
    EXPECT_EQ(currentHandler(signal), &SignalHandler);
    ASSERT_EQ(::raise(signal), 0);
    EXPECT_TRUE(IsWyrStopFlagSet());
    // A second signal would end the program at once.
    EXPECT_EQ(currentHandler(signal), SIG_DFL);
  }
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) ::signal(signal, SIG_DFL);
}

// The service wrapper reports each state; a start that fails goes from running straight
// to stopped, reported by the run and once more by the wrapper.
TEST_F(Service, AFailedStartIsReportedAsRunningThenStopped) {
  NotifyReceiver receiver;
  ASSERT_TRUE(receiver.bound());
  ASSERT_EQ(::setenv(ServiceNotifier::addressVariable, receiver.address().c_str(), 1), 0);
  const ScopeGuard unset([] { ::unsetenv(ServiceNotifier::addressVariable); });
  testing::internal::CaptureStderr();
  EXPECT_FALSE(ServiceMain(program()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Configuration file " + dir_.path() + "/qelwyr.conf not found\n");
  for (const char* expected : {"STATUS=Starting", "READY=1", "STATUS=Stopped", "STATUS=Stopped"}) {
    EXPECT_EQ(receiver.receive(), expected);
  }
  EXPECT_EQ(receiver.receive(0), std::nullopt);
  // Outside the service the stop control only sets the flag.
  ServiceCtrlHandler(SIGTERM);
  EXPECT_TRUE(IsWyrStopFlagSet());
  SetWyrStopFlag(false);
  EXPECT_EQ(receiver.receive(0), std::nullopt);
}

TEST_F(Service, NothingRunsWhenTheServiceManagerCannotBeReached) {
  ASSERT_EQ(::setenv(ServiceNotifier::addressVariable, dir_.file("nobody-listens").c_str(), 1), 0);
  const ScopeGuard unset([] { ::unsetenv(ServiceNotifier::addressVariable); });
  testing::internal::CaptureStderr();
  EXPECT_FALSE(ServiceMain(program()));
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_EQ(errors.rfind("Cannot reach the service manager at " + dir_.file("nobody-listens") + ": ", 0), 0u) << errors;
  // The server never ran: it would have missed its configuration file.
  EXPECT_EQ(errors.find("Configuration file"), std::string::npos) << errors;
}

}  // namespace
}  // namespace qel::test
