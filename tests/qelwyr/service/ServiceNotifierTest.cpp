// The readiness datagrams to the service manager, received on a socket of the test.
#include "qelwyr/service/ServiceNotifier.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "pal/ScopeGuard.h"
#include "qelwyr/WyrStopFlag.h"
#include "qelwyr/service/ServiceWrapper.h"
#include "qelwyr/service/WyrProgram.h"
#include "support/NotifyReceiver.h"
#include "support/TempDir.h"

namespace qel::test {
namespace {

TEST(Notifier, SendsDatagramsToAPathOrAnAbstractName) {
  TempDir dir;
  NotifyReceiver byPath(dir.file("notify"));
  NotifyReceiver abstract;
  ASSERT_TRUE(byPath.bound());
  ASSERT_TRUE(abstract.bound());
  ASSERT_EQ(abstract.address()[0], '@');
  for (const NotifyReceiver* receiver : {&byPath, &abstract}) {
    SCOPED_TRACE(receiver->address());
    ServiceNotifier notifier;
    std::string error;
    ASSERT_TRUE(notifier.Open(receiver->address(), error)) << error;
    EXPECT_TRUE(notifier.Send("READY=1"));
    EXPECT_TRUE(notifier.Send("STOPPING=1"));
    EXPECT_EQ(receiver->receive(), "READY=1");
    EXPECT_EQ(receiver->receive(), "STOPPING=1");
    notifier.Close();
    EXPECT_FALSE(notifier.Send("READY=1"));
  }
}

TEST(Notifier, RefusesAddressesItCannotReach) {
  TempDir dir;
  const std::string longest(107, 'x');
  for (const std::string& address : {std::string(""), std::string("relative/notify"), dir.file("nobody-listens"),
                                     "/" + longest, "@" + longest + "x"}) {
    SCOPED_TRACE(address);
    ServiceNotifier notifier;
    std::string error;
    EXPECT_FALSE(notifier.Open(address, error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(notifier.IsOpen());
  }
}

// The service wrapper reports each state; a start that fails goes from running straight
// to stopped, reported by the run and once more by the wrapper.
TEST(Notifier, ServiceReportsStartRunningAndStoppedAroundAFailedStart) {
  TempDir dir;
  NotifyReceiver receiver;
  ASSERT_TRUE(receiver.bound());
  ASSERT_EQ(::setenv(ServiceNotifier::addressVariable, receiver.address().c_str(), 1), 0);
  const ScopeGuard unset([] { ::unsetenv(ServiceNotifier::addressVariable); });
  SetWyrStopFlag(false);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(ServiceMain(WyrProgram{dir.path(), {}}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Configuration file " + dir.path() + "/qelwyr.conf not found\n");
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

TEST(Notifier, ServiceDoesNotRunWhenTheServiceManagerCannotBeReached) {
  TempDir dir;
  ASSERT_EQ(::setenv(ServiceNotifier::addressVariable, dir.file("nobody-listens").c_str(), 1), 0);
  const ScopeGuard unset([] { ::unsetenv(ServiceNotifier::addressVariable); });
  testing::internal::CaptureStderr();
  EXPECT_FALSE(ServiceMain(WyrProgram{dir.path(), {}}));
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_EQ(errors.rfind("Cannot reach the service manager at " + dir.file("nobody-listens") + ": ", 0), 0u) << errors;
  // The server never ran: it would have missed its configuration file.
  EXPECT_EQ(errors.find("Configuration file"), std::string::npos) << errors;
}

}  // namespace
}  // namespace qel::test
