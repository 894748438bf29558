/*
 * Implements the owner–worker handshake of Thread: state, worker presence and ids change only
 * under the condition variable's lock, and every change that ends a wait is followed by a notify.
 * start launches threadMain on a new std::thread. threadMain records its system id, names itself,
 * runs run() with exceptions caught and reported, and sets finished. join then clears the worker
 * fields so the object can start again. A process-wide atomic counts the workers currently inside
 * threadMain.
 */
#include "pal/Thread.h"

#include <cxxabi.h>
#include <unistd.h>

#include <atomic>
#include <iostream>

#include "pal/Exception.h"
#include "pal/ScopedLock.h"
#include "pal/Text.h"

namespace qel::thread {
namespace {

// Shared by every Thread object and read through runningThreadCount.
std::atomic<std::int32_t> runningWorkers{0};

// Counts the worker in for as long as its thread function runs, unwinding included.
class RunningWorker {
 public:
  RunningWorker() { runningWorkers.fetch_add(1); }
  ~RunningWorker() { runningWorkers.fetch_sub(1); }
  RunningWorker(const RunningWorker&) = delete;
  RunningWorker& operator=(const RunningWorker&) = delete;
};

}  // namespace

Thread::Thread(std::string name, Runnable* target) : name_(std::move(name)), target_(target) {}

Thread::~Thread() = default;

// Callers hold the control lock, so hasWorker_ is read under it.
void Thread::requireWorker(const char* text) const {
  if (!hasWorker_) {
    throw UsageError(text);
  }
}

void Thread::start() {
  // The worker's first step takes this lock, so it cannot go on before its thread object
  // and ids are recorded here.
  ScopedLock lock(control_.lock());
  if (hasWorker_) {
    throw UsageError("The thread has already been started.");
  }
  // running is set before the worker exists, so an isRunning or terminate right after start
  // already sees it.
  state_ = running;
  // The lambda captures this, so the object must outlive the worker.
  worker_ = std::thread([this] { threadMain(); });
  workerThread_ = worker_.get_id();
  hasWorker_ = true;
}

void Thread::join() {
  {
    // The lock is released before the blocking join, because the worker needs it to record its id
    // and to set finished.
    ScopedLock lock(control_.lock());
    requireWorker("Trying to join an inactive thread.");
  }
  worker_.join();  // on the worker itself: std::system_error (deadlock would occur)
  // state_ keeps finished until the next start sets running.
  ScopedLock lock(control_.lock());
  hasWorker_ = false;
  workerThread_ = {};
  workerId_ = 0;
}

void Thread::terminate() {
  ScopedLock lock(control_.lock());
  requireWorker("Trying to terminate an inactive thread.");
  // The order created < running < waiting < terminateRequested < finished makes a second
  // terminate, or one after the end, change nothing.
  if (state_ < terminateRequested) {
    state_ = terminateRequested;
    control_.notifyOne();
  }
}

bool Thread::wakeup() {
  ScopedLock lock(control_.lock());
  requireWorker("Trying to wakeup an inactive thread.");
  // A wakeup while the worker is running is not stored; it just returns false.
  if (state_ != waiting) {
    return false;
  }
  state_ = running;
  control_.notifyOne();
  return true;
}

bool Thread::wait() {
  // isWorker takes the control lock itself, so it runs before the lock is taken here.
  if (!isWorker()) {
    throw UsageError("Only the worker thread itself can wait");
  }
  ScopedLock lock(control_.lock());
  // After terminate, the state stays terminateRequested, so every later wait returns false at
  // once.
  if (state_ != running) {
    return false;
  }
  state_ = waiting;
  // Only wakeup and terminate change the state; a wake-up without either is spurious.
  while (state_ == waiting) {
    control_.wait();
  }
  return state_ == running;
}

bool Thread::wait(std::uint64_t timeoutMs) {
  if (!isWorker()) {
    throw UsageError("Only the worker thread itself wait");
  }
  // The deadline is fixed before locking, so time spent waiting for the lock counts against the
  // timeout.
  const std::int64_t deadline = ConditionVariable::deadlineAfter(timeoutMs);
  ScopedLock lock(control_.lock());
  if (state_ != running) {
    return false;
  }
  state_ = waiting;
  // The loop ends when the state changes or waitUntil returns false, which the check below treats
  // as the deadline having passed.
  while (state_ == waiting && control_.waitUntil(deadline)) {
  }
  if (state_ == waiting) {
    state_ = running;  // the time ran out: that ends the wait like a wake-up
  }
  return state_ == running;
}

bool Thread::isRunning() { return state() == running; }

Thread::State Thread::state() {
  ScopedLock lock(control_.lock());
  return state_;
}

std::uint32_t Thread::id() {
  ScopedLock lock(control_.lock());
  return workerId_;
}

bool Thread::isWorker() {
  ScopedLock lock(control_.lock());
  return hasWorker_ && workerThread_ == std::this_thread::get_id();
}

void Thread::run() {
  if (target_ != nullptr) {
    target_->run();
  }
}

void Thread::threadMain() {
  // Counts from the first line, including the wait for the lock that start holds.
  const RunningWorker counted;
  std::uint32_t id = 0;
  {
    ScopedLock lock(control_.lock());
    // gettid gives the kernel's thread id, which differs from std::thread::id.
    workerId_ = static_cast<std::uint32_t>(::gettid());
    id = workerId_;
  }
  setThreadName(name_.c_str());
  const std::string who = "Thread " + name_ + " (" + std::to_string(id) + ")";
  try {
    run();
  } catch (const abi::__forced_unwind&) {
    throw;  // thread cancellation must unwind on
  } catch (const Exception& e) {
    // Each report is built into one string before a single write and flush.
    std::cerr << who + " died with QEL exception:\n" + e.fullDescription() + "\n" << std::flush;
  } catch (const std::exception& e) {
    std::cerr << who + " died with std::exception: " + e.what() + "\n" << std::flush;
  } catch (...) {
    std::cerr << who + " died with an unknown exception\n" << std::flush;
  }
  // Reached after run returns or after a report, so every normal exit ends in finished.
  ScopedLock lock(control_.lock());
  state_ = finished;
}

std::int32_t runningThreadCount() { return runningWorkers.load(); }

}  // namespace qel::thread
