// A fresh directory for one test, removed with everything in it at the end of the scope.
#pragma once

#include <string>

namespace qel::test {

class TempDir {
 public:
  // Created below base ($TMPDIR or /tmp when empty).
  explicit TempDir(const std::string& base = "");
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string file(const std::string& name) const;
  // Writes content to the file name (replacing it) and returns its path.
  std::string write(const std::string& name, const std::string& content) const;
  // Creates the subdirectory name (and its parents) and returns its path.
  std::string makeDir(const std::string& name) const;
  // The content of the file at path ("" when it cannot be read).
  static std::string read(const std::string& path);

 private:
  std::string path_;
};

}  // namespace qel::test
