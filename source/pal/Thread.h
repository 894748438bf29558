// A named worker thread with a small cooperative protocol.
//
// The owner starts it, may ask it to terminate, may wake it from a wait, and joins it; the
// worker runs a Runnable (the target given at construction, or a subclass's run), may park
// itself in wait(), and polls isRunning(). A terminate request ends a wait and every later
// one at once; wait() returns false then, and the worker is expected to return from run.
// Exceptions that escape run are reported on the standard error stream ("Thread <name>
// (<id>) died with ...") and end the thread normally.
//
// The worker must be joined before the object goes: destroying it with a worker that was
// not joined ends the process, as destroying a joinable std::thread does.
#pragma once

#include <cstdint>
#include <string>
#include <thread>

#include "pal/ConditionVariable.h"
#include "pal/Runnable.h"

namespace qel::thread {

class Thread : public Runnable {
 public:
  enum State : int { created = 0, running = 1, waiting = 2, terminateRequested = 3, finished = 4 };

  // target (not owned) is what run() runs; null for a subclass that overrides run.
  Thread(std::string name, Runnable* target);
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread() override;

  // UsageError "The thread has already been started." while a worker exists (until join).
  void start();
  // Waits for the worker's end. UsageError without a worker; std::system_error when the
  // worker joins itself. The object can be started again afterwards.
  void join();
  // Asks the worker to stop; a waiting worker's wait returns false. Never interrupts it.
  void terminate();
  // Ends the worker's current wait (true); false when it was not waiting.
  bool wakeup();

  // Worker only: parks until wakeup (true) or terminate (false); false at once unless
  // running.
  bool wait();
  // As wait, but also ends after timeoutMs milliseconds, which counts as a wake-up (true).
  bool wait(std::uint64_t timeoutMs);

  bool isRunning();
  State state();
  std::string name() const { return name_; }
  // The worker's system thread id (gettid); 0 while no worker has started.
  std::uint32_t id();
  // True on the worker itself.
  bool isWorker();

  // Runs the target.
  void run() override;

 private:
  void threadMain();
  // Under the control lock: UsageError with text when no worker exists.
  void requireWorker(const char* text) const;

  const std::string name_;
  Runnable* const target_;
  ConditionVariable control_;
  // Guarded by control_'s lock.
  State state_ = created;
  bool hasWorker_ = false;
  std::thread::id workerThread_;
  std::uint32_t workerId_ = 0;
  // Touched only by start and join, on the owner's side.
  std::thread worker_;
};

// Workers that are inside their thread function now.
std::int32_t runningThreadCount();

}  // namespace qel::thread
