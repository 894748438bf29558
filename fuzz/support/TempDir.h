// A directory of the fuzz target's own, removed when the process ends normally; its files
// are written with mode 0600. It lies under TMPDIR, else in /dev/shm (memory: a target
// that writes a file for every input runs fifty times as fast there), else in /tmp.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace fuzz {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Replaces the file's content; aborts when the file cannot be written.
  void write(const std::string& name, std::span<const std::uint8_t> content) const;

 private:
  std::string path_;
};

}  // namespace fuzz
