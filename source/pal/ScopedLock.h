// Locks a CriticalSection for the rest of the scope.
//
// The guard is set up before the lock is taken, so a lock() that raises (re-entry with
// detection on) still has its entry undone when the exception leaves the constructor.
#pragma once

#include "pal/CriticalSection.h"
#include "pal/ScopeGuard.h"

namespace qel {

class ScopedLock : public ScopeGuard {
 public:
  explicit ScopedLock(CriticalSection& section)
      : ScopeGuard([&section] { section.unlock(); }) {
    section.lock();
  }
};

}  // namespace qel
