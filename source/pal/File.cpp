/*
 * Wraps a POSIX descriptor in File. open turns OpenMode and creation flags into open(2) flags,
 * retries on EINTR and turns down directories, while openTemp and attachPipeEnd take their
 * descriptor from mkostemp or a pipe pair. open, openTemp, attach and attachPipeEnd each close any
 * descriptor held before. Two static pointers hold the process-wide /dev/null files, null until
 * openNullFiles and reset by closeNullFiles.
 */
#include "pal/File.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <memory>
#include <utility>

#include "pal/FsError.h"
#include "pal/SecurityAttributes.h"
#include "pal/SystemInfo.h"

namespace qel::fs {
namespace {

std::unique_ptr<File> nullInputFile;
std::unique_ptr<File> nullOutputFile;

// The creation flags are tested in the order createNew, createAlways, createIfMissing, so
// createNew|createAlways gives O_CREAT|O_EXCL. readWrite and any other mode get O_RDWR. Example:
// write with createAlways gives O_WRONLY|O_CREAT|O_TRUNC plus O_CLOEXEC|O_NOCTTY.
int openFlags(OpenMode mode, unsigned flags) {
  int result = O_CLOEXEC | O_NOCTTY;
  switch (mode) {
    case OpenMode::read: result |= O_RDONLY; break;
    case OpenMode::write: result |= O_WRONLY; break;
    default: result |= O_RDWR; break;
  }
  if ((flags & createNew) != 0) {
    result |= O_CREAT | O_EXCL;
  } else if ((flags & createAlways) != 0) {
    result |= O_CREAT | O_TRUNC;
  } else if ((flags & createIfMissing) != 0) {
    result |= O_CREAT;
  }
  return result;
}

}  // namespace

File::File(const std::string& name, OpenMode mode, unsigned flags, const SecurityAttributes* attributes) {
  open(name, mode, flags, attributes);
}

File::~File() {
  try {
    close();
  } catch (const Exception& e) {
    std::cerr << "Error closing file:\n\n" << e.fullDescription() << "\n";
  }
}

void File::open(const std::string& name, OpenMode mode, unsigned flags, const SecurityAttributes* attributes) {
  close();
  // Data files are never created executable.
  const mode_t permissions = (attributes != nullptr ? attributes->mode() : 0777u) & 0666u;
  UniqueFd fd;
  do {
    fd.reset(::open(name.c_str(), openFlags(mode, flags), permissions));
  } while (!fd && errno == EINTR);
  if (!fd) {
    raiseFsErrno(name);
  }
  // A directory is no file: the system refuses to open it as one.
  struct stat info {};
  // A failing fstat is ignored and the descriptor kept; only a confirmed directory is closed again
  // and reported as accessDenied.
  if (::fstat(fd.get(), &info) == 0 && S_ISDIR(info.st_mode)) {
    fd.reset();
    setLastError(winerr::accessDenied);
    raiseFsError(name, winerr::accessDenied);
  }
  fd_ = std::move(fd);
}

void File::openTemp(std::string& name) {
  if (name.find('/') == std::string::npos) {
    name = getTempDirectory() + "/" + name;
  }
  close();
  std::string pattern = name + "XXXXXX";
  // mkostemp replaces the six X's with a unique suffix and creates the file read-write. If it
  // fails, name keeps the directory prefix added above but gets no suffix.
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) {
    raiseFsErrno(name);
  }
  name = pattern;
  fd_.reset(fd);
}

void File::close() {
  // Linux releases the descriptor even when close reports EINTR; never retry.
  if (fd_.close() != 0 && errno != EINTR) {
    raiseErrno();
  }
}

int File::release() { return fd_.release(); }

void File::attach(int fd) {
  close();
  fd_.reset(fd);
}

void File::resize(std::uint64_t length) {
  if (::ftruncate(fd_.get(), static_cast<off_t>(length)) != 0) {
    raiseErrno();
  }
}

std::uint64_t File::seek(std::int64_t offset, int origin) {
  const int whence = origin == seekCurrent ? SEEK_CUR : origin == seekEnd ? SEEK_END : SEEK_SET;
  const off_t position = ::lseek(fd_.get(), static_cast<off_t>(offset), whence);
  if (position < 0) {
    raiseErrno();
  }
  return static_cast<std::uint64_t>(position);
}

void File::attachPipeEnd(std::array<int, 2>& pipe, bool readEnd) {
  close();
  // The slot is cleared before the check, so the caller's pair shows the end as taken even when
  // UsageError is thrown. The descriptor held before is already closed at that point.
  int& slot = pipe[readEnd ? 0 : 1];
  const int fd = slot;
  slot = -1;
  if (fd < 0) {
    throw UsageError("bad pipe end passed");
  }
  fd_.reset(fd);
}

File* nullInput() { return nullInputFile.get(); }

File* nullOutput() { return nullOutputFile.get(); }

void openNullFiles() {
  nullInputFile = std::make_unique<File>("/dev/null", OpenMode::read);
  nullOutputFile = std::make_unique<File>("/dev/null", OpenMode::write);
}

void closeNullFiles() {
  nullInputFile.reset();
  nullOutputFile.reset();
}

}  // namespace qel::fs
