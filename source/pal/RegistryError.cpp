/*
 * Describes a registry OS failure as the OS error's text, then the message after ": " when
 * present.
 */
#include "pal/RegistryError.h"

namespace qel {

RegistryOsError::RegistryOsError(const std::string& text, WinErrorCode code)
    : ExceptionImpl(text), osError_(code) {}

std::string RegistryOsError::describe() const {
  std::string text = osError_.describe();
  if (!message().empty()) {
    text += ": " + message();
  }
  return text;
}

}  // namespace qel
