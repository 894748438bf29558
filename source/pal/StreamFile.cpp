/*
 * Reads, writes and syncs the file's descriptor directly, retrying calls that a signal
 * interrupted. Failures become OsError with the thread's last error set.
 */
#include "pal/StreamFile.h"

#include <unistd.h>

#include <cerrno>

#include "pal/OsError.h"

namespace qel::fs {

std::size_t StreamFile::read(void* buffer, std::size_t count) {
  ssize_t n;
  do {
    n = ::read(handle(), buffer, count);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    const WinErrorCode code = setLastErrorFromErrno();
    if (code == winerr::brokenPipe) {
      return 0;
    }
    throw OsError(code);
  }
  return static_cast<std::size_t>(n);
}

std::size_t StreamFile::write(const void* buffer, std::size_t count) {
  ssize_t n;
  do {
    n = ::write(handle(), buffer, count);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    raiseErrno();
  }
  // As with write itself, the result may be below count when only part was written.
  return static_cast<std::size_t>(n);
}

bool StreamFile::flush() {
  if (::fsync(handle()) == 0) {
    return true;
  }
  // Descriptors that cannot be synchronised make fsync fail with these codes. They set the last
  // error and give false; any other error throws.
  if (errno == EINVAL || errno == EROFS || errno == EBADF) {
    setLastErrorFromErrno();
    return false;
  }
  raiseErrno();
}

}  // namespace qel::fs
