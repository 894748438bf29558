// The readiness datagrams to the service manager, received on a socket of the test.
#include "qelwyr/service/ServiceNotifier.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/NotifyReceiver.h"
#include "support/TempDir.h"

namespace qel::test {
namespace {

// The same test runs against a filesystem path and an abstract name starting with '@'. Datagrams
// arrive in send order, and Send fails once the notifier is closed.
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
  // "/" followed by 107 characters gives a 108-character path, and "@" followed by 108 characters
  // gives a 108-character name after the '@'. Both must be refused by Open, just like an empty
  // address, a relative one or a path where nobody listens.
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

}  // namespace
}  // namespace qel::test
