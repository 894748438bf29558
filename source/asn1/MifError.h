// A Mif record that a typed getter could not deliver.
#pragma once

#include <stdexcept>
#include <string>

class MifError : public std::runtime_error {
 public:
  // message + " [OID:" + oid + "]", or the message alone for oid -1.
  explicit MifError(const std::string& message, int oid = -1);

  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};
