#include "wincrypt/SystemLibraries.h"

#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "pal/SharedLib.h"
#include "pal/Text.h"
#include "pal/WinError.h"
#include "wincrypt/UserIdentity.h"

namespace qel::wincrypt {
namespace {

const char* const cngLibraryName = "ncrypt.dll";
const char* const cngLibraryFile = "libqelncrypt.so";
const char* const pcscLibraryName = "winscard.dll";
const char* const pcscLibraryFile = "libpcsclite.so.1";
// The CNG library's entry by which it learns whom a thread acts for.
const char* const cngUserSourceEntry = "QelNCryptUseProgramUser";

std::mutex modulesLock;
std::map<std::string, std::string> fileOverrides;
// The loaded modules by their handles. A call that uses a module holds it, so that a
// FreeLibrary meanwhile unloads it only once that call is done with it.
std::unordered_map<HMODULE, std::shared_ptr<const SharedLib>> modules;

std::shared_ptr<const SharedLib> findModule(HMODULE module) {
  std::lock_guard lock(modulesLock);
  const auto it = modules.find(module);
  return it == modules.end() ? nullptr : it->second;
}

}  // namespace

std::string libraryFileOf(const std::string& name) {
  const std::string lower = toLowerCopy(name);
  {
    std::lock_guard lock(modulesLock);
    if (const auto it = fileOverrides.find(lower); it != fileOverrides.end()) {
      return it->second;
    }
  }
  if (lower == cngLibraryName) {
    return cngLibraryFile;
  }
  return lower == pcscLibraryName ? pcscLibraryFile : name;
}

void setLibraryFile(const std::string& name, const std::string& file) {
  std::lock_guard lock(modulesLock);
  if (file.empty()) {
    fileOverrides.erase(toLowerCopy(name));
  } else {
    fileOverrides[toLowerCopy(name)] = file;
  }
}

HMODULE LoadLibraryA(LPCSTR name) {
  if (name == nullptr || name[0] == '\0') {
    setLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const std::string file = libraryFileOf(name);
  auto lib = std::make_shared<SharedLib>();
  try {
    lib->load(file);
  } catch (const std::exception&) {
    setLastError(winerr::modNotFound);
    return nullptr;
  }
  if (toLowerCopy(name) == cngLibraryName) {
    try {
      void (*useProgramUser)(const char* (*)()) = nullptr;
      lib->resolve(cngUserSourceEntry, useProgramUser);
      useProgramUser(programCurrentUser);
    } catch (const std::exception&) {
      setLastError(winerr::procNotFound);
      return nullptr;
    }
  }
  const HMODULE handle = lib.get();
  std::lock_guard lock(modulesLock);
  modules.emplace(handle, std::move(lib));
  return handle;
}

void* GetProcAddress(HMODULE module, LPCSTR name) {
  const std::shared_ptr<const SharedLib> lib = findModule(module);
  if (lib == nullptr || name == nullptr) {
    setLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  try {
    return lib->resolve(name);
  } catch (const std::exception&) {
    setLastError(winerr::procNotFound);
    return nullptr;
  }
}

BOOL FreeLibrary(HMODULE module) {
  // Taken out of the table in one step, so that of two frees of one handle only one finds it;
  // unloaded when the node goes, outside the lock (or later, by a GetProcAddress still using it).
  decltype(modules)::node_type freed;
  {
    std::lock_guard lock(modulesLock);
    freed = modules.extract(module);
  }
  if (freed.empty()) {
    setLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return 1;
}

const CngFunctions* cngLibrary() {
  // Kept for the process, never destroyed: the module stays loaded and in sight of the leak
  // check, which runs after the module table is gone.
  static const CngFunctions* const functions = []() -> CngFunctions* {
    const HMODULE module = LoadLibraryA(cngLibraryName);
    if (module == nullptr) {
      return nullptr;
    }
    auto f = std::make_unique<CngFunctions>();
    f->openStorageProvider =
        reinterpret_cast<NCryptOpenStorageProviderFn*>(GetProcAddress(module, "NCryptOpenStorageProvider"));
    f->openKey = reinterpret_cast<NCryptOpenKeyFn*>(GetProcAddress(module, "NCryptOpenKey"));
    f->freeObject = reinterpret_cast<NCryptFreeObjectFn*>(GetProcAddress(module, "NCryptFreeObject"));
    f->exportKey = reinterpret_cast<NCryptExportKeyFn*>(GetProcAddress(module, "NCryptExportKey"));
    f->lastErrorDetail = reinterpret_cast<const char* (*)()>(GetProcAddress(module, "QelNCryptLastErrorDetail"));
    if (f->openStorageProvider == nullptr || f->openKey == nullptr || f->freeObject == nullptr ||
        f->exportKey == nullptr) {
      FreeLibrary(module);
      return nullptr;
    }
    f->module = module;
    return f.release();
  }();
  return functions;
}

const char* programCurrentUser() {
  thread_local std::string name;
  name = UserIdentity::current().name;
  return name.c_str();
}

}  // namespace qel::wincrypt
