// The child-process watcher: one thread ("shepherd") that waits on the pidfds of all
// started children and on its wake event at once, collects each child when it ends,
// records its exit code, wakes the threads that wait for it and calls its notify callback.
//
// It is created by the first child start (ensureShepherd) and stopped by stopShepherd (the
// process-wide teardown). A child's result waits in the Shepherd until somebody takes it.
// This process never collects children any other way: nothing may set SIGCHLD to SIG_IGN
// or wait for any child (waitpid(-1)), or results are lost.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "pal/ConditionVariable.h"
#include "pal/Event.h"
#include "pal/Runnable.h"
#include "pal/Thread.h"
#include "pal/UniqueFd.h"

namespace qel::proc {

class Child;

// Names one started child for the Shepherd; never reused, 0 for none.
using ProcessHandle = std::uint64_t;

class Shepherd : public thread::Runnable {
 public:
  // 63 children and the wake event: the size of one wait on the system this was made for.
  static constexpr std::size_t maxChildren = 63;

  Shepherd();
  Shepherd(const Shepherd&) = delete;
  Shepherd& operator=(const Shepherd&) = delete;
  // Stops the thread when that has not been done.
  ~Shepherd() override;

  void start();
  // Stops the thread and joins it; a failure is reported on the standard error stream.
  // Children still watched are not collected afterwards.
  void stop();

  // Keeps a place for a child about to start and returns the handle it will have:
  // RuntimeError "Maximum number of child processes reached" when the children watched and
  // the places kept fill all of them, so that a child that could not be watched is never
  // started.
  ProcessHandle reserveSlot();
  void releaseSlot();
  // Watches a started child in the place kept for handle; child (or null) is called back
  // through Child::notifyExited when it has ended, possibly before this returns.
  void addChild(ProcessHandle handle, UniqueFd pidfd, Child* child);

  // Takes the child's exit code when it has ended: waits for it without limit, or at most
  // timeoutMs milliseconds (false when the time ran out). RuntimeError on the Shepherd's
  // own thread when the result is not there (waiting would never end), and when the
  // Shepherd has stopped without it.
  bool waitResult(ProcessHandle handle, std::uint32_t& code, std::optional<std::uint64_t> timeoutMs = std::nullopt);
  // The child registered for callback under handle, or null; the entry is removed.
  Child* takeCallback(ProcessHandle handle);
  // Calls the child's notify callback; an exception it raises is reported on the standard
  // error stream.
  static void notifyChildExited(Child* child);

  // The watcher loop.
  void run() override;

 private:
  struct Watched {
    ProcessHandle handle;
    UniqueFd pidfd;
  };

  // Under the lock: collects the child that ended and records its code; returns the child
  // to call back.
  Child* collect(ProcessHandle handle);

  thread::Thread thread_;
  ConditionVariable control_;  // its lock guards the fields below
  std::vector<Watched> watched_;
  std::size_t reserved_ = 0;
  ProcessHandle lastHandle_ = 0;
  Event wakeEvent_;
  std::map<ProcessHandle, std::uint32_t> results_;
  std::map<ProcessHandle, Child*> callbacks_;
  bool stopped_ = false;
};

// The process-wide Shepherd, created and started when there is none.
std::shared_ptr<Shepherd> ensureShepherd();
// Stops the process-wide Shepherd and lets it go (children holding it keep the object).
void stopShepherd();

}  // namespace qel::proc
