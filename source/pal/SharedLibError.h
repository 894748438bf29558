// A failure of the dynamic linker: loading a library or resolving a symbol.
#pragma once

#include "pal/Exception.h"

namespace qel {

class SharedLibError : public ExceptionImpl<SharedLibError, Exception> {
 public:
  // Takes the dynamic linker's pending error text (dlerror), else the thread's last error.
  SharedLibError();
  explicit SharedLibError(const std::string& subject);
  SharedLibError(const std::string& subject, const std::string& errorText);

  std::string describe() const override;
  const std::string& errorText() const { return errorText_; }
  const std::string& subject() const { return subject_; }

 private:
  std::string errorText_;
  std::string subject_;
};

}  // namespace qel
