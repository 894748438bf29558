/*
 * Builds the file-system exception family and turns OS failures into it. FsError pairs a message
 * naming the path with an OsError for the code. raiseFsError picks the subclass that fits a
 * Windows code. raiseFsErrno first maps errno to such a code, records it as the thread's last
 * error, and then hands it to raiseFsError.
 */
#include "pal/FsError.h"

#include <sys/stat.h>

#include <cerrno>

namespace qel {

FsError::FsError(const std::string& path, WinErrorCode code)
    : ExceptionImpl("File system error at location: \"" + path + "\""), osError_(code), path_(path) {}

FsError::FsError(const std::string& path, const Exception& cause, WinErrorCode code)
    : ExceptionImpl("File system error at location: \"" + path + "\"", cause),
      osError_(code),
      path_(path) {}

std::string FsError::describe() const {
  // An empty message leaves only the OS text, with no leading ": ".
  if (message().empty()) {
    return osError_.describe();
  }
  return message() + ": " + osError_.describe();
}

void raiseFsError(const std::string& path, WinErrorCode code) {
  switch (code) {
    case winerr::fileNotFound:
    case winerr::pathNotFound:
      throw NoSuchFileError(path, code);
    case winerr::accessDenied:
      throw FileAccessError(path, code);
    case winerr::fileExists:
    case winerr::alreadyExists:
      throw FileExistsError(path, code);
    case winerr::notSameDevice:
      throw NotSameDeviceError(path, code);
    default:
      throw FsError(path, code);
  }
}

void raiseFsErrno(const std::string& path, ErrnoContext context) {
  // errno is read first because the stat call below may overwrite it.
  const int err = errno;
  WinErrorCode code = winErrorFromErrno(err, context);
  if (err == ENOENT) {
    const std::size_t slash = path.find_last_of('/');
    // Parent examples: "a/b/c" gives "a/b", "file" gives ".", and "/x" gives "/".
    const std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    struct stat info {};
    // A parent that is missing or is not a directory turns file-not-found into path-not-found.
    if (::stat(parent.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
      code = winerr::pathNotFound;
    }
  }
  setLastError(code);
  raiseFsError(path, code);
}

}  // namespace qel
