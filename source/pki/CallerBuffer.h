// Answers copied into a caller's buffer, whose room comes in *length, and the err outputs
// of callers.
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

// copyToCaller, but bytes that do not fit leave *length = 0.
template <class Bytes>
int copyToCallerOrClear(const Bytes& bytes, std::uint8_t* buffer, int* length) {
  if (copyToCaller(bytes, buffer, length) != 0) {
    return 1;
  }
  if (length != nullptr) {
    *length = 0;
  }
  return 0;
}

// The caller's err output, or ignored (a local of the caller's) when the caller gave none.
inline int* errOrIgnored(int* err, int& ignored) { return err != nullptr ? err : &ignored; }

}  // namespace qel::pki
