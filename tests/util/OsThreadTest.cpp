/*
 * Tests the thread helpers: starting a thread with an argument, and starting once through a shared
 * state word that moves between OS_THREAD_STOPPED, RUNNING and STOP_REQUESTED. It also covers a
 * cooperative stop with a wake callback and a poll limit, naming the calling thread and ending it.
 * Worker stands for a cooperating thread body. It loops while the state is RUNNING and then sets
 * STOPPED itself, which is what a stop waits for.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/Eventually.h"
#include "util/OsThread.h"

namespace {

using namespace std::chrono_literals;
using qel::test::eventually;

// A worker that runs until asked to stop, unless told to ignore the request.
struct Worker {
  // Must start as STOPPED so that a start-once call launches the worker.
  std::atomic<int> state{OS_THREAD_STOPPED};
  std::atomic<int> starts{0};
  std::atomic<bool> ignoreStop{false};
  std::atomic<bool> done{false};
  std::atomic<int> wakes{0};

  static void run(void* self) {
    auto& w = *static_cast<Worker*>(self);
    ++w.starts;
    // While ignoreStop is set, the loop keeps running even after a stop was requested.
    while (w.state == OS_THREAD_RUNNING || w.ignoreStop) {
      std::this_thread::sleep_for(1ms);
    }
    // Setting STOPPED is how the body tells a waiting stop that it has ended.
    w.state = OS_THREAD_STOPPED;
    w.done = true;
  }
  // Counts how often a stop called its wake callback.
  static void wake(void* self) { ++static_cast<Worker*>(self)->wakes; }
};

TEST(OsThread, StartRunsTheFunctionWithItsArgument) {
  struct Call {
    int value = 42;
    std::atomic<int> seen{0};
  } call;
  OsThreadId id{};
  ASSERT_EQ(OsStartThread(&id, [](void* arg) {
    auto* c = static_cast<Call*>(arg);
    c->seen = c->value;
  }, 64 * 1024, &call), 1);
  EXPECT_TRUE(eventually([&] { return call.seen == 42; }));
  EXPECT_NE(id, OsThreadId{});
  // A call with no function or id is refused.
  EXPECT_EQ(OsStartThread(nullptr, nullptr, 0, nullptr), 0);
}

TEST(OsThread, StartOnceStartsOneWorkerAndStopEndsIt) {
  Worker w;
  OsThreadId id{};
  ASSERT_EQ(OsStartThreadOnce(&id, &w.state, Worker::run, &w), 1);
  // The state is already RUNNING when the call returns, before the thread has run.
  EXPECT_EQ(w.state, OS_THREAD_RUNNING);
  OsThreadId untouched{};
  // While the worker runs, a second call succeeds without starting a thread and leaves the id as
  // it was.
  EXPECT_EQ(OsStartThreadOnce(&untouched, &w.state, Worker::run, &w), 1);  // already running
  EXPECT_EQ(untouched, OsThreadId{});
  ASSERT_TRUE(eventually([&] { return w.starts == 1; }));

  // With 0 as the fourth argument, the stop returns only after the worker has ended. It calls the
  // wake callback once.
  EXPECT_EQ(OsStopThread(id, &w.state, 0, Worker::wake, &w), 1);
  EXPECT_TRUE(w.done);
  EXPECT_EQ(w.wakes, 1);
  EXPECT_EQ(w.starts, 1);

  // The state is STOPPED, so the stop returns 1 without calling wake. A null state is accepted as
  // well.
  EXPECT_EQ(OsStopThread(id, &w.state, 1, Worker::wake, &w), 1);  // not running: nothing to do
  EXPECT_EQ(w.wakes, 1);
  EXPECT_EQ(OsStopThread(id, nullptr, 1, nullptr, nullptr), 1);
}

TEST(OsThread, StopGivesUpAfterItsPolls) {
  Worker w;
  w.ignoreStop = true;
  ASSERT_EQ(OsStartThreadOnce(nullptr, &w.state, Worker::run, &w), 1);
  // With two polls and a worker that ignores the request, the stop gives up with 0 and leaves
  // STOP_REQUESTED in place.
  EXPECT_EQ(OsStopThread(OsThreadId{}, &w.state, 2, nullptr, nullptr), 0);
  EXPECT_EQ(w.state, OS_THREAD_STOP_REQUESTED);
  w.ignoreStop = false;
  // Releasing the worker and waiting for it keeps w alive until the thread has finished with it.
  EXPECT_TRUE(eventually([&] { return w.done.load(); }));
}

TEST(OsThread, NameIsSetForTheCallingThread) {
  std::thread([] {
    EXPECT_EQ(OsSetThreadName("a-rather-long-worker-name"), 1);
    char name[32] = {};
    ASSERT_EQ(pthread_getname_np(pthread_self(), name, sizeof name), 0);
    // The 24-character name is cut to its first 15 characters.
    EXPECT_STREQ(name, "a-rather-long-w");
  }).join();
}

TEST(OsThread, EndThreadEndsOnlyTheCaller) {
  struct Run {
    std::atomic<int> state{OS_THREAD_STOPPED};
    std::atomic<bool> after{false};
  } run;
  ASSERT_EQ(OsStartThreadOnce(nullptr, &run.state, [](void* arg) {
    auto* r = static_cast<Run*>(arg);
    r->state = OS_THREAD_STOPPED;
    OsEndThread();
    r->after = true;
  }, &run), 1);
  // The thread sets STOPPED before it ends itself. after staying false after the pause shows that
  // nothing past OsEndThread ran, while the test process goes on.
  EXPECT_TRUE(eventually([&] { return run.state == OS_THREAD_STOPPED; }));
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(run.after);
}

}  // namespace
