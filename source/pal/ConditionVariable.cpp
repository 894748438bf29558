/*
 * Wraps a pthread condition variable set to CLOCK_MONOTONIC, so deadlines from tickCountMs match
 * the clock it waits on, and waits on the native mutex inside a CriticalSection. Around the wait
 * the section's hold count is zeroed and restored, because pthread gives up and retakes the mutex
 * without the section's knowledge.
 */
#include "pal/ConditionVariable.h"

#include <cerrno>
#include <ctime>
#include <limits>

#include "pal/OsError.h"
#include "pal/SyncApi.h"

namespace qel {
namespace {

[[noreturn]] void raiseCode(int err) { throw OsError(winErrorFromErrno(err)); }

// The attribute object is destroyed whether or not the steps succeed; the first nonzero code is
// raised as OsError.
void initMonotonic(pthread_cond_t& cond) {
  pthread_condattr_t attributes;
  int rc = ::pthread_condattr_init(&attributes);
  if (rc == 0) {
    rc = ::pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    if (rc == 0) {
      rc = ::pthread_cond_init(&cond, &attributes);
    }
    ::pthread_condattr_destroy(&attributes);
  }
  if (rc != 0) {
    raiseCode(rc);
  }
}

timespec toTimespec(std::int64_t milliseconds) {
  timespec at{};
  at.tv_sec = static_cast<time_t>(milliseconds / 1000);
  at.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  // Division truncates toward zero, so negative times are normalised: -1500 ms gives -1 s and
  // -500000000 ns, corrected to -2 s and 500000000 ns.
  if (at.tv_nsec < 0) {
    at.tv_sec -= 1;
    at.tv_nsec += 1000000000L;
  }
  return at;
}

}  // namespace

ConditionVariable::ConditionVariable()
    : ownLock_(std::make_unique<CriticalSection>(true)), lock_(ownLock_.get()) {
  ensureConditionVariableApi();
  initMonotonic(cond_);
}

ConditionVariable::ConditionVariable(CriticalSection& lock) : lock_(&lock) {
  ensureConditionVariableApi();
  initMonotonic(cond_);
}

ConditionVariable::~ConditionVariable() { ::pthread_cond_destroy(&cond_); }

void ConditionVariable::notifyOne() { ::pthread_cond_signal(&cond_); }

void ConditionVariable::notifyAll() { ::pthread_cond_broadcast(&cond_); }

void ConditionVariable::wait() { waitFor(nullptr); }

bool ConditionVariable::waitUntil(const time::MonotonicClock& deadline) { return waitUntil(deadline.reading()); }

bool ConditionVariable::waitUntil(std::int64_t deadlineMs) {
  const timespec at = toTimespec(deadlineMs);
  return waitFor(&at);
}

std::int64_t ConditionVariable::deadlineAfter(std::uint64_t timeoutMs) {
  const std::int64_t now = time::tickCountMs();
  // The room left below the largest int64 is measured before adding, so a huge timeout saturates
  // instead of overflowing.
  const auto room = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - now);
  return timeoutMs >= room ? std::numeric_limits<std::int64_t>::max() : now + static_cast<std::int64_t>(timeoutMs);
}

bool ConditionVariable::waitFor(const timespec* deadline) {
  // The section is held once by this thread; while the mutex is given up another thread
  // may take it, so the count it sees must be 0, and this thread's count comes back after.
  const int held = lock_->holdCount();
  lock_->setHoldCount(0);
  pthread_mutex_t* mutex = lock_->native().native_handle();
  const int rc = deadline == nullptr ? ::pthread_cond_wait(&cond_, mutex)
                                     : ::pthread_cond_timedwait(&cond_, mutex, deadline);
  lock_->setHoldCount(held);
  if (rc == 0) {
    return true;
  }
  // ETIMEDOUT means the deadline passed; any other code raises as OsError with the hold count
  // already restored.
  if (rc == ETIMEDOUT) {
    return false;
  }
  raiseCode(rc);
}

}  // namespace qel
