/*
 * Locks a recursive mutex and, when re-entry detection is on, counts holds so that a second entry
 * by the owner raises OsError.
 */
#include "pal/CriticalSection.h"

#include "pal/OsError.h"

namespace qel {

CriticalSection::CriticalSection(bool detectReentry) : recursionAllowed_(!detectReentry) {}

void CriticalSection::lock() {
  mutex_.lock();
  if (recursionAllowed_) {
    return;
  }
  // First lock: 0→1 passes. A second lock by the owner gives 2 and throws with the mutex held
  // twice.
  if (static_cast<unsigned>(++holdCount_) > 1) {
    throw OsError(winerr::possibleDeadlock);
  }
}

void CriticalSection::unlock() {
  if (!recursionAllowed_) {
    --holdCount_;
  }
  mutex_.unlock();
}

}  // namespace qel
