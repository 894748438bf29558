// File-system failures: a message naming the path, and the OS error behind it.
#pragma once

#include "pal/OsError.h"

namespace qel {

class FsError : public ExceptionImpl<FsError, Exception> {
 public:
  FsError(const std::string& path, WinErrorCode code);
  FsError(const std::string& path, const Exception& cause, WinErrorCode code);

  // message + ": " + the OS error's text (the OS error's text alone when the message is empty).
  std::string describe() const override;
  const std::string& path() const { return path_; }
  const OsError& osError() const { return osError_; }
  WinErrorCode code() const { return osError_.code(); }

 private:
  OsError osError_;
  std::string path_;
};

class FileAccessError : public ExceptionImpl<FileAccessError, FsError> {
 public:
  using ExceptionImpl::ExceptionImpl;
};

class NoSuchFileError : public ExceptionImpl<NoSuchFileError, FsError> {
 public:
  using ExceptionImpl::ExceptionImpl;
};

class FileExistsError : public ExceptionImpl<FileExistsError, FsError> {
 public:
  using ExceptionImpl::ExceptionImpl;
};

class NotSameDeviceError : public ExceptionImpl<NotSameDeviceError, FsError> {
 public:
  using ExceptionImpl::ExceptionImpl;
};

// A path that must not be a symbolic link is one (removeTree).
class IsASymlinkError : public ExceptionImpl<IsASymlinkError, FsError> {
 public:
  using ExceptionImpl::ExceptionImpl;
};

// Raises the FsError class that fits the code (2 and 3: NoSuchFileError; 5: FileAccessError;
// 80 and 183: FileExistsError; 17: NotSameDeviceError; others: FsError).
[[noreturn]] void raiseFsError(const std::string& path, WinErrorCode code);

// Raises the fitting FsError class for errno after a failed call on path, and keeps the code
// as the thread's last error. ENOENT becomes 3 (path not found) when path's parent
// directory is missing too, as the system reports it.
[[noreturn]] void raiseFsErrno(const std::string& path, ErrnoContext context = ErrnoContext::file);

}  // namespace qel
