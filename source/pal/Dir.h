// Iterates over the entries of one directory, "." and ".." left out.
#pragma once

#include <dirent.h>

#include <string>

#include "pal/FileSystem.h"

namespace qel::fs {

class Dir {
 public:
  Dir() = default;
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  // Closes; a failure is reported on the standard error stream.
  ~Dir();

  void open(const std::string& path);
  // Moves to the next entry; false when there is none.
  bool next();
  void close();
  // Opens other on the current entry.
  void openSubdirectory(Dir& other) const;
  // Information on the current entry (symbolic links followed).
  FileInfo entryInfo() const;

  bool isOpen() const { return dir_ != nullptr; }
  const std::string& path() const { return path_; }
  // The current entry's name; empty before the first next().
  const std::string& name() const { return name_; }

 private:
  DIR* dir_ = nullptr;
  std::string path_;
  std::string name_;
};

}  // namespace qel::fs
