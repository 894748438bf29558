// A condition variable bound to a CriticalSection, waiting on the monotonic clock.
//
// A waiter holds the associated lock exactly once (a recursive section entered twice
// would stay held through the wait); wait and waitUntil give it up for the wait and hold
// it again on every way out, exceptions included, with the section's hold count as it was.
// Wake-ups may be spurious: waiters check their condition in a loop.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <memory>

#include "pal/Clock.h"
#include "pal/CriticalSection.h"

namespace qel {

class ConditionVariable {
 public:
  // With a lock of its own (re-entry detection on).
  ConditionVariable();
  // Bound to the caller's lock, which must outlive this object.
  explicit ConditionVariable(CriticalSection& lock);
  ConditionVariable(const ConditionVariable&) = delete;
  ConditionVariable& operator=(const ConditionVariable&) = delete;
  ~ConditionVariable();

  // Callable with or without the associated lock held.
  void notifyOne();
  void notifyAll();

  // The caller holds the associated lock; it is held again when these return or raise.
  void wait();
  // False when the deadline (a monotonic reading in milliseconds) passed first; a deadline
  // in the past returns at once.
  bool waitUntil(const time::MonotonicClock& deadline);
  // The same with the deadline as a reading of time::tickCountMs.
  bool waitUntil(std::int64_t deadlineMs);

  CriticalSection& lock() { return *lock_; }

  // The deadline timeoutMs milliseconds from now, for waitUntil (the farthest one when the
  // sum would overflow).
  static std::int64_t deadlineAfter(std::uint64_t timeoutMs);

 private:
  // Waits until the deadline (none: no limit); false on time-out.
  bool waitFor(const timespec* deadline);

  std::unique_ptr<CriticalSection> ownLock_;
  CriticalSection* lock_;
  pthread_cond_t cond_;
};

}  // namespace qel
