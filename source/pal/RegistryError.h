// Registry failures.
#pragma once

#include "pal/OsError.h"

namespace qel {

class RegistryError : public ExceptionImpl<RegistryError, Exception> {
 public:
  RegistryError() = default;
  explicit RegistryError(const std::string& text) : ExceptionImpl(text) {}
};

// A value exists but is not of the type asked for.
class RegistryTypeError : public ExceptionImpl<RegistryTypeError, RegistryError> {
 public:
  RegistryTypeError() = default;
};

// An OS failure while working on the registry: the OS text first, then the message.
class RegistryOsError : public ExceptionImpl<RegistryOsError, RegistryError> {
 public:
  RegistryOsError(const std::string& text, WinErrorCode code);

  std::string describe() const override;
  const OsError& osError() const { return osError_; }

 private:
  OsError osError_;
};

}  // namespace qel
