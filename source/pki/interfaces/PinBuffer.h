// A PIN taken out of its protected form for the length of one operation: NUL-terminated
// text, overwritten with zeros when the buffer goes.
#pragma once

#include <memory>

#include "pki/ProtectedPin.h"
#include "pki/SecretBuffer.h"

namespace qel::pki {

class PinBuffer {
 public:
  PinBuffer() = default;
  PinBuffer(const PinBuffer&) = delete;
  PinBuffer& operator=(const PinBuffer&) = delete;

  // Deciphers pin into the buffer; whether the text is not empty (a PIN that is not held or
  // does not decipher gives an empty text).
  bool fetch(const ProtectedPin& pin);
  const char* text() const { return text_ ? reinterpret_cast<const char*>(text_->data()) : ""; }

 private:
  std::unique_ptr<SecretBuffer> text_;
};

}  // namespace qel::pki
