#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "pal/CriticalSection.h"
#include "pal/OsError.h"
#include "pal/ScopedLock.h"

namespace qel {
namespace {

using namespace std::chrono_literals;

TEST(CriticalSection, ReentryWithDetectionRaises1131AndIsUndoneByTheGuard) {
  CriticalSection section(true);
  std::atomic<bool> otherGotIt{false};
  std::thread other;
  {
    ScopedLock outer(section);
    try {
      ScopedLock inner(section);
      FAIL() << "second lock did not raise";
    } catch (const OsError& e) {
      EXPECT_EQ(e.code(), winerr::possibleDeadlock);
    }
    EXPECT_EQ(section.holdCount(), 1);
    other = std::thread([&] {
      ScopedLock lock(section);
      otherGotIt = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(otherGotIt) << "the lock was released before the outer scope ended";
  }
  other.join();
  EXPECT_TRUE(otherGotIt);
  EXPECT_EQ(section.holdCount(), 0);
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
    done = guard.done();
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(done);
  EXPECT_NE(err.find("Exception caught while destroying scope guard:\nrelease failed\n"), std::string::npos);
}

}  // namespace
}  // namespace qel
