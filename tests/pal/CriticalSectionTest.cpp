/*
 * Tests that a section made with true detects re-entry from its own thread as an OsError with the
 * deadlock code, while one made with false may be entered again. A further test checks that
 * ScopeGuard runs its action once and reports an exception thrown from it on stderr.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pal/CriticalSection.h"
#include "pal/OsError.h"
#include "pal/ScopedLock.h"
#include "support/LockProbe.h"

namespace qel {
namespace {

TEST(CriticalSection, ReentryWithDetectionRaises1131AndIsUndoneByTheGuard) {
  CriticalSection section(true);
  {
    ScopedLock outer(section);
    try {
      // The failed inner lock must leave the outer hold in place: the count stays 1 and another
      // thread still cannot take the section.
      ScopedLock inner(section);
      FAIL() << "second lock did not raise";
    } catch (const OsError& e) {
      EXPECT_EQ(e.code(), winerr::possibleDeadlock);
    }
    EXPECT_EQ(section.holdCount(), 1);
    EXPECT_FALSE(test::takenByAnotherThread(section)) << "the lock was released before the outer scope ended";
  }
  EXPECT_EQ(section.holdCount(), 0);
  EXPECT_TRUE(test::takenByAnotherThread(section)) << "the lock is still held after the outer scope";
}

TEST(CriticalSection, SecondThreadWaitsWithoutError) {
  CriticalSection section(true);
  std::atomic<bool> entered{false};
  std::thread other;
  {
    ScopedLock lock(section);
    other = std::thread([&] {
      ScopedLock waiting(section);
      entered = true;
    });
    // The other thread cannot get past the lock while this scope holds it.
    std::this_thread::yield();
    // A single yield only gives the other thread a chance to try the lock; a false here does not
    // by itself show that it tried.
    EXPECT_FALSE(entered);
  }
  other.join();
  EXPECT_TRUE(entered);
}

TEST(CriticalSection, RecursiveSectionAllowsReentry) {
  CriticalSection section(false);
  ScopedLock outer(section);
  EXPECT_NO_THROW(ScopedLock inner(section));
}

TEST(ScopeGuard, RunsOnceAndReportsQelExceptions) {
  int runs = 0;
  {
    ScopeGuard guard([&] { ++runs; });
    guard.run();
    guard.run();
  }
  EXPECT_EQ(runs, 1);

  testing::internal::CaptureStderr();
  bool done = true;
  {
    ScopeGuard guard([] { throw RuntimeError("release failed"); });
    guard.run();
    // An action that throws leaves done false, and by the time the guard is destroyed its report
    // has been written to stderr.
    done = guard.done();
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(done);
  EXPECT_NE(err.find("Exception caught while destroying scope guard:\nrelease failed\n"), std::string::npos);
}

}  // namespace
}  // namespace qel
