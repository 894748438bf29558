// A PIN taken out of its protected form for the length of one operation: NUL-terminated
// text in a field of fixed room, overwritten with zeros when the buffer goes.
#pragma once

#include <array>
#include <cstddef>

#include "pki/ProtectedPin.h"

namespace qel::pki {

class PinBuffer {
 public:
  PinBuffer() = default;
  PinBuffer(const PinBuffer&) = delete;
  PinBuffer& operator=(const PinBuffer&) = delete;
  ~PinBuffer();

  // Deciphers pin into the buffer; whether the text is not empty (a PIN that is not held or
  // does not decipher gives an empty text).
  bool fetch(const ProtectedPin& pin);
  const char* text() const { return text_.data(); }

 private:
  std::array<char, ProtectedPin::fieldSize> text_{};
};

}  // namespace qel::pki
