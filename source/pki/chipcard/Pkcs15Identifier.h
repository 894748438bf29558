// PKCS#15 identifiers (iD, authId) are compared by exact length and bytes.
#pragma once

#include <cstdint>
#include <cstring>

// Whether the bytes (null when absent) are exactly the wanted identifier.
inline bool Pkcs15SameIdentifier(const std::uint8_t* bytes, int length, const std::uint8_t* wanted, int wantedLength) {
  return bytes != nullptr && wanted != nullptr && length == wantedLength &&
         (length == 0 || std::memcmp(bytes, wanted, static_cast<std::size_t>(length)) == 0);
}
