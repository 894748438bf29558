// An OS failure carrying a Windows error code (see WinError.h for the errno mapping).
#pragma once

#include "pal/Exception.h"
#include "pal/WinError.h"

namespace qel {

class OsError : public ExceptionImpl<OsError, Exception> {
 public:
  explicit OsError(WinErrorCode code);

  // osErrorText(code) + " (" + code + ")"; the message is not part of it.
  std::string describe() const override;
  std::string errorText() const;
  std::string codeText() const;
  WinErrorCode code() const { return code_; }

 private:
  WinErrorCode code_;
};

// An OsError whose code is a Winsock error code.
class NetError : public ExceptionImpl<NetError, OsError> {
 public:
  using ExceptionImpl::ExceptionImpl;
};

// Raises OsError with the code errno stands for.
[[noreturn]] void raiseErrno(ErrnoContext context = ErrnoContext::file);

}  // namespace qel
