#include "wincrypt/SystemLibraries.h"

#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_set>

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
std::unordered_set<const SharedLib*> modules;

SharedLib* findModule(HMODULE module) {
  std::lock_guard lock(modulesLock);
  auto* lib = static_cast<SharedLib*>(module);
  return modules.contains(lib) ? lib : nullptr;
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
  auto lib = std::make_unique<SharedLib>();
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
  std::lock_guard lock(modulesLock);
  modules.insert(lib.get());
  return lib.release();
}

void* GetProcAddress(HMODULE module, LPCSTR name) {
  SharedLib* lib = findModule(module);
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
  SharedLib* lib = findModule(module);
  if (lib == nullptr) {
    setLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  {
    std::lock_guard lock(modulesLock);
    modules.erase(lib);
  }
  delete lib;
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
