/*
 * Implements the older layer's file calls over POSIX and std::filesystem. Each call returns 1 on
 * success; failures go through fail and failFromErrno with codes from qel::winerr, and most calls
 * first reject a null path with invalidParameter. Directory searches are DirectorySearch objects
 * registered as OsHandle values by osdetail::addHandle. OsFindFirstFile creates one and fetches
 * the first match, OsFindNextFile continues it, and OsFindClose closes the handle.
 */
#include "util/OsFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "pal/FileSystem.h"
#include "pal/NamePattern.h"
#include "pal/SystemInfo.h"
#include "pal/UniqueCHandle.h"
#include "pal/UniqueFd.h"
#include "util/OsObject.h"
#include "util/OsText.h"

namespace {

using osdetail::fail;
using osdetail::failFromErrno;

int statPath(const char* path, struct stat& st) {
  if (path == nullptr) {
    return fail(qel::winerr::invalidParameter);
  }
  return ::stat(path, &st) == 0 ? 1 : failFromErrno();
}

// Seconds as the 32-bit numbers of this layer; -1 when they do not fit.
int secondsAsInt(std::time_t seconds) {
  // Example: a time after second 2147483647 gives -1.
  if (seconds < std::numeric_limits<int>::min() || seconds > std::numeric_limits<int>::max()) {
    return -1;
  }
  return static_cast<int>(seconds);
}

int copyFile(const char* from, const char* to, bool replace) {
  std::error_code error;
  // With failIfExists set the options are none, so an existing target makes copy_file fail; an
  // error without a number is reported as EIO.
  const auto options = replace ? std::filesystem::copy_options::overwrite_existing : std::filesystem::copy_options::none;
  if (!std::filesystem::copy_file(from, to, options, error)) {
    return fail(qel::winErrorFromErrno(error.value() != 0 ? error.value() : EIO));
  }
  return 1;
}

bool isDirectoryEntry(int dirFd, const dirent& entry) {
  // Some file systems report DT_UNKNOWN. Then an fstatat that does not follow links decides, so a
  // symbolic link to a directory counts as a file and only the link is removed.
  if (entry.d_type != DT_UNKNOWN) {
    return entry.d_type == DT_DIR;
  }
  struct stat st {};
  return ::fstatat(dirFd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// Removes the directory name below parent; a symbolic link is never followed.
bool removeTreeAt(int parent, const char* name) {
  // O_NOFOLLOW makes a symbolic link at name fail to open, and O_DIRECTORY does the same for a
  // file.
  qel::UniqueFd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    return false;
  }
  qel::UniqueDir dir(::fdopendir(fd.get()));
  if (!dir) {
    return false;
  }
  fd.release();  // the directory stream owns it now
  while (const dirent* entry = ::readdir(dir.get())) {
    const int dirFd = ::dirfd(dir.get());
    // Errors of single removals are not checked; whatever is left makes the final removal of this
    // directory fail.
    if (!isDirectoryEntry(dirFd, *entry)) {
      ::unlinkat(dirFd, entry->d_name, 0);
    } else if (entry->d_name[0] != '.') {  // ".", ".." and dot-directories are not entered
      removeTreeAt(dirFd, entry->d_name);
    }
  }
  // The stream and its descriptor are closed before the directory itself is removed.
  dir.reset();
  return ::unlinkat(parent, name, AT_REMOVEDIR) == 0;
}

class DirectorySearch final : public OsObject {
 public:
  DirectorySearch(qel::UniqueDir dir, std::string_view pattern) : dir_(std::move(dir)), pattern_(pattern) {}

  // Fills the outputs from the next matching entry; false (error 18) after the last.
  bool next(char* name, int* kind, int* modifyTime, int* size) {
    // readdir returns null both at the end and on an error; only errno, cleared here, tells them
    // apart.
    errno = 0;
    while (const dirent* entry = ::readdir(dir_.get())) {
      if (!pattern_.matches(entry->d_name)) {
        continue;
      }
      struct stat st {};
      const int dirFd = ::dirfd(dir_.get());
      // The first call follows links; a dangling link is still listed through the second call.
      if (::fstatat(dirFd, entry->d_name, &st, 0) != 0 &&
          ::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        continue;  // gone meanwhile
      }
      // name must have room for OS_MAX_PATH characters, the size passed to SafeStrCpy.
      SafeStrCpy(name, OS_MAX_PATH, entry->d_name);
      if (kind != nullptr) {
        *kind = S_ISDIR(st.st_mode) ? OS_ENTRY_DIRECTORY : OS_ENTRY_FILE;
      }
      if (modifyTime != nullptr) {
        *modifyTime = secondsAsInt(st.st_mtime);
      }
      if (size != nullptr) {
        *size = static_cast<int>(static_cast<std::uint32_t>(st.st_size));
      }
      return true;
    }
    if (errno != 0) {
      failFromErrno();
    } else {
      fail(qel::winerr::noMoreFiles);
    }
    return false;
  }

 private:
  qel::UniqueDir dir_;
  qel::fs::NamePattern pattern_;
};

}  // namespace

// A null path gives 0 without calling fail.
int OsFileExists(const char* path) { return path != nullptr && ::access(path, F_OK) == 0 ? 1 : 0; }

int OsIsDirectory(const char* path) {
  struct stat st {};
  return statPath(path, st) == 1 && S_ISDIR(st.st_mode) ? 1 : 0;
}

int OsGetFileSize(const char* path, int* size) {
  struct stat st {};
  const int ok = statPath(path, st);
  // A file larger than INT_MAX yields size 0 and fileTooLarge.
  const bool fits = ok == 1 && st.st_size <= std::numeric_limits<int>::max();
  if (size != nullptr) {
    *size = fits ? static_cast<int>(st.st_size) : 0;
  }
  if (ok == 1 && !fits) {
    return fail(qel::winerr::fileTooLarge);
  }
  return ok;
}

int OsGetFileTimes(const char* path, int* accessTime, int* modifyTime) {
  struct stat st {};
  if (statPath(path, st) == 0) {
    return 0;
  }
  if (accessTime != nullptr) {
    *accessTime = secondsAsInt(st.st_atime);
  }
  if (modifyTime != nullptr) {
    *modifyTime = secondsAsInt(st.st_mtime);
  }
  return 1;
}

int OsSetFileTime(const char* path, int time) {
  if (path == nullptr) {
    return fail(qel::winerr::invalidParameter);
  }
  // The access and modification times both become time, with zero nanoseconds.
  const timespec times[2] = {{time, 0}, {time, 0}};
  return ::utimensat(AT_FDCWD, path, times, 0) == 0 ? 1 : failFromErrno();
}

int OsDeleteFile(const char* path) {
  if (path == nullptr) {
    return fail(qel::winerr::invalidParameter);
  }
  return ::unlink(path) == 0 ? 1 : failFromErrno();
}

int OsMoveFile(const char* from, const char* to) {
  if (from == nullptr || to == nullptr) {
    return fail(qel::winerr::invalidParameter);
  }
  try {
    qel::fs::moveFile(from, to);
    return 1;
  } catch (const qel::Exception& e) {
    return osdetail::failFromException(e);
  }
}

int OsCopyFile(const char* from, const char* to, int failIfExists) {
  if (from == nullptr || to == nullptr) {
    return fail(qel::winerr::invalidParameter);
  }
  return copyFile(from, to, failIfExists == 0);
}

int OsRemoveDirectory(const char* path) {
  if (path == nullptr) {
    return fail(qel::winerr::invalidParameter);
  }
  return ::rmdir(path) == 0 ? 1 : failFromErrno(qel::ErrnoContext::directory);
}

int OsMakeDirectories(const char* path) {
  if (path == nullptr || path[0] == '\0') {
    return fail(qel::winerr::invalidParameter);
  }
  // Any existing entry, even a file, counts as success.
  if (::access(path, F_OK) == 0) {
    return 1;
  }
  const std::string_view full(path);
  // Each prefix that ends before a separator, then the whole path, is made when missing.
  const auto ensure = [](const std::string& prefix) {
    // EEXIST is accepted because the prefix may appear between access and mkdir.
    return ::access(prefix.c_str(), F_OK) == 0 || ::mkdir(prefix.c_str(), 0777) == 0 || errno == EEXIST;
  };
  // Starting at 1 skips the leading separator of an absolute path. Example: "a/b/c" ensures "a",
  // then "a/b", then "a/b/c".
  for (std::size_t i = 1; i < full.size(); ++i) {
    if ((full[i] == '/' || full[i] == '\\') && !ensure(std::string(full.substr(0, i)))) {
      return failFromErrno(qel::ErrnoContext::directory);
    }
  }
  return ensure(std::string(full)) ? 1 : failFromErrno(qel::ErrnoContext::directory);
}

int OsMakeTempDirectory(char* buf, unsigned size) {
  if (buf == nullptr || size == 0) {
    return fail(qel::winerr::invalidParameter);
  }
  try {
    // path goes in as the name prefix and comes back as the path of the created directory.
    std::string path = "qel-";
    qel::fs::makeTempDirectory(path);
    // When the buffer is too small for the path and its NUL, the new directory is removed again
    // before the call fails.
    if (path.size() >= size) {
      ::rmdir(path.c_str());
      return fail(qel::winerr::bufferOverflow);
    }
    SafeStrCpy(buf, size, path.c_str());
    return 1;
  } catch (const qel::Exception& e) {
    return osdetail::failFromException(e);
  }
}

int OsRemoveDirectoryTree(const char* path) {
  if (path == nullptr) {
    return fail(qel::winerr::invalidParameter);
  }
  return removeTreeAt(AT_FDCWD, path) ? 1 : failFromErrno(qel::ErrnoContext::directory);
}

int OsFindFirstFile(OsHandle* search, const char* pattern, char* name, int* kind, int* modifyTime, int* size) {
  if (search == nullptr || pattern == nullptr || name == nullptr) {
    return fail(qel::winerr::invalidParameter);
  }
  *search = nullptr;
  const std::string_view text(pattern);
  const std::size_t slash = text.rfind('/');
  const std::string directory = slash == std::string_view::npos ? "." : std::string(text.substr(0, slash + 1));
  const std::string_view namePart = slash == std::string_view::npos ? text : text.substr(slash + 1);
  // A pattern ending in '/' names no files.
  if (namePart.empty()) {
    return fail(qel::winerr::fileNotFound);
  }
  qel::UniqueDir dir(::opendir(directory.c_str()));
  if (!dir) {
    return fail(errno == ENOENT ? qel::winerr::pathNotFound : qel::winErrorFromErrno(errno));
  }
  auto found = std::make_shared<DirectorySearch>(std::move(dir), namePart);
  // The first match is fetched at once; without one no handle is created and the result is
  // fileNotFound.
  if (!found->next(name, kind, modifyTime, size)) {
    return fail(qel::winerr::fileNotFound);
  }
  *search = osdetail::addHandle(std::move(found));
  return 1;
}

int OsFindNextFile(OsHandle* search, char* name, int* kind, int* modifyTime, int* size) {
  if (search == nullptr || name == nullptr) {
    return fail(qel::winerr::invalidParameter);
  }
  // findAs yields nothing for an unknown handle or for one of another type; the call then gives 0.
  const auto found = osdetail::findAs<DirectorySearch>(*search);
  return found && found->next(name, kind, modifyTime, size) ? 1 : 0;
}

int OsFindClose(OsHandle* search) {
  // Only search handles are closed here; any other handle gives invalidHandle.
  if (search == nullptr || !osdetail::findAs<DirectorySearch>(*search)) {
    return fail(qel::winerr::invalidHandle);
  }
  return OsCloseHandle(*search);
}

int OsGetVolumeSerial(const char* root, unsigned* serial) {
  struct statvfs vfs {};
  if (root == nullptr) {
    return fail(qel::winerr::invalidParameter);
  }
  if (::statvfs(root, &vfs) != 0) {
    return failFromErrno();
  }
  if (serial != nullptr) {
    // The 64-bit id is folded to 32 bits: 0x0000000100000002 gives 1 ^ 2 = 3.
    const auto id = static_cast<std::uint64_t>(vfs.f_fsid);
    *serial = static_cast<unsigned>(id ^ (id >> 32));
  }
  return 1;
}

namespace {

// The executable's directory and file name; the error code, 0 for success.
qel::WinErrorCode executableParts(unsigned size, std::string& directory, std::string& name) {
  std::string path;
  try {
    path = qel::getExecutablePath();
  } catch (const qel::Exception& e) {
    return osdetail::codeOf(e);
  }
  // size must exceed the length of the whole path, though buf receives only the directory.
  if (path.size() >= size) {
    return qel::winerr::bufferOverflow;
  }
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return qel::winerr::invalidName;
  }
  // The directory has no trailing slash.
  directory = path.substr(0, slash);
  name = path.substr(slash + 1);
  return qel::winerr::success;
}

}  // namespace

int OsGetExecutablePath(char* buf, unsigned size, char* fileName, unsigned fileNameSize, unsigned* error) {
  std::string directory;
  std::string name;
  const qel::WinErrorCode code =
      buf == nullptr ? qel::winerr::invalidParameter : executableParts(size, directory, name);
  if (code == qel::winerr::success) {
    SafeStrCpy(buf, size, directory.c_str());
    if (fileName != nullptr) {
      SafeStrCpy(fileName, fileNameSize, name.c_str());
    }
  }
  // The code is written even on success.
  if (error != nullptr) {
    *error = code;
  }
  return code == qel::winerr::success ? 1 : 0;
}

int OsGetExecutableDir(char* buf, unsigned size, unsigned* error) {
  // Passes no file-name buffer, so only the directory is filled.
  return OsGetExecutablePath(buf, size, nullptr, 0, error);
}
