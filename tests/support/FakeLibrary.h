// A fake shared library of the tests, opened by path (so that the code under test, loading
// the same path, gets the same library and state), with its control functions.
#pragma once

#include <string>

namespace qel::test {

class FakeLibrary {
 public:
  // Opens the library and calls its reset function; std::runtime_error when it cannot.
  FakeLibrary(std::string path, std::string resetFunction);
  // Resets it again and closes it.
  ~FakeLibrary();
  FakeLibrary(const FakeLibrary&) = delete;
  FakeLibrary& operator=(const FakeLibrary&) = delete;

  const std::string& path() const { return path_; }
  // A control function by name; std::runtime_error when the library lacks it.
  template <class Function>
  Function* control(const char* name) const {
    return reinterpret_cast<Function*>(symbol(name));
  }

 private:
  void* symbol(const char* name) const;

  std::string path_;
  std::string reset_;
  void* handle_ = nullptr;
};

}  // namespace qel::test
