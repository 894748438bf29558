/*
 * Runs the child watcher. reserveSlot and addChild put children's pidfds into watched_, run polls
 * them together with the wake event, collect reaps an ended child into results_, and waitResult
 * hands its code out. The condition variable's lock guards all shared fields, and its
 * notifications wake both the loop and result waiters. The wake event interrupts a poll that is
 * already in progress. Callbacks run on the watcher thread outside the lock.
 */
#include "pal/Shepherd.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <iostream>

#include "pal/Child.h"
#include "pal/CriticalSection.h"
#include "pal/Exception.h"
#include "pal/ScopedLock.h"

namespace qel::proc {
namespace {

constexpr std::uint32_t unknownExitCode = 0xFFFFFFFF;

// Serialises the creation and the end of the process-wide Shepherd.
CriticalSection& childCreationLock() {
  static CriticalSection lock(true);
  return lock;
}

std::shared_ptr<Shepherd>& currentShepherd() {
  static std::shared_ptr<Shepherd> shepherd;
  return shepherd;
}

// A normal exit gives its status and SIGKILL gives killedExitCode. Any other signal gives 128 plus
// its number, so SIGTERM (15) gives 143.
std::uint32_t exitCodeOf(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) {
    return static_cast<std::uint32_t>(info.si_status);
  }
  if (info.si_status == SIGKILL) {
    return killedExitCode;
  }
  return 128u + static_cast<std::uint32_t>(info.si_status);
}

}  // namespace

Shepherd::Shepherd() : thread_("shepherd", this), wakeEvent_(false, false) {}

Shepherd::~Shepherd() {
  bool running = false;
  {
    ScopedLock lock(control_.lock());
    running = !stopped_;
  }
  if (running) {
    stop();
  }
}

void Shepherd::start() { thread_.start(); }

void Shepherd::stop() {
  try {
    {
      ScopedLock lock(control_.lock());
      if (stopped_) {
        return;
      }
      stopped_ = true;
      // A thread that was never started has nothing to wake or join, so marking it stopped is
      // enough.
      if (thread_.state() == thread::Thread::created) {
        return;
      }
      thread_.terminate();
      control_.notifyAll();  // under the lock: the loop checks the state and waits under it
    }
    // Set after the lock is released: the loop may be blocked in poll without the lock, and only
    // the event ends that wait. join then waits for run to return.
    wakeEvent_.set();
    thread_.join();
  } catch (const Exception& e) {
    std::cerr << "Error joining " + thread_.name() + " thread:\n" + e.fullDescription() + "\n" << std::flush;
  }
}

ProcessHandle Shepherd::reserveSlot() {
  ScopedLock lock(control_.lock());
  // Kept places count against the limit too, so with 60 children watched and 3 places kept,
  // another reservation fails.
  if (watched_.size() + reserved_ >= maxChildren) {
    throw RuntimeError("Maximum number of child processes reached");
  }
  watched_.reserve(maxChildren);  // so that adding the child cannot fail on the vector
  ++reserved_;
  return ++lastHandle_;
}

void Shepherd::releaseSlot() {
  ScopedLock lock(control_.lock());
  // Precondition: a place kept by reserveSlot that will not be used. addChild likewise uses up one
  // kept place.
  --reserved_;
}

void Shepherd::addChild(ProcessHandle handle, UniqueFd pidfd, Child* child) {
  ScopedLock lock(control_.lock());
  const bool wasEmpty = watched_.empty();
  if (child != nullptr) {
    callbacks_[handle] = child;
  }
  watched_.push_back({handle, std::move(pidfd)});
  --reserved_;
  if (wasEmpty) {
    control_.notifyAll();  // the loop waits for a first child on the condition variable
  } else {
    wakeEvent_.set();  // the loop waits on the children it knows: it must learn of this one
  }
}

bool Shepherd::waitResult(ProcessHandle handle, std::uint32_t& code, std::optional<std::uint64_t> timeoutMs) {
  const bool onOwnThread = thread_.isWorker();
  // The deadline is fixed before the lock is taken, so time spent waiting for the lock counts
  // against the timeout.
  const std::int64_t deadline = timeoutMs ? ConditionVariable::deadlineAfter(*timeoutMs) : 0;
  ScopedLock lock(control_.lock());
  for (;;) {
    // A wake-up may be for any child or for stop, so the result is looked for again each time
    // round. It is erased when taken, so it can be taken only once.
    if (const auto found = results_.find(handle); found != results_.end()) {
      code = found->second;
      results_.erase(found);
      return true;
    }
    // Only this thread records results, so a wait here could never be ended.
    if (onOwnThread) {
      throw RuntimeError("need no lock but my result's not there?!");
    }
    if (stopped_) {
      throw RuntimeError("The child watcher has stopped");
    }
    if (!timeoutMs) {
      control_.wait();
    } else if (!control_.waitUntil(deadline)) {
      return false;
    }
  }
}

Child* Shepherd::takeCallback(ProcessHandle handle) {
  ScopedLock lock(control_.lock());
  const auto found = callbacks_.find(handle);
  if (found == callbacks_.end()) {
    return nullptr;
  }
  Child* child = found->second;
  callbacks_.erase(found);
  return child;
}

void Shepherd::notifyChildExited(Child* child) {
  if (child == nullptr) {
    return;
  }
  const std::string header = "qel::proc::Shepherd::notifyChildExited: callback has thrown an exception:\n";
  try {
    child->notifyExited();
  } catch (const Exception& e) {
    std::cerr << header + e.fullDescription() + "\n" << std::flush;
  } catch (const std::exception& e) {
    std::cerr << header + e.what() + "\n" << std::flush;
  }
}

Child* Shepherd::collect(ProcessHandle handle) {
  const auto entry =
      std::find_if(watched_.begin(), watched_.end(), [handle](const Watched& w) { return w.handle == handle; });
  if (entry == watched_.end()) {
    return nullptr;
  }
  siginfo_t info{};
  int rc = 0;
  // waitid on the pidfd with WEXITED reaps the ended child. It is retried when a signal interrupts
  // it.
  while ((rc = ::waitid(P_PIDFD, static_cast<id_t>(entry->pidfd.get()), &info, WEXITED)) != 0 && errno == EINTR) {
  }
  // When waitid fails, a code is still recorded, so that waiters are released.
  std::uint32_t code = unknownExitCode;
  if (rc == 0) {
    code = exitCodeOf(info);
  } else {
    std::cerr << thread_.name() + ": Failed to get exit code!\n" << std::flush;
  }
  watched_.erase(entry);
  results_[handle] = code;
  Child* child = nullptr;
  if (const auto found = callbacks_.find(handle); found != callbacks_.end()) {
    child = found->second;
    callbacks_.erase(found);
  }
  // Wakes threads blocked in waitResult. The callback was removed under the same lock, so
  // takeCallback and this never both get it.
  control_.notifyAll();
  return child;
}

void Shepherd::run() {
  std::vector<pollfd> waits;
  std::vector<ProcessHandle> handles;
  while (thread_.isRunning()) {
    {
      ScopedLock lock(control_.lock());
      while (watched_.empty()) {
        if (!thread_.isRunning()) {
          return;
        }
        control_.wait();
      }
      // The loop alone removes entries, so the descriptors copied here stay open while
      // it waits on them without the lock.
      waits.clear();
      handles.clear();
      for (const Watched& w : watched_) {
        waits.push_back({w.pidfd.get(), POLLIN, 0});
        handles.push_back(w.handle);
      }
    }
    // The wake event goes last, so waits[i] matches handles[i] and waits.back() is the event.
    waits.push_back({wakeEvent_.handle(), POLLIN, 0});

    if (::poll(waits.data(), waits.size(), -1) < 0) {
      if (errno != EINTR) {
        std::cerr << thread_.name() + ": Error waiting for multiple objects!\n" << std::flush;
      }
      continue;
    }
    if (waits.back().revents != 0) {
      // Reset before the children are handled, so a child added meanwhile sets it again and is
      // picked up on the next round.
      wakeEvent_.reset();
    }
    for (std::size_t i = 0; i < handles.size(); ++i) {
      if (waits[i].revents == 0) {
        continue;
      }
      Child* child = nullptr;
      {
        ScopedLock lock(control_.lock());
        child = collect(handles[i]);
      }
      // Called without the lock, so a callback may call waitResult, addChild or takeCallback.
      notifyChildExited(child);
    }
  }
}

std::shared_ptr<Shepherd> ensureShepherd() {
  ScopedLock lock(childCreationLock());
  std::shared_ptr<Shepherd>& shepherd = currentShepherd();
  if (!shepherd) {
    auto created = std::make_shared<Shepherd>();
    created->start();
    shepherd = std::move(created);
  }
  return shepherd;
}

void stopShepherd() {
  std::shared_ptr<Shepherd> shepherd;
  {
    ScopedLock lock(childCreationLock());
    // Taken out under the lock but stopped after it is released, so joining the thread does not
    // block ensureShepherd. A later ensureShepherd creates a new instance.
    shepherd = std::move(currentShepherd());
    currentShepherd().reset();
  }
  if (shepherd) {
    shepherd->stop();
  }
}

}  // namespace qel::proc
