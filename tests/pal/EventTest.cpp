#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>

#include "pal/Event.h"

namespace qel {
namespace {

// A name no other test process uses.
std::string uniqueName() {
  static int counter = 0;
  return "qel-test-event-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

// For an event of this process: whether poll() finds it ready, which must agree with its
// state. A named event has no descriptor; its state alone is looked at.
std::optional<bool> pollsReady(const Event& event) {
  if (event.handle() < 0) {
    return std::nullopt;
  }
  pollfd fd{event.handle(), POLLIN, 0};
  return ::poll(&fd, 1, 0) == 1;
}

TEST(Event, SetResetAndWaitsOfBothKindsUnnamedAndNamed) {
  struct Case {
    bool manualReset;
    bool initialState;
    bool readyAfterWait;  // after one wait that found it set
  };
  const Case cases[] = {
      {false, false, false},
      {false, true, false},
      {true, false, true},
      {true, true, true},
  };
  for (const bool named : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "named " << named << " manual " << c.manualReset << " initial "
                                      << c.initialState);
      const std::string name = uniqueName();
      Event event(c.manualReset, c.initialState, named ? name.c_str() : nullptr);
      EXPECT_EQ(event.manualReset(), c.manualReset);
      EXPECT_EQ(event.handle() < 0, named);
      const auto expectReady = [&](bool ready) {
        if (const auto polled = pollsReady(event)) {
          EXPECT_EQ(*polled, ready);
        }
      };
      expectReady(c.initialState);
      EXPECT_EQ(event.wait(0), c.initialState);

      event.set();
      event.set();  // an event is set or not: two sets are one
      expectReady(true);
      EXPECT_TRUE(event.wait(0));
      expectReady(c.readyAfterWait);
      EXPECT_EQ(event.wait(0), c.manualReset);

      event.set();
      event.reset();
      expectReady(false);
      EXPECT_FALSE(event.wait(10));
      event.reset();  // resetting a reset event is no error
    }
  }
}

TEST(Event, WaitEndsWhenAnotherThreadSetsIt) {
  const std::string name = uniqueName();
  for (const char* eventName : {static_cast<const char*>(nullptr), name.c_str()}) {
    SCOPED_TRACE(eventName != nullptr ? eventName : "unnamed");
    Event event(false, false, eventName);
    std::thread setter([&] { event.set(); });
    EXPECT_TRUE(event.wait());
    setter.join();
    EXPECT_FALSE(event.wait(0));
  }
}

TEST(Event, EventsOfOneNameAreOneEventOfItsCreatorsKind) {
  const std::string name = uniqueName();
  Event first(false, true, ("Global\\" + name).c_str());
  Event second(true, false, name.c_str());  // opens the event as it is
  EXPECT_FALSE(second.manualReset());
  EXPECT_TRUE(second.wait(0));
  EXPECT_FALSE(first.wait(0)) << "the auto-reset event was taken through the other object";
  first.set();
  EXPECT_TRUE(second.wait(0));

  Event other(false, false, (name + "-other").c_str());
  first.set();
  EXPECT_FALSE(other.wait(0));
}

}  // namespace
}  // namespace qel
