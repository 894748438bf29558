/*
 * Wraps qel::SharedLib in a C-style interface: a loaded library is handed out as a raw pointer
 * that the caller owns until OsFreeLibrary deletes it. Load failures set the Windows error code
 * and can fill a per-thread message text.
 */
#include "util/OsLibrary.h"

#include <memory>
#include <string>

#include "pal/SharedLib.h"
#include "pal/SharedLibError.h"
#include "pal/Text.h"
#include "pal/WinError.h"

namespace {

// Per thread, so that a text handed to one thread is not rewritten by another.
thread_local std::string loadErrorText;

// The text is stored only when the caller asked for it; the pointer handed out stays valid until
// this thread's next store replaces the string.
void setText(const char** errorText, std::string text) {
  if (errorText != nullptr) {
    loadErrorText = std::move(text);
    *errorText = loadErrorText.c_str();
  }
}

}  // namespace

OsModule OsLoadLibraryEx(const char* file, const char** errorText) {
  if (file == nullptr || file[0] == '\0') {
    setText(errorText, "filename missing");
    return nullptr;
  }
  try {
    auto module = std::make_unique<qel::SharedLib>(file);
    setText(errorText, "success");
    return module.release();  // the caller's until OsFreeLibrary
  } catch (const qel::SharedLibError& e) {
    qel::setLastError(qel::winerr::modNotFound);
    // An empty linker text is replaced by a message that carries the error code.
    setText(errorText, !e.errorText().empty() ? e.errorText() : qel::format("Error %d occured", qel::winerr::modNotFound));
  } catch (const qel::Exception& e) {
    qel::setLastError(qel::winerr::modNotFound);
    setText(errorText, e.what());
  }
  return nullptr;
}

OsModule OsLoadLibrary(const char* file) { return OsLoadLibraryEx(file, nullptr); }

void* OsGetProcAddress(OsModule module, const char* name) {
  if (module == nullptr || name == nullptr || name[0] == '\0') {
    return nullptr;
  }
  try {
    // Any platform exception from the lookup becomes a null result with procNotFound set.
    return module->resolve(name);
  } catch (const qel::Exception&) {
    qel::setLastError(qel::winerr::procNotFound);
    return nullptr;
  }
}

int OsFreeLibrary(OsModule module) {
  // The unique_ptr owns the library from here on, so it is deleted on every path, including the
  // one where close throws and the result is 0.
  const std::unique_ptr<qel::SharedLib> owned(module);
  if (!owned) {
    return 1;
  }
  try {
    owned->close();
    return 1;
  } catch (const qel::Exception&) {
    return 0;
  }
}
