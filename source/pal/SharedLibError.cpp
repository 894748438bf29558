/*
 * Builds dynamic-linker exceptions whose text is taken when they are constructed: from dlerror,
 * else from the thread's last system error. When no message was given, the text is formatted with
 * the library or symbol that failed.
 */
#include "pal/SharedLibError.h"

#include <dlfcn.h>

#include "pal/WinError.h"

namespace qel {
namespace {

std::string pendingLinkerError() {
  // dlerror clears its text when it is read, so it is taken only once, here.
  if (const char* text = dlerror(); text != nullptr) {
    return text;
  }
  const WinErrorCode code = lastError();
  return code == winerr::success ? std::string() : osErrorText(code);
}

}  // namespace

SharedLibError::SharedLibError() : errorText_(pendingLinkerError()) {}

SharedLibError::SharedLibError(const std::string& subject)
    : errorText_(pendingLinkerError()), subject_(subject) {}

SharedLibError::SharedLibError(const std::string& subject, const std::string& errorText)
    : errorText_(errorText), subject_(subject) {}

std::string SharedLibError::describe() const {
  std::string text = message();
  if (text.empty()) {
    text = "Dynamic linker error encountered. ";
    if (!subject_.empty()) {
      text += subject_ + ": ";
    }
    text += errorText_.empty() ? "<no error set>" : errorText_;
  }
  return text;
}

}  // namespace qel
