#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

#include "pal/Event.h"
#include "pal/OsError.h"

namespace qel {
namespace {

bool pollsReady(const Event& event) {
  pollfd fd{event.handle(), POLLIN, 0};
  return ::poll(&fd, 1, 0) == 1;
}

TEST(Event, SetResetAndWaitsOfBothKinds) {
  struct Case {
    bool manualReset;
    bool initialState;
    bool readyAtStart;
    bool readyAfterWait;  // after one wait that found it set
  };
  const Case cases[] = {
      {false, false, false, false},
      {false, true, true, false},
      {true, false, false, true},
      {true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "manual " << c.manualReset << " initial " << c.initialState);
    Event event(c.manualReset, c.initialState);
    EXPECT_EQ(pollsReady(event), c.readyAtStart);
    EXPECT_EQ(event.wait(0), c.initialState);

    event.set();
    event.set();  // an event is set or not: two sets are one
    EXPECT_TRUE(pollsReady(event));
    EXPECT_TRUE(event.wait(0));
    EXPECT_EQ(pollsReady(event), c.readyAfterWait);
    EXPECT_EQ(event.wait(0), c.manualReset);

    event.set();
    event.reset();
    EXPECT_FALSE(pollsReady(event));
    EXPECT_FALSE(event.wait(10));
    event.reset();  // resetting a reset event is no error
  }
}

TEST(Event, WaitEndsWhenAnotherThreadSetsIt) {
  Event event(false, false);
  std::thread setter([&] { event.set(); });
  EXPECT_TRUE(event.wait());
  setter.join();
  EXPECT_FALSE(event.wait(0));
}

TEST(Event, NamedEventsAreNotSupported) {
  try {
    Event event(false, false, "Global\\QelEvent");
    FAIL() << "a named event was created";
  } catch (const OsError& e) {
    EXPECT_EQ(e.code(), winerr::notSupported);
  }
}

}  // namespace
}  // namespace qel
