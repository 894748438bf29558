// A private temporary directory for one test, removed with everything in it at the end.
//
// Made with mkdtemp under $TMPDIR (or /tmp), so tests that run in parallel never share a
// name.
#pragma once

#include <string>

namespace qel::test {

class TempDir {
 public:
  // Throws std::runtime_error when no directory can be made.
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }
  // path() + "/" + name; the file is not created.
  std::string file(const std::string& name) const;
  // Writes bytes to file(name), replacing it, and returns its path.
  std::string write(const std::string& name, const std::string& bytes) const;
  // Creates the subdirectory file(name) and returns its path.
  std::string makeDir(const std::string& name) const;

 private:
  std::string path_;
};

// The whole content of a file; throws std::runtime_error when it cannot be read.
std::string readFile(const std::string& path);

}  // namespace qel::test
