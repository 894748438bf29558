/*
 * Lock borrows a descriptor and turns each lock call into flock through lockFile, which retries on
 * EINTR. A busy non-blocking lock is told apart only by the mapped code being lockViolation. Any
 * other failure throws OsError, even with tryOnly.
 */
#include "pal/FileLock.h"

#include <sys/file.h>

#include <cerrno>
#include <iostream>

#include "pal/OsError.h"

namespace qel::fs {

Lock::~Lock() {
  // -1 means nothing was ever assigned, so there is nothing to unlock.
  if (fd_ < 0) {
    return;
  }
  try {
    unlock();
  } catch (const Exception& e) {
    std::cerr << "Exception caught while destroying file lock:\n" << e.fullDescription() << "\n" << std::flush;
  }
}

void Lock::assign(int fd) {
  if (fd < 0) {
    throw UsageError("assigned fs::Lock an invalid file");
  }
  fd_ = fd;
}

void Lock::lockShared() { lockFile(fd_, false, false); }

void Lock::lockExclusive() { lockFile(fd_, true, false); }

bool Lock::tryLockShared() { return lockFile(fd_, false, true); }

bool Lock::tryLockExclusive() { return lockFile(fd_, true, true); }

void Lock::unlock() {
  int result;
  do {
    // An unassigned Lock passes -1 here, and flock fails with EBADF, which is raised.
    result = ::flock(fd_, LOCK_UN);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    raiseErrno();
  }
}

bool lockFile(int fd, bool exclusive, bool tryOnly) {
  const int operation = (exclusive ? LOCK_EX : LOCK_SH) | (tryOnly ? LOCK_NB : 0);
  int result;
  do {
    result = ::flock(fd, operation);
  } while (result != 0 && errno == EINTR);
  if (result == 0) {
    return true;
  }
  const WinErrorCode code = setLastErrorFromErrno();
  if (tryOnly && code == winerr::lockViolation) {
    return false;
  }
  throw OsError(code);
}

}  // namespace qel::fs
