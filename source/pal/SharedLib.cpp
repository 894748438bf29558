/*
 * Owns one dynamic-linker handle: load opens it with every symbol bound at once, resolve looks
 * symbols up in it, path asks the linker for its file, and close gives it back. Each throws when
 * the handle's state does not fit the call.
 */
#include "pal/SharedLib.h"

#include <dlfcn.h>
#include <link.h>

#include <iostream>

#include "pal/SharedLibError.h"

namespace qel {

SharedLib::SharedLib(const std::string& name) { load(name); }

SharedLib::~SharedLib() {
  // A destructor must not throw, so a failing close is only printed.
  try {
    close();
  } catch (const Exception& e) {
    std::cerr << "Error closing shared library:\n" << e.fullDescription() << "\n";
  }
}

void SharedLib::load(const std::string& name) {
  if (handle_ != nullptr) {
    throw UsageError("There is already a shared-library loaded.");
  }
  handle_ = ::dlopen(name.c_str(), RTLD_NOW);
  if (handle_ == nullptr) {
    throw SharedLibError();
  }
}

void* SharedLib::resolve(const std::string& symbol) const {
  if (handle_ == nullptr) {
    throw UsageError("Tried to resolve symbol but no library is loaded.");
  }
  ::dlerror();
  void* address = ::dlsym(handle_, symbol.c_str());
  if (address == nullptr) {
    throw SharedLibError(symbol);
  }
  return address;
}

std::string SharedLib::path() const {
  link_map* map = nullptr;
  if (handle_ == nullptr || ::dlinfo(handle_, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
    throw SharedLibError();
  }
  return map->l_name != nullptr ? map->l_name : "";
}

void SharedLib::close() {
  if (handle_ == nullptr) {
    return;
  }
  void* handle = handle_;
  // Cleared before dlclose, so a failing close still leaves the object unloaded and a second close
  // returns at once.
  handle_ = nullptr;
  if (::dlclose(handle) != 0) {
    throw SharedLibError();
  }
}

}  // namespace qel
