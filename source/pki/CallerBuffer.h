// Answers copied into a caller's buffer, whose room comes in *length.
#pragma once

#include <cstdint>
#include <cstring>

namespace qel::pki {

// Copies bytes (a string or a byte vector) into buffer when they fit *length; 1 and *length
// = their size then. 0 for no bytes or no room, *length untouched.
template <class Bytes>
int copyToCaller(const Bytes& bytes, std::uint8_t* buffer, int* length) {
  if (bytes.empty() || buffer == nullptr || length == nullptr || *length < 0 ||
      static_cast<std::size_t>(*length) < bytes.size()) {
    return 0;
  }
  std::memcpy(buffer, bytes.data(), bytes.size());
  *length = static_cast<int>(bytes.size());
  return 1;
}

}  // namespace qel::pki
