/*
 * Implements the fs operations on Linux system calls, turning stat records into the FileInfo
 * layout and errno into FsError classes through raiseFsErrno. Tree removal walks through open
 * descriptors with fstatat, openat and unlinkat, so symbolic links inside the tree are never
 * followed. replaceFile resolves links, writes a temporary sibling and renames it over the target.
 * When the file systems differ, moveFile falls back from renaming to a Copier copy followed by
 * removal of the source.
 */
#include "pal/FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "pal/CStream.h"
#include "pal/Copier.h"
#include "pal/Dir.h"
#include "pal/File.h"
#include "pal/FsError.h"
#include "pal/NamePattern.h"
#include "pal/Path.h"
#include "pal/StreamFile.h"
#include "pal/SystemInfo.h"
#include "pal/Text.h"
#include "pal/UniqueCHandle.h"
#include "pal/UniqueFd.h"

namespace qel::fs {
namespace {

using DirHandle = UniqueDir;

// dir/name without doubling the root's separator.
std::string childPath(const std::string& directory, const std::string& name) {
  return directory == "/" ? "/" + name : joinPath(directory, name);
}

std::uint64_t fileTime(const timespec& time) {
  constexpr std::int64_t secondsFrom1601To1970 = 11644473600;
  // Example: tv_sec 1 and tv_nsec 500 give (1 + 11644473600) * 10000000 + 5 = 116444736010000005
  // hundred-nanosecond ticks.
  return static_cast<std::uint64_t>((time.tv_sec + secondsFrom1601To1970) * 10000000 + time.tv_nsec / 100);
}

FileInfo toFileInfo(const struct stat& st) {
  FileInfo info;
  // Links, FIFOs and sockets are neither directories nor devices, so they all get attributeNormal.
  if (S_ISDIR(st.st_mode)) {
    info.attributes = attributeDirectory;
  } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    info.attributes = attributeDevice;
  } else {
    info.attributes = attributeNormal;
  }
  info.creationTime = fileTime(st.st_ctim);
  info.lastAccessTime = fileTime(st.st_atim);
  info.lastWriteTime = fileTime(st.st_mtim);
  info.volumeSerialNumber = static_cast<std::uint32_t>(st.st_dev);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Example: a size of 0x100000005 gives sizeHigh 1 and sizeLow 5, which FileInfo::size joins
  // again.
  info.sizeHigh = static_cast<std::uint32_t>(size >> 32);
  info.sizeLow = static_cast<std::uint32_t>(size);
  info.numberOfLinks = static_cast<std::uint32_t>(st.st_nlink);
  const auto inode = static_cast<std::uint64_t>(st.st_ino);
  info.fileIndexHigh = static_cast<std::uint32_t>(inode >> 32);
  info.fileIndexLow = static_cast<std::uint32_t>(inode);
  return info;
}

// Names of a directory's entries, "." and ".." left out.
std::vector<std::string> entryNames(DIR* dir, const std::string& path) {
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on error, so only a nonzero errno set during the
    // call marks a failure.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) {
        raiseFsErrno(path);
      }
      return names;
    }
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      names.emplace_back(entry->d_name);
    }
  }
}

// The directory stream over an open directory, which then owns the descriptor.
DirHandle directoryStream(UniqueFd fd, const std::string& path, ErrnoContext context) {
  // On success fdopendir takes over the descriptor, so it is released from fd to avoid a second
  // close. On failure the descriptor is still fd's and is closed, with errno saved because close
  // may change it.
  DirHandle dir(::fdopendir(fd.get()));
  if (!dir) {
    const int err = errno;
    fd.reset();
    errno = err;
    raiseFsErrno(path, context);
  }
  fd.release();
  return dir;
}

// Removes everything below the directory open at fd. Works relative to the open
// directories, so no entry is reached through a symbolic link.
void removeContents(UniqueFd fd, const std::string& path) {
  const DirHandle dir = directoryStream(std::move(fd), path, ErrnoContext::file);
  const int dirFd = ::dirfd(dir.get());
  // All names are read before anything is unlinked, so removals do not disturb the directory
  // stream. Each level of recursion keeps one descriptor open.
  for (const std::string& name : entryNames(dir.get(), path)) {
    const std::string child = childPath(path, name);
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW reports a link to a directory as a link, so it is unlinked rather than
    // entered.
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      raiseFsErrno(child);
    }
    if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW makes the open fail if the entry has become a symbolic link since fstatat.
      UniqueFd childFd(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!childFd) {
        raiseFsErrno(child, ErrnoContext::directory);
      }
      removeContents(std::move(childFd), child);
    }
    // A directory is removed only after its contents, using AT_REMOVEDIR.
    if (::unlinkat(dirFd, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0) {
      raiseFsErrno(child);
    }
  }
}

struct stat statOf(const std::string& path, bool followLinks) {
  struct stat st {};
  if ((followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
    raiseFsErrno(path);
  }
  return st;
}

}  // namespace

std::string currentDirectory() {
  // getcwd(nullptr, 0) allocates a buffer of the needed size, which UniqueMalloc frees.
  const UniqueMalloc<char> cwd(::getcwd(nullptr, 0));
  if (!cwd) {
    raiseErrno();
  }
  return cwd.get();
}

void setCurrentDirectory(const std::string& path) {
  if (::chdir(path.c_str()) != 0) {
    raiseFsErrno(path, ErrnoContext::directory);
  }
}

bool exists(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    return true;
  }
  // ENOTDIR covers a component that is not a directory, as in "file.txt/x", which gives false. The
  // last error is set even on that path.
  if (errno == ENOENT || errno == ENOTDIR) {
    setLastErrorFromErrno();
    return false;
  }
  raiseFsErrno(path);
}

std::vector<std::string> listDirectory(const std::string& pattern, bool sort) {
  std::string normalised = pattern;
  stripTrailingSeparators(normalised);
  const bool withDirectory = normalised.find('/') != std::string::npos;
  const std::string directory = withDirectory ? directoryOf(normalised) : ".";
  const NamePattern namePattern(fileName(normalised));

  UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    raiseFsErrno(normalised, ErrnoContext::directory);
  }
  const DirHandle dir = directoryStream(std::move(fd), normalised, ErrnoContext::directory);
  std::vector<std::string> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) {
        raiseErrno();
      }
      break;
    }
    if (namePattern.matches(entry->d_name)) {
      entries.push_back(withDirectory ? childPath(directory, entry->d_name) : entry->d_name);
    }
  }
  if (sort) {
    std::sort(entries.begin(), entries.end());
  }
  return entries;
}

void makeDirectory(const std::string& path) {
  // The mode 0777 is reduced by the umask.
  if (::mkdir(path.c_str(), 0777) != 0) {
    raiseFsErrno(path, ErrnoContext::directory);
  }
}

void makeDirectories(const std::string& path) {
  std::string work = path;
  stripTrailingSeparators(work);
  std::vector<std::string> cut;
  // Walks up on NoSuchFileError, keeping each cut component. Example: with only "a" present,
  // "a/b/c" fails, cut becomes "/c" and work "a/b", which succeeds, then "a/b/c" is created. When
  // no slash is left (or only the root's), the failed mkdir's last error is raised for the whole
  // path.
  for (;;) {
    try {
      makeDirectory(work);
      break;
    } catch (const NoSuchFileError&) {
      const std::size_t slash = work.rfind('/');
      if (slash == std::string::npos || slash == 0) {
        throw FsError(path, lastError());
      }
      cut.push_back(work.substr(slash));
      work.erase(slash);
    }
  }
  while (!cut.empty()) {
    work += cut.back();
    cut.pop_back();
    makeDirectory(work);
  }
}

bool createDirectoryIfMissing(const std::string& path) {
  try {
    makeDirectories(path);
    return true;
  } catch (const FileExistsError&) {
    // getFileInfo follows links, so a link to a directory also counts as present. An existing
    // non-directory rethrows FileExistsError.
    if (isDirectory(getFileInfo(path))) {
      return false;
    }
    throw;
  }
}

void removeDirectory(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) {
    raiseFsErrno(path);
  }
}

void deleteFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    raiseFsErrno(path);
  }
}

void remove(const std::string& path) {
  // lstat makes a link be unlinked itself, even when it points to a directory.
  if (S_ISDIR(statOf(path, false).st_mode)) {
    removeDirectory(path);
  } else {
    deleteFile(path);
  }
}

bool removeIfExists(const std::string& path) {
  try {
    remove(path);
    return true;
  } catch (const NoSuchFileError&) {
    return false;
  }
}

void removeTree(const std::string& path) {
  std::string top = path;
  stripTrailingSeparators(top);
  // O_NOFOLLOW makes the open fail on a link. lstat then tells a link apart from other failures,
  // with errno saved around it so the open's error is the one raised.
  UniqueFd fd(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    struct stat st {};
    if (::lstat(top.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      throw IsASymlinkError(top, setLastErrorFromErrno(ELOOP, ErrnoContext::file));
    }
    errno = err;
    raiseFsErrno(top, ErrnoContext::directory);
  }
  removeContents(std::move(fd), top);
  removeDirectory(top);
}

bool isDirectoryEmpty(const std::string& path) {
  Dir dir;
  dir.open(path);
  const bool empty = !dir.next();
  dir.close();
  return empty;
}

void move(const std::string& from, const std::string& to, unsigned flags) {
  // RENAME_NOREPLACE makes the rename fail with EEXIST instead of replacing the destination.
  const unsigned renameFlags = (flags & replaceExisting) != 0 ? 0 : RENAME_NOREPLACE;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), renameFlags) == 0) {
    return;
  }
  // The system reports an existing destination as "already exists" (183).
  const WinErrorCode code = setLastErrorFromErrno(ErrnoContext::directory);
  // Only a cross-device failure gets its own class, which moveFile catches to fall back to
  // copying.
  if (code == winerr::notSameDevice) {
    throw NotSameDeviceError(from, code);
  }
  throw RuntimeError("Error while moving " + from + " -> " + to, FsError(from, code));
}

std::string readFile(const std::string& path) {
  StreamFile file(path, OpenMode::read);
  std::string content;
  char buffer[8192];
  for (std::size_t n; (n = file.read(buffer, sizeof buffer)) > 0;) {
    content.append(buffer, n);
  }
  return content;
}

namespace {

// The file that path names after its symbolic links (a target of a relative link lies in
// the link's directory); path itself when it is no link or does not exist. FsError after 40
// links, as the system counts a loop.
std::string followLinks(std::string path) {
  constexpr int maxLinks = 40;
  // Exactly 40 links are followed, and the 41st raises ELOOP. A failing lstat, such as on a
  // dangling target, returns that target, so replaceFile then creates it. A path without a slash
  // keeps a relative target as it is, relative to the current directory, which is the link's own
  // directory.
  for (int links = 0;; ++links) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
      return path;
    }
    if (links == maxLinks) {
      errno = ELOOP;
      raiseFsErrno(path);
    }
    std::string target = readLink(path);
    const auto slash = path.rfind('/');
    if (!target.empty() && target[0] != '/' && slash != std::string::npos) {
      target = path.substr(0, slash + 1) + target;
    }
    path = std::move(target);
  }
}

// Writes the new file beside path (no link) with mode and renames it over path.
void replaceResolved(const std::string& path, const void* data, std::size_t length,
                     mode_t mode) {
  // The "./" prefix keeps openTemp from moving a bare name into the temporary directory, which
  // could lie on another file system and make the rename fail. Example: "data.json" becomes
  // "./data.json.XXXXXX".
  std::string temp = (path.find('/') == std::string::npos ? "./" : "") + path + ".";
  StreamFile file;
  file.openTemp(temp);
  try {
    // fchmod sets the mode exactly, with no umask, replacing the 0600 that mkostemp gave.
    if (::fchmod(file.handle(), mode) != 0) {
      raiseErrno();
    }
    const auto* bytes = static_cast<const char*>(data);
    for (std::size_t written = 0; written < length;) {
      // write may write fewer bytes than asked, so the loop resumes from where it stopped.
      written += file.write(bytes + written, length - written);
    }
    // A flush failure is raised before the rename, so a partly written file never replaces the old
    // one.
    if (!file.flush()) {
      raiseErrno();
    }
    file.close();
    fs::move(temp, path, replaceExisting);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
}

}  // namespace

void replaceFile(const std::string& linkOrPath, const void* data, std::size_t length) {
  // A symbolic link stays: the file it names is the one replaced.
  const std::string path = followLinks(linkOrPath);
  struct stat old {};
  // 07777 keeps the permission bits along with setuid, setgid and sticky. A missing file gets
  // 0600.
  replaceResolved(path, data, length,
                  ::stat(path.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0600);
}

void replaceFile(const std::string& linkOrPath, const void* data, std::size_t length,
                 unsigned mode) {
  replaceResolved(followLinks(linkOrPath), data, length, static_cast<mode_t>(mode));
}

void moveFile(const std::string& from, const std::string& to, unsigned flags, void* buffer,
              std::size_t bufferSize) {
  if ((flags & skipSourceCheck) == 0) {
    // Raises a missing source's error before any rename or copy is tried.
    getFileInfo(from);
  }
  try {
    // Only NotSameDeviceError falls through to copying; every other move failure propagates.
    fs::move(from, to, flags);
    return;
  } catch (const NotSameDeviceError&) {
  }
  const struct stat source = statOf(from, false);
  Copier copier;
  copier.setBuffer(buffer, bufferSize);
  copier.setFlags(flags | copyForMove);
  copier.setDestinationMode(source.st_mode & 07777);
  try {
    copier.copyFile(from, to);
  } catch (...) {
    // The destination is removed only when the copier reports having created it.
    if (copier.createdDestination()) {
      ::unlink(to.c_str());
    }
    throw;
  }
  try {
    // rmdir needs the source directory to be empty.
    if (S_ISDIR(source.st_mode)) {
      removeDirectory(from);
    } else {
      deleteFile(from);
    }
  } catch (const Exception&) {
    try {
      // The copy's own removal error is swallowed so that the source-removal error is the one
      // rethrown.
      fs::remove(to);
    } catch (const Exception&) {
    }
    throw;
  }
}

std::string readLink(const std::string& path) {
  std::string target(256, '\0');
  for (;;) {
    // readlink neither adds a terminator nor reports truncation, so a result that fills the buffer
    // doubles it (256, 512, ...) and reads again.
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) {
      raiseFsErrno(path);
    }
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

void makeSymlink(const std::string& target, const std::string& linkPath) {
  if (::symlink(target.c_str(), linkPath.c_str()) != 0) {
    raiseFsErrno(linkPath);
  }
}

void makeTempDirectory(std::string& templ) {
  if (templ.find('/') == std::string::npos) {
    templ = getTempDirectory() + "/" + templ;
  }
  std::string pattern = templ + "XXXXXX";
  // mkdtemp replaces the X's in place and creates the directory with mode 0700.
  if (::mkdtemp(pattern.data()) == nullptr) {
    raiseFsErrno(templ, ErrnoContext::directory);
  }
  templ = pattern;
}

FileInfo getFileInfo(const std::string& path) { return toFileInfo(statOf(path, true)); }

FileInfo getFileInfo(const File& file) {
  struct stat st {};
  if (::fstat(file.handle(), &st) != 0) {
    raiseErrno();
  }
  return toFileInfo(st);
}

bool isDirectory(const FileInfo& info) { return (info.attributes & attributeDirectory) != 0; }

int fileKind(const FileInfo& info) {
  if (isDirectory(info)) {
    return 3;
  }
  return (info.attributes & attributeDevice) != 0 ? 2 : 0;
}

std::size_t formatFile(const std::string& source, const std::string& destination,
                       const std::map<std::string, std::string>& replacements) {
  std::string sourcePath = source;
  std::string destinationPath = destination;
  stripTrailingSeparators(sourcePath);
  stripTrailingSeparators(destinationPath);
  // A link or a second name of the source would be emptied before it is read.
  struct stat sourceStat {};
  struct stat destinationStat {};
  // stat follows links, so a link or a hard link to the source has the same device and inode. When
  // either stat fails, as for a destination not yet made, only samePath decides.
  const bool sameFile = ::stat(sourcePath.c_str(), &sourceStat) == 0 &&
                        ::stat(destinationPath.c_str(), &destinationStat) == 0 &&
                        sourceStat.st_dev == destinationStat.st_dev && sourceStat.st_ino == destinationStat.st_ino;
  if (sameFile || samePath(sourcePath, destinationPath)) {
    throw UsageError("formatFile: Both source and dest point to the same file.");
  }

  File inFile;
  try {
    inFile.open(source, OpenMode::read);
  } catch (const FsError& e) {
    throw FsError("Unable to open '" + source + "' for reading.", e.code());
  }
  File outFile;
  try {
    // createAlways truncates an existing destination.
    outFile.open(destination, OpenMode::write, createAlways);
  } catch (const FsError& e) {
    throw FsError("Unable to open '" + destination + "' for writing.", e.code());
  }
  CStream in(inFile, 1);
  CStream out(outFile, 2);
  if (!in || !out) {
    raiseErrno();
  }

  std::size_t count = 0;
  for (std::string line; in.readLine(line);) {
    // Keys run in the map's sorted order, and a value holding a later key is replaced again.
    // Example: {"a": "{b}", "b": "x"} turns "{a}" into "x" and counts 2.
    for (const auto& [key, value] : replacements) {
      count += replaceAll(line, "{" + key + "}", value);
    }
    // Each written line ends with '\n', including a last input line that had none.
    line += '\n';
    if (std::fwrite(line.data(), 1, line.size(), out.get()) != line.size()) {
      raiseFsErrno(destination);
    }
  }
  // failed() separates a read error from the plain end that ended the loop.
  if (in.failed()) {
    raiseFsErrno(source);
  }
  // Buffered writes may fail only when flushed at close, so its result decides success.
  if (!out.close()) {
    raiseFsErrno(destination);
  }
  return count;
}

}  // namespace qel::fs
