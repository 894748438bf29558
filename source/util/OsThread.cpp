/*
 * Starts detached POSIX threads and runs a start/stop protocol over a caller's atomic state word.
 * OsStartThread hands start and arg to runThread in a heap block. OsStartThreadOnce moves the word
 * from stopped to running before starting. OsStopThread moves the word to stop-requested, wakes
 * the worker and polls until the worker stores another value.
 */
#include "util/OsThread.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <memory>
#include <thread>

#include "pal/Text.h"
#include "pal/WinError.h"

namespace {

struct StartArgs {
  void (*start)(void*);
  void* arg;
};

void* runThread(void* raw) {
  // The new thread takes over the block allocated by OsStartThread and frees it when runThread
  // returns.
  const std::unique_ptr<StartArgs> args(static_cast<StartArgs*>(raw));
  const StartArgs call = *args;
  call.start(call.arg);
  return nullptr;
}

// How often the stopper looks at the state word.
constexpr auto stopCheckInterval = std::chrono::milliseconds(10);
constexpr auto pollLength = std::chrono::milliseconds(100);

}  // namespace

int OsStartThread(OsThreadId* thread, void (*start)(void*), unsigned stackSize, void* arg) {
  if (start == nullptr) {
    qel::setLastError(qel::winerr::invalidParameter);
    return 0;
  }
  pthread_attr_t attr;
  if (int rc = ::pthread_attr_init(&attr); rc != 0) {
    qel::setLastErrorFromErrno(rc, qel::ErrnoContext::file);
    return 0;
  }
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  int rc = 0;
  if (stackSize != 0) {
    // The size is raised to PTHREAD_STACK_MIN because pthread_attr_setstacksize rejects smaller
    // sizes.
    rc = ::pthread_attr_setstacksize(&attr, std::max<std::size_t>(stackSize, PTHREAD_STACK_MIN));
  }
  auto args = std::make_unique<StartArgs>(StartArgs{start, arg});
  OsThreadId id{};
  if (rc == 0) {
    rc = ::pthread_create(&id, &attr, runThread, args.get());
  }
  ::pthread_attr_destroy(&attr);
  if (rc != 0) {
    qel::setLastErrorFromErrno(rc, qel::ErrnoContext::file);
    return 0;
  }
  // Until this point args still owns the block, so a failed attribute setup or create frees it on
  // return.
  args.release();  // the thread owns them now
  if (thread != nullptr) {
    *thread = id;
  }
  return 1;
}

int OsStartThreadOnce(OsThreadId* thread, std::atomic<int>* state, void (*start)(void*), void* arg) {
  if (state == nullptr) {
    return OsStartThread(thread, start, 0, arg);
  }
  int expected = OS_THREAD_STOPPED;
  // The exchange lets only one of several concurrent callers see STOPPED and start the thread.
  if (!state->compare_exchange_strong(expected, OS_THREAD_RUNNING)) {
    return 1;
  }
  if (OsStartThread(thread, start, 0, arg) == 0) {
    state->store(OS_THREAD_STOPPED);
    return 0;
  }
  return 1;
}

int OsStopThread(OsThreadId /*thread*/, std::atomic<int>* state, unsigned polls, void (*wake)(void*), void* wakeArg) {
  if (state == nullptr) {
    return 1;
  }
  // Only a word that is not 0 becomes 3: a worker that ends meanwhile must not be asked to.
  int current = state->load();
  while (current != OS_THREAD_STOPPED) {
    // On failure, compare_exchange_weak reloads current, so a worker that stored 0 in between ends
    // the loop and the call returns 1.
    if (state->compare_exchange_weak(current, OS_THREAD_STOP_REQUESTED)) {
      break;
    }
  }
  if (current == OS_THREAD_STOPPED) {
    return 1;
  }
  if (wake != nullptr) {
    wake(wakeArg);
  }
  // With polls 3 the deadline is 300 ms away, and the word is checked every 10 ms until then.
  const auto deadline = std::chrono::steady_clock::now() + polls * pollLength;
  while (state->load() == OS_THREAD_STOP_REQUESTED) {
    if (polls != 0 && std::chrono::steady_clock::now() >= deadline) {
      return 0;
    }
    std::this_thread::sleep_for(stopCheckInterval);
  }
  return 1;
}

void OsEndThread() { ::pthread_exit(nullptr); }

int OsSetThreadName(const char* name) {
  if (name != nullptr) {
    qel::setThreadName(name);
  }
  return 1;
}
