/*
 * Opens a directory stream on a descriptor and steps through its entries, keeping the opened path
 * and the current name so an entry can be opened or inspected by joined path.
 */
#include "pal/Dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "pal/FsError.h"
#include "pal/Path.h"
#include "pal/UniqueFd.h"

namespace qel::fs {

Dir::~Dir() {
  try {
    close();
  } catch (const Exception& e) {
    std::cerr << "Error closing directory:\n\n" << e.fullDescription() << "\n";
  }
}

void Dir::open(const std::string& path) {
  close();
  // O_DIRECTORY makes a non-directory fail here, and the UniqueFd closes the descriptor on every
  // failure path.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    raiseFsErrno(path, ErrnoContext::directory);
  }
  dir_ = ::fdopendir(fd.get());
  if (dir_ == nullptr) {
    // The errno from fdopendir is kept across the close so raiseFsErrno reports it.
    const int err = errno;
    fd.reset();
    errno = err;
    raiseFsErrno(path, ErrnoContext::directory);
  }
  fd.release();  // the directory stream owns it now
  path_ = path;
}

bool Dir::next() {
  if (dir_ == nullptr) {
    throw UsageError("invalid directory");
  }
  for (;;) {
    // readdir returns null both at the end and on error, so errno is cleared to tell the two
    // apart.
    errno = 0;
    const dirent* entry = ::readdir(dir_);
    if (entry == nullptr) {
      name_.clear();
      if (errno != 0) {
        raiseErrno();
      }
      return false;
    }
    // Dot entries are skipped by looping to the next one.
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      name_ = entry->d_name;
      return true;
    }
  }
}

void Dir::close() {
  if (dir_ == nullptr) {
    return;
  }
  // The fields are cleared before closedir, so a failed close still leaves the object closed and a
  // later close or the destructor does nothing.
  DIR* dir = dir_;
  dir_ = nullptr;
  path_.clear();
  name_.clear();
  if (::closedir(dir) != 0) {
    raiseErrno();
  }
}

void Dir::openSubdirectory(Dir& other) const {
  // other is closed first, so it ends up closed even when this Dir is invalid.
  other.close();
  if (dir_ == nullptr || name_.empty()) {
    throw UsageError("The Dir object is invalid");
  }
  other.open(joinPath(path_, name_));
}

FileInfo Dir::entryInfo() const {
  if (dir_ == nullptr || name_.empty()) {
    throw UsageError("No valid dir or dir entry selected");
  }
  return getFileInfo(joinPath(path_, name_));
}

}  // namespace qel::fs
