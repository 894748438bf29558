// Whole-file locks: shared or exclusive, waiting or trying. The locks belong to the open
// file (two opens of one file conflict, also within one process) and go with its close.
#pragma once

namespace qel::fs {

class Lock {
 public:
  Lock() = default;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  // Unlocks; a failure is reported on the standard error stream. Must not outlive the
  // descriptor it was assigned.
  ~Lock();

  // The descriptor to lock (not owned); an invalid one raises UsageError.
  void assign(int fd);
  void lockShared();
  void lockExclusive();
  // False when another open of the file holds a conflicting lock.
  bool tryLockShared();
  bool tryLockExclusive();
  void unlock();

 private:
  int fd_ = -1;
};

// Locks fd; false only when tryOnly is set and the lock is held elsewhere.
bool lockFile(int fd, bool exclusive, bool tryOnly);

}  // namespace qel::fs
