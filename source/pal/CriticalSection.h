// The platform layer's lock: a recursive mutex that can report re-entry by its owner.
//
// With re-entry detection on, a second lock() by the thread that holds the section raises
// OsError 1131 (possible deadlock). The section then stays entered and the hold count
// raised: callers set up their unlock guard (ScopedLock) before they lock, and that
// guard's unlock undoes the second entry.
#pragma once

#include <mutex>

namespace qel {

class CriticalSection {
 public:
  explicit CriticalSection(bool detectReentry = true);
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  void lock();
  void unlock();

  bool recursionAllowed() const { return recursionAllowed_; }
  // Current locks while detection is on; changed only by the owning thread. Condition
  // variables save and restore it around a native wait.
  int holdCount() const { return holdCount_; }
  void setHoldCount(int count) { holdCount_ = count; }
  std::recursive_mutex& native() { return mutex_; }

 private:
  std::recursive_mutex mutex_;
  bool recursionAllowed_;
  int holdCount_ = 0;
};

}  // namespace qel
