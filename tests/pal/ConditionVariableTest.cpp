#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "pal/Clock.h"
#include "pal/ConditionVariable.h"
#include "pal/OsError.h"
#include "pal/ScopedLock.h"
#include "support/Eventually.h"
#include "support/LockProbe.h"

namespace qel {
namespace {

using test::eventually;
using test::takenByAnotherThread;

TEST(ConditionVariable, TimedOutWaitReturnsFalseWithTheLockHeldOnceAgain) {
  CriticalSection section(true);
  ConditionVariable cv(section);
  for (const std::int64_t offsetMs : {20, 0, -100000}) {  // ahead, now, long past
    SCOPED_TRACE(offsetMs);
    ScopedLock lock(section);
    EXPECT_FALSE(cv.waitUntil(time::tickCountMs() + offsetMs));
    EXPECT_EQ(section.holdCount(), 1);
    EXPECT_FALSE(takenByAnotherThread(section)) << "the lock was not taken back";
    try {
      ScopedLock again(section);
      ADD_FAILURE() << "re-entry was not detected after the wait";
    } catch (const OsError& e) {
      EXPECT_EQ(e.code(), winerr::possibleDeadlock);
    }
  }
  EXPECT_EQ(section.holdCount(), 0);
  EXPECT_TRUE(takenByAnotherThread(section));
}

TEST(ConditionVariable, NotifiedWaiterReturnsTrueAndOthersMayTakeTheLockWhileItWaits) {
  ConditionVariable cv;  // with a lock of its own
  bool ready = false;
  bool woken = false;
  std::thread waiter([&] {
    ScopedLock lock(cv.lock());
    ready = true;
    while (!woken) {
      EXPECT_TRUE(cv.waitUntil(time::MonotonicClock().reading() + 60000));
      EXPECT_EQ(cv.lock().holdCount(), 1);
    }
  });
  ASSERT_TRUE(eventually([&] {
    ScopedLock lock(cv.lock());  // free while the waiter waits; its count is not seen here
    EXPECT_EQ(cv.lock().holdCount(), 1);
    return ready;
  }));
  {
    ScopedLock lock(cv.lock());
    woken = true;
    cv.notifyOne();
  }
  waiter.join();
}

TEST(ConditionVariable, NotifyOneReleasesOneWaiterAndNotifyAllTheRest) {
  CriticalSection section(true);
  ConditionVariable cv(section);
  int waiting = 0;
  int released = 0;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&] {
      ScopedLock lock(section);
      ++waiting;
      cv.wait();  // once: a release is what is counted
      ++released;
    });
  }
  const auto count = [&](int& value) {
    ScopedLock lock(section);
    return value;
  };
  // Both hold the lock until their wait gives it up, so both wait once it is free with 2.
  ASSERT_TRUE(eventually([&] { return count(waiting) == 2; }));
  cv.notifyOne();
  ASSERT_TRUE(eventually([&] { return count(released) >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // room for a second, wrong release
  EXPECT_EQ(count(released), 1);
  cv.notifyAll();
  for (std::thread& waiter : waiters) {
    waiter.join();
  }
  EXPECT_EQ(released, 2);
}

TEST(ConditionVariable, NotifyWithoutWaiterIsNotKept) {
  ConditionVariable cv;
  cv.notifyOne();
  cv.notifyAll();
  ScopedLock lock(cv.lock());
  EXPECT_FALSE(cv.waitUntil(time::tickCountMs() + 10));
}

}  // namespace
}  // namespace qel
