/*
 * Tests the thread wrapper through a Worker whose run hands the thread to a function supplied by
 * the test, so each test can make the thread wait, check its state or throw from inside. The tests
 * start the thread, poll with eventually until it reaches a state, then call wakeup, terminate or
 * join from the test thread and check what the worker's function recorded. Usage errors, the count
 * from runningThreadCount, the stderr report of an exception leaving run, and restarting after
 * join are covered.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "pal/Exception.h"
#include "pal/Thread.h"
#include "support/Eventually.h"
#include "support/Raised.h"

namespace qel::thread {
namespace {

using test::eventually;

// A thread whose work is a function that gets the thread.
class Worker : public Runnable {
 public:
  // thread is declared before work_ and so is built first; it gets this as its Runnable, so
  // starting it calls run, which passes the same Thread back to the work function.
  explicit Worker(std::function<void(Thread&)> work, std::string name = "worker")
      : thread(std::move(name), this), work_(std::move(work)) {}
  void run() override { work_(thread); }

  Thread thread;

 private:
  std::function<void(Thread&)> work_;
};

TEST(Thread, MisuseRaisesUsageErrorsWithTheirTexts) {
  Worker idle([](Thread&) {});
  // Stays in wait until wait returns false, which the test brings about with terminate before it
  // joins.
  Worker parked([](Thread& t) {
    while (t.wait()) {
    }
  });
  parked.thread.start();
  ASSERT_TRUE(eventually([&] { return parked.thread.state() == Thread::waiting; }));

  const struct {
    const char* name;
    std::function<void()> action;
    const char* text;
  } cases[] = {
      {"start twice", [&] { parked.thread.start(); }, "Usage error: The thread has already been started."},
      {"join unstarted", [&] { idle.thread.join(); }, "Usage error: Trying to join an inactive thread."},
      {"terminate unstarted", [&] { idle.thread.terminate(); }, "Usage error: Trying to terminate an inactive thread."},
      {"wakeup unstarted", [&] { idle.thread.wakeup(); }, "Usage error: Trying to wakeup an inactive thread."},
      {"wait by the owner", [&] { parked.thread.wait(); }, "Usage error: Only the worker thread itself can wait"},
      {"timed wait by the owner", [&] { parked.thread.wait(10); }, "Usage error: Only the worker thread itself wait"},
  };
  // Each misuse must throw UsageError with exactly this text; a wait or timed wait from the test
  // thread counts as misuse because only the worker may wait.
  for (const auto& c : cases) {
    EXPECT_EQ(test::raisedText<UsageError>(c.action), c.text) << c.name;
  }
  // None of the refused calls may disturb the parked worker, so it must still be waiting.
  EXPECT_EQ(parked.thread.state(), Thread::waiting) << "misuse changed the thread";
  parked.thread.terminate();
  parked.thread.join();
  // After join the thread counts as inactive again, so a second join is refused just like a join
  // on a thread that was never started.
  EXPECT_EQ(test::raisedText<UsageError>([&] { parked.thread.join(); }), "Usage error: Trying to join an inactive thread.");
}

TEST(Thread, TerminateEndsAWaitAndEveryLaterOne) {
  bool first = true;
  bool second = true;
  Worker worker([&](Thread& t) {
    first = t.wait();
    // After terminate, this 60-second timed wait must return false at once, or join would block
    // for that long.
    second = t.wait(60000);
  });
  // The count is 0 before start, 1 while the worker waits, and back to 0 after join.
  EXPECT_EQ(runningThreadCount(), 0);
  worker.thread.start();
  ASSERT_TRUE(eventually([&] { return worker.thread.state() == Thread::waiting; }));
  EXPECT_EQ(runningThreadCount(), 1);
  worker.thread.terminate();
  worker.thread.terminate();  // a second request changes nothing
  worker.thread.join();
  EXPECT_FALSE(first);
  EXPECT_FALSE(second);
  EXPECT_EQ(worker.thread.state(), Thread::finished);
  EXPECT_EQ(runningThreadCount(), 0);
}

TEST(Thread, WakeupEndsAWaitAndATimedOutWaitCountsAsOne) {
  bool woken = false;
  bool timedOut = false;
  bool runningAfter = false;
  Worker worker([&](Thread& t) {
    woken = t.wait();
    // After wakeup, this wait runs out after 5 ms and still returns true, and isRunning stays
    // true, so a timeout is not taken as a request to stop.
    timedOut = t.wait(5);
    runningAfter = t.isRunning();
  });
  worker.thread.start();
  ASSERT_TRUE(eventually([&] { return worker.thread.state() == Thread::waiting; }));
  EXPECT_TRUE(worker.thread.wakeup());
  worker.thread.join();
  EXPECT_TRUE(woken);
  EXPECT_TRUE(timedOut);
  EXPECT_TRUE(runningAfter);
  EXPECT_EQ(worker.thread.state(), Thread::finished);
}

TEST(Thread, WakeupOfAThreadThatDoesNotWaitChangesNothing) {
  Worker worker([](Thread& t) {
    while (t.isRunning()) {
      std::this_thread::yield();
    }
  });
  worker.thread.start();
  // wakeup returns false when the thread is not in a wait, and the thread stays running; terminate
  // then ends the yield loop.
  EXPECT_FALSE(worker.thread.wakeup());
  EXPECT_EQ(worker.thread.state(), Thread::running);
  worker.thread.terminate();
  worker.thread.join();
}

TEST(Thread, ExceptionsFromRunAreReportedOnceAndTheThreadEndsNormally) {
  const struct {
    const char* name;
    std::function<void()> raise;
    std::string report;  // after "Thread <name> (<id>)"
  } cases[] = {
      {"qel", [] { throw RuntimeError("device gone"); }, " died with QEL exception:\ndevice gone\n\n"},
      {"std", [] { throw std::runtime_error("bad state"); }, " died with std::exception: bad state\n"},
      {"other", [] { throw 42; }, " died with an unknown exception\n"},
  };
  for (const auto& c : cases) {
    // Read from inside run, so it holds the id the thread has while active, which the stderr
    // report must name.
    std::uint32_t id = 0;
    Worker worker(
        [&](Thread& t) {
          id = t.id();
          c.raise();
        },
        c.name);
    // Stderr is captured from start to join, so the single report written when run throws is the
    // whole captured text.
    testing::internal::CaptureStderr();
    worker.thread.start();
    ASSERT_TRUE(eventually([&] { return worker.thread.state() == Thread::finished; }));
    worker.thread.join();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(id, 0u);
    // The thread still finishes and joins normally; the report's wording depends on whether the
    // exception is a QEL one, a std::exception or anything else.
    EXPECT_EQ(err, "Thread " + std::string(c.name) + " (" + std::to_string(id) + ")" + c.report);
  }
  EXPECT_EQ(runningThreadCount(), 0);
}

TEST(Thread, JoinedThreadStartsAgainAndJoiningItselfFails) {
  int runs = 0;
  std::string selfJoin;
  Worker worker([&](Thread& t) {
    ++runs;
    try {
      // A join from inside run throws std::system_error with resource_deadlock_would_occur; the
      // worker records it instead of letting it leave run.
      t.join();
    } catch (const std::system_error& e) {
      selfJoin = e.code() == std::errc::resource_deadlock_would_occur ? "deadlock" : e.what();
    }
  });
  worker.thread.start();
  worker.thread.join();
  // The id goes back to 0 after join, and the same Thread object can then be started a second
  // time.
  EXPECT_EQ(worker.thread.id(), 0u);
  worker.thread.start();
  worker.thread.join();
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(selfJoin, "deadlock");
}

}  // namespace
}  // namespace qel::thread
