/*
 * Holds a dlopen handle for the object's lifetime and calls the fake's reset function on open and
 * again on close, so one test's state does not reach the next.
 */
#include "support/FakeLibrary.h"

#include <dlfcn.h>

#include <stdexcept>
#include <utility>

namespace qel::test {

FakeLibrary::FakeLibrary(std::string path, std::string resetFunction)
    : path_(std::move(path)), reset_(std::move(resetFunction)) {
  // RTLD_NOW resolves every symbol at load, so an unresolvable library fails here rather than at
  // first use.
  handle_ = ::dlopen(path_.c_str(), RTLD_NOW);
  if (handle_ == nullptr) {
    throw std::runtime_error("cannot load " + path_ + ": " + ::dlerror());
  }
  control<void()>(reset_.c_str())();
}

FakeLibrary::~FakeLibrary() {
  control<void()>(reset_.c_str())();
  ::dlclose(handle_);
}

// dlsym's null result becomes an exception naming the library and the symbol.
void* FakeLibrary::symbol(const char* name) const {
  void* found = ::dlsym(handle_, name);
  if (found == nullptr) {
    throw std::runtime_error(path_ + " lacks " + name);
  }
  return found;
}

}  // namespace qel::test
