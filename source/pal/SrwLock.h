// A reader/writer lock: readers share it, a writer holds it alone, and a writer that waits
// keeps new readers out (so a steady stream of readers cannot starve it). Not re-entrant:
// a thread that holds the lock must not take it again, not even shared while a writer
// waits.
#pragma once

#include <pthread.h>

namespace qel {

class SrwLock {
 public:
  SrwLock();
  SrwLock(const SrwLock&) = delete;
  SrwLock& operator=(const SrwLock&) = delete;
  ~SrwLock();

  // OsError when the system refuses (too many readers; 1131 for a writer that holds it).
  void lockShared();
  void lockExclusive();
  // Releases a shared or the exclusive hold of the calling thread.
  void unlock();

 private:
  pthread_rwlock_t lock_;
};

}  // namespace qel
