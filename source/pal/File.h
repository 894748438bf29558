// A file descriptor owned by the platform layer, opened the system's way: a mode, creation
// flags and optional security attributes; every failure becomes an FsError.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "pal/UniqueFd.h"

namespace qel {
class SecurityAttributes;
}

namespace qel::fs {

enum class OpenMode { read = 0, write = 1, readWrite = 2 };

// Creation flags; createNew wins over createAlways, createAlways over createIfMissing.
// Without any of them the file must exist.
enum OpenFlags : unsigned {
  openExisting = 0,
  createIfMissing = 1,
  createNew = 2,
  createAlways = 4,
};

enum SeekOrigin { seekBegin = 0, seekCurrent = 1, seekEnd = 2 };

class File {
 public:
  File() = default;
  File(const std::string& name, OpenMode mode, unsigned flags = openExisting,
       const SecurityAttributes* attributes = nullptr);
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  // Closes; a failure is reported on the standard error stream.
  virtual ~File();

  // Missing file: NoSuchFileError; no permission: FileAccessError; other: FsError. A new
  // file gets the attributes' mode (never executable), else 0666, less the umask.
  void open(const std::string& name, OpenMode mode, unsigned flags = openExisting,
            const SecurityAttributes* attributes = nullptr);
  // Creates a new, unique file from name as a prefix (in the temporary directory when name
  // has no directory part), opens it for reading and writing; name becomes its path.
  void openTemp(std::string& name);
  virtual void close();

  int handle() const { return fd_.get(); }
  bool isOpen() const { return fd_.valid(); }
  // Forgets the descriptor without closing it; the caller owns it.
  int release();
  // Closes, then owns fd.
  void attach(int fd);

  void resize(std::uint64_t length);
  // origin: seekCurrent, seekEnd, anything else the beginning. Returns the new position.
  std::uint64_t seek(std::int64_t offset, int origin);
  // Takes one end of a pipe() pair (index 0 when readEnd) and marks that slot as taken (-1).
  void attachPipeEnd(std::array<int, 2>& pipe, bool readEnd);

 private:
  UniqueFd fd_;
};

// The process-wide files on /dev/null; null until openNullFiles.
File* nullInput();
File* nullOutput();
void openNullFiles();
void closeNullFiles();

}  // namespace qel::fs
