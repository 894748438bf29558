/*
 * Tests the Windows-style synchronization layer. It covers recursive, thread-owned mutexes that
 * can be abandoned, auto-reset events and semaphores capped at one. It also covers waits on one or
 * several handles, refusal of closed or wrong handles, and global-name prefixing. Named events and
 * semaphores are shown to live as /dev/shm entries that are shared with child processes and
 * removed by the last closer. Calls return 1 or 0. A wait's outcome or error comes back through an
 * out parameter, and other errors come back through qel::lastError(). Timing-dependent steps poll
 * with eventually or retry with growing delays.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "pal/WinError.h"
#include "support/Eventually.h"
#include "support/ForkedChild.h"
#include "support/RunInChild.h"
#include "util/OsHandle.h"
#include "util/OsSync.h"

namespace {

using namespace std::chrono_literals;
using qel::test::eventually;

// A name no other test process uses.
std::string uniqueName(const char* what) {
  // The counter separates names within this process, and the process id separates them from other
  // test processes.
  static int counter = 0;
  return std::string("qel-test-") + what + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

bool fileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Waits and gives the wait's own result (OS_WAIT_FAILED when the wait failed).
unsigned waitResult(OsHandle h, unsigned ms) {
  // result is only meaningful when the call returns 1. On failure it holds an error code, as the
  // closed-handle test shows, so it is mapped to OS_WAIT_FAILED.
  unsigned result = 0;
  return OsWaitForObject(h, ms, &result) == 1 ? result : OS_WAIT_FAILED;
}

TEST(OsSync, MutexIsRecursiveAndOwnedByOneThread) {
  OsHandle mutex = nullptr;
  ASSERT_EQ(OsCreateMutex(&mutex, nullptr, 0), 1);
  EXPECT_EQ(waitResult(mutex, 0), OS_WAIT_OBJECT_0);
  // A second wait by the owner nests, so two releases are needed before another thread can take
  // the mutex.
  EXPECT_EQ(waitResult(mutex, 0), OS_WAIT_OBJECT_0);  // again by its owner

  std::thread([&] {
    // The other thread times out after 20 ms and cannot release a mutex it does not own.
    EXPECT_EQ(waitResult(mutex, 20), OS_WAIT_TIMEOUT);
    EXPECT_EQ(OsReleaseMutex(mutex), 0);
    EXPECT_EQ(qel::lastError(), qel::winerr::notOwner);
  }).join();

  EXPECT_EQ(OsReleaseMutex(mutex), 1);
  std::thread([&] { EXPECT_EQ(waitResult(mutex, 0), OS_WAIT_TIMEOUT); }).join();  // still held once
  EXPECT_EQ(OsReleaseMutex(mutex), 1);
  // After both releases the mutex is free, so another thread takes it at once and gives it back.
  std::thread([&] {
    EXPECT_EQ(waitResult(mutex, 0), OS_WAIT_OBJECT_0);
    EXPECT_EQ(OsReleaseMutex(mutex), 1);
  }).join();
  EXPECT_EQ(OsReleaseMutex(mutex), 0);  // not held at all
  EXPECT_EQ(OsCloseHandle(mutex), 1);
}

TEST(OsSync, MutexOfAnEndedOwnerIsAbandoned) {
  OsHandle mutex = nullptr;
  ASSERT_EQ(OsCreateMutex(&mutex, nullptr, 0), 1);
  // The thread takes the mutex and ends without releasing it.
  std::thread([&] { EXPECT_EQ(waitResult(mutex, 0), OS_WAIT_OBJECT_0); }).join();
  // The wait returns at once, with the abandoned code instead of OBJECT_0, and makes the caller
  // the owner.
  EXPECT_EQ(waitResult(mutex, OS_INFINITE), OS_WAIT_ABANDONED_0);
  EXPECT_EQ(OsReleaseMutex(mutex), 1);  // the new owner holds it
  EXPECT_EQ(waitResult(mutex, 0), OS_WAIT_OBJECT_0);
  EXPECT_EQ(OsReleaseMutex(mutex), 1);
  OsCloseHandle(mutex);
}

TEST(OsSync, AutoResetEventWakesOneWaiterPerSet) {
  OsHandle event = nullptr;
  ASSERT_EQ(OsCreateEvent(&event, nullptr, 0), 1);
  EXPECT_EQ(waitResult(event, 0), OS_WAIT_TIMEOUT);  // created not signalled

  std::atomic<int> woken{0};
  std::atomic<int> waiting{0};
  auto waiter = [&] {
    ++waiting;
    EXPECT_EQ(waitResult(event, OS_INFINITE), OS_WAIT_OBJECT_0);
    ++woken;
  };
  std::thread first(waiter);
  std::thread second(waiter);
  // waiting is raised just before each wait starts, so the 20 ms pause gives both threads time to
  // block.
  ASSERT_TRUE(eventually([&] { return waiting == 2; }));
  std::this_thread::sleep_for(20ms);  // both inside their wait
  EXPECT_EQ(woken, 0);

  EXPECT_EQ(OsSetEvent(event), 1);
  // After one set exactly one waiter must wake. The pause then gives a wrongly woken second waiter
  // time to show up.
  EXPECT_TRUE(eventually([&] { return woken == 1; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(woken, 1) << "one set woke two waiters";
  EXPECT_EQ(OsSetEvent(event), 1);
  first.join();
  second.join();
  EXPECT_EQ(woken, 2);
  EXPECT_EQ(waitResult(event, 0), OS_WAIT_TIMEOUT);  // the signals were taken

  EXPECT_EQ(OsSetEvent(event), 1);
  // A reset clears a set that no waiter has taken yet.
  EXPECT_EQ(OsResetEvent(event), 1);
  EXPECT_EQ(waitResult(event, 0), OS_WAIT_TIMEOUT);
  OsCloseHandle(event);
}

TEST(OsSync, SemaphoreNeverCountsAboveOne) {
  OsHandle sem = nullptr;
  ASSERT_EQ(OsCreateSemaphore(&sem, nullptr, 1, 0), 1);
  // The failed release shows that the semaphore starts with its one count already available, which
  // the first wait then takes.
  EXPECT_EQ(OsReleaseSemaphore(sem), 0);  // a release before any wait fails
  EXPECT_EQ(qel::lastError(), qel::winerr::tooManyPosts);
  EXPECT_EQ(waitResult(sem, 0), OS_WAIT_OBJECT_0);
  EXPECT_EQ(waitResult(sem, 0), OS_WAIT_TIMEOUT);
  EXPECT_EQ(OsReleaseSemaphore(sem), 1);
  // A second release after the one taken count was returned would raise the count above one, so it
  // fails.
  EXPECT_EQ(OsReleaseSemaphore(sem), 0);
  OsCloseHandle(sem);

  // Asking for a cap of 2 is refused, and the handle comes back null.
  EXPECT_EQ(OsCreateSemaphore(&sem, nullptr, 2, 0), 0);
  EXPECT_EQ(sem, nullptr);
  EXPECT_EQ(qel::lastError(), qel::winerr::invalidParameter);
}

TEST(OsSync, WaitForAnyOrAllObjects) {
  OsHandle handles[2] = {};
  ASSERT_EQ(OsCreateEvent(&handles[0], nullptr, 0), 1);
  ASSERT_EQ(OsCreateSemaphore(&handles[1], nullptr, 1, 0), 1);

  unsigned result = 0;
  // With the third argument 1 the wait needs all handles. The unset event keeps the semaphore's
  // count from being taken, so the wait-any below still finds it.
  EXPECT_EQ(OsWaitForObjects(handles, 2, 1, 0, &result), 1);
  EXPECT_EQ(result, OS_WAIT_TIMEOUT);  // the event is not set: nothing taken
  EXPECT_EQ(OsWaitForObjects(handles, 2, 0, 0, &result), 1);
  // Wait-any reports the index of the signalled handle, 1 here, added to OS_WAIT_OBJECT_0.
  EXPECT_EQ(result, OS_WAIT_OBJECT_0 + 1);
  // The semaphore's count was taken above, so this wait times out after 10 ms.
  EXPECT_EQ(OsWaitForObjects(handles, 2, 0, 10, &result), 1);
  EXPECT_EQ(result, OS_WAIT_TIMEOUT);

  // The setter signals the semaphore first and the event second. The wait-for-all returns only
  // once both are signalled, and then takes both.
  std::thread setter([&] {
    std::this_thread::sleep_for(10ms);
    OsReleaseSemaphore(handles[1]);
    OsSetEvent(handles[0]);
  });
  EXPECT_EQ(OsWaitForObjects(handles, 2, 1, OS_INFINITE, &result), 1);
  EXPECT_EQ(result, OS_WAIT_OBJECT_0);
  setter.join();
  EXPECT_EQ(OsWaitForObjects(handles, 2, 0, 0, &result), 1);
  EXPECT_EQ(result, OS_WAIT_TIMEOUT);  // both were taken together

  const OsHandle twice[2] = {handles[0], handles[0]};
  // The same handle twice is refused for a wait on all handles, and so is a count of 0. These
  // errors come through the result slot.
  EXPECT_EQ(OsWaitForObjects(twice, 2, 1, 0, &result), 0);
  EXPECT_EQ(result, qel::winerr::invalidParameter);
  EXPECT_EQ(OsWaitForObjects(handles, 0, 0, 0, &result), 0);
  EXPECT_EQ(result, qel::winerr::invalidParameter);
  OsCloseHandle(handles[0]);
  OsCloseHandle(handles[1]);
}

TEST(OsSync, ClosedHandlesAreRefused) {
  OsHandle event = nullptr;
  ASSERT_EQ(OsCreateEvent(&event, nullptr, 0), 1);
  EXPECT_EQ(OsCloseHandle(event), 1);
  // The second close finds the handle already gone and fails with invalidHandle.
  EXPECT_EQ(OsCloseHandle(event), 0);
  EXPECT_EQ(qel::lastError(), qel::winerr::invalidHandle);
  unsigned result = 0;
  EXPECT_EQ(OsWaitForObject(event, 0, &result), 0);
  EXPECT_EQ(result, qel::winerr::invalidHandle);
  EXPECT_EQ(OsSetEvent(event), 0);
  EXPECT_EQ(OsReleaseMutex(nullptr), 0);

  OsHandle mutex = nullptr;
  ASSERT_EQ(OsCreateMutex(&mutex, nullptr, 0), 1);
  // Setting a mutex as if it were an event is refused with the same invalidHandle error as a
  // closed handle.
  EXPECT_EQ(OsSetEvent(mutex), 0);  // not an event
  EXPECT_EQ(qel::lastError(), qel::winerr::invalidHandle);
  OsCloseHandle(mutex);
}

TEST(OsSync, WaiterKeepsAClosedObjectAlive) {
  // The close must come while the waiter waits; a waiter that starts late finds the handle
  // closed (error 6), and the attempt is repeated with more time for it.
  bool closedDuringWait = false;
  // The delay before the close grows by 5 ms per attempt, up to 100 ms, which stays within the
  // waiter's 200 ms timeout. The loop stops at the first attempt where the close fell during the
  // wait.
  for (int attempt = 1; attempt <= 20 && !closedDuringWait; ++attempt) {
    OsHandle event = nullptr;
    ASSERT_EQ(OsCreateEvent(&event, nullptr, 0), 1);
    std::atomic<unsigned> result{0};
    std::thread waiter([&] { result = waitResult(event, 200); });
    std::this_thread::sleep_for(attempt * 5ms);
    EXPECT_EQ(OsCloseHandle(event), 1);
    waiter.join();
    // A waiter already waiting is neither woken nor failed by the close: the event stays alive and
    // unset, so its wait times out.
    closedDuringWait = result == OS_WAIT_TIMEOUT;
    if (!closedDuringWait) {
      // The only other accepted outcome is a waiter that started after the close and failed.
      EXPECT_EQ(result, OS_WAIT_FAILED);
    }
  }
  EXPECT_TRUE(closedDuringWait);
}

TEST(OsSync, GlobalObjectNames) {
  char buf[128];
  // "Global\\" adds 7 characters, so 119 become 126 plus the NUL, which is 127 bytes and fits 128.
  // With 120 characters the 129 bytes do not fit, and the input pointer is returned unchanged.
  const std::string name119(119, 'n');
  EXPECT_EQ(std::string(OsGlobalObjectName(name119.c_str(), buf, sizeof buf)), "Global\\" + name119);
  const std::string name120(120, 'n');
  EXPECT_EQ(OsGlobalObjectName(name120.c_str(), buf, sizeof buf), name120.c_str());
  EXPECT_EQ(OsGlobalObjectName(nullptr, buf, sizeof buf), nullptr);
  const char* empty = "";
  EXPECT_EQ(OsGlobalObjectName(empty, buf, sizeof buf), empty);
}

TEST(OsSync, NamedMutexesAreNotSupported) {
  // h starts out non-null so the test can see that a failed create clears it.
  OsHandle h = reinterpret_cast<OsHandle>(1);
  EXPECT_EQ(OsCreateMutex(&h, "x", 0), 0);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(qel::lastError(), qel::winerr::notSupported);
  EXPECT_EQ(OsOpenMutex(&h, "x"), 0);
  // A null out pointer and a null name are both refused, and the failed open also clears h.
  EXPECT_EQ(OsCreateEvent(nullptr, nullptr, 0), 0);
  EXPECT_EQ(OsOpenEvent(&h, nullptr), 0);
  EXPECT_EQ(h, nullptr);
}

TEST(OsSync, NamedEventIsSharedWithAChildAndRemovedByTheLastCloser) {
  const std::string name = uniqueName("event");
  // A named event is expected to be stored as an "event."-prefixed entry in /dev/shm.
  const std::string file = "/dev/shm/event." + name;
  OsHandle event = nullptr;
  ASSERT_EQ(OsCreateEvent(&event, name.c_str(), 0), 1);
  OsHandle second = nullptr;
  ASSERT_EQ(OsCreateEvent(&second, name.c_str(), 0), 1);  // opens the same event
  EXPECT_EQ(OsSetEvent(second), 1);
  EXPECT_EQ(waitResult(event, 0), OS_WAIT_OBJECT_0);
  // Both handles share one state, so the set made through second is taken by the wait on event and
  // is not there for second.
  EXPECT_EQ(waitResult(second, 0), OS_WAIT_TIMEOUT) << "one waiter per set";
  EXPECT_EQ(OsCloseHandle(second), 1);
  EXPECT_TRUE(fileExists(file)) << "removed while still held";

  // The child sets it while this process waits, and ends without closing. It is forked
  // before the wait, while this process runs alone: a child forked while another thread
  // works on the handle table would inherit that table's lock held.
  qel::test::ForkedChild child([&] {
    // The child waits until the parent sleeps, that is, until it blocks in the 10-second wait
    // below, before it opens and sets the event.
    qel::test::eventually([] { return qel::test::ForkedChild::sleeps(::getppid()); });
    OsHandle mine = nullptr;
    return OsOpenEvent(&mine, name.c_str()) == 1 && OsSetEvent(mine) == 1 ? 0 : 1;
  });
  EXPECT_EQ(waitResult(event, 10000), OS_WAIT_OBJECT_0);
  // finish gives the child's exit status, 0 when its open and set succeeded.
  EXPECT_EQ(child.finish(), 0);

  // Reset reaches the shared state, and a wait for all takes the named event with the rest.
  OsHandle local = nullptr;
  ASSERT_EQ(OsCreateEvent(&local, nullptr, 0), 1);
  EXPECT_EQ(OsSetEvent(event), 1);
  EXPECT_EQ(OsResetEvent(event), 1);
  EXPECT_EQ(OsSetEvent(local), 1);
  const OsHandle both[] = {local, event};
  unsigned result = 0;
  ASSERT_EQ(OsWaitForObjects(both, 2, 1, 0, &result), 1);
  // The reset made through this handle cleared the shared set, so the wait-for-all times out
  // although local is set.
  EXPECT_EQ(result, OS_WAIT_TIMEOUT);
  EXPECT_EQ(OsSetEvent(event), 1);
  ASSERT_EQ(OsWaitForObjects(both, 2, 1, 0, &result), 1);
  EXPECT_EQ(result, OS_WAIT_OBJECT_0);
  // The wait-for-all took the named event along with local.
  EXPECT_EQ(waitResult(event, 0), OS_WAIT_TIMEOUT);
  EXPECT_EQ(OsCloseHandle(local), 1);

  EXPECT_EQ(OsCloseHandle(event), 1);
  // Closing the last handle removes the entry, so a later open fails with fileNotFound.
  EXPECT_FALSE(fileExists(file));
  EXPECT_EQ(OsOpenEvent(&event, name.c_str()), 0);
  EXPECT_EQ(qel::lastError(), qel::winerr::fileNotFound);
}

TEST(OsSync, NamedSemaphoreIsSharedWithAChildAndRemovedByTheLastCloser) {
  const std::string name = uniqueName("sem");
  const std::string file = "/dev/shm/sem." + name;
  OsHandle sem = nullptr;
  ASSERT_EQ(OsCreateSemaphore(&sem, name.c_str(), 0, 0), 1);
  EXPECT_TRUE(fileExists(file));

  OsHandle second = nullptr;
  ASSERT_EQ(OsOpenSemaphore(&second, name.c_str()), 1);
  EXPECT_EQ(OsReleaseSemaphore(second), 1);
  // The release through second used the single count, which both handles share, so a release
  // through sem exceeds the cap.
  EXPECT_EQ(OsReleaseSemaphore(sem), 0);  // one count for both handles
  EXPECT_EQ(waitResult(sem, 0), OS_WAIT_OBJECT_0);
  EXPECT_EQ(OsCloseHandle(second), 1);
  EXPECT_TRUE(fileExists(file)) << "removed while still held";

  // The child ends without closing: its lock goes with the process.
  const int child = qel::test::runInChild([&] {
    OsHandle mine = nullptr;
    return OsOpenSemaphore(&mine, name.c_str()) == 1 && OsReleaseSemaphore(mine) == 1 ? 0 : 1;
  });
  EXPECT_EQ(child, 0);
  // The count released by the ended child is still there to take.
  EXPECT_EQ(waitResult(sem, 0), OS_WAIT_OBJECT_0);

  EXPECT_EQ(OsCloseHandle(sem), 1);
  // Closing the last handle removes the /dev/shm entry, so a later open fails with fileNotFound.
  EXPECT_FALSE(fileExists(file));
  EXPECT_EQ(OsOpenSemaphore(&sem, name.c_str()), 0);
  EXPECT_EQ(qel::lastError(), qel::winerr::fileNotFound);
}

}  // namespace
