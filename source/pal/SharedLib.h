// One dynamically loaded shared library (dlopen with every symbol bound at load).
#pragma once

#include <string>

namespace qel {

class SharedLib {
 public:
  SharedLib() = default;
  explicit SharedLib(const std::string& name);
  SharedLib(const SharedLib&) = delete;
  SharedLib& operator=(const SharedLib&) = delete;
  // Closes; a failure is reported on the standard error stream.
  ~SharedLib();

  // UsageError when a library is loaded already; SharedLibError with the linker's text
  // when loading fails.
  void load(const std::string& name);
  // UsageError when nothing is loaded; SharedLibError naming the symbol when it is missing.
  void* resolve(const std::string& symbol) const;
  template <class Function>
  void resolve(const std::string& symbol, Function*& function) const {
    function = reinterpret_cast<Function*>(resolve(symbol));
  }
  bool isLoaded() const { return handle_ != nullptr; }
  // The file the library was loaded from.
  std::string path() const;
  void close();

 private:
  void* handle_ = nullptr;
};

}  // namespace qel
