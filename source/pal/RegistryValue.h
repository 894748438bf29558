// A registry value with its type, and the raw form the registry stores.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace qel {

class RegistryValue {
 public:
  // The value types (not the registry's own type numbers, which toData and fromData map).
  enum Type : std::int32_t {
    typeUnknown = -1,
    typeNone = 0,
    typeDword = 1,
    typeQword = 2,
    typeBinary = 3,
    typeString = 4,
    typeMultiString = 5,
    typeExpandString = 6,
  };

  RegistryValue() = default;
  // A binary value.
  explicit RegistryValue(std::vector<std::uint8_t> bytes);
  // From the registry's raw form. DWORD and QWORD data shorter than 4 or 8 bytes raise
  // std::invalid_argument ("Buffer too small for a DWORD" / "... QWORD"). A string keeps
  // its bytes up to a terminating NUL when there is one; a multi-string gives one text per
  // NUL-terminated piece, empty pieces left out; an unknown type gives typeUnknown.
  static RegistryValue fromData(const std::vector<std::uint8_t>& data, std::uint32_t registryType);

  // RegistryTypeError unless the value is a DWORD / a string (an expand-string is not).
  std::uint32_t asDword() const;
  std::string asString() const;
  // The raw form: bytes and the registry's type number. A DWORD is 4 bytes, a QWORD 8,
  // little-endian; a string its first text and a NUL; a multi-string each text and a
  // NUL, then one more NUL.
  std::pair<std::vector<std::uint8_t>, std::uint32_t> toData() const;

  std::int32_t type = typeNone;
  std::uint64_t number = 0;  // a DWORD in the low 32 bits
  std::vector<std::uint8_t> bytes;
  std::vector<std::string> texts;
};

// "TYPE_DWORD" and the others; "TYPE_UNKNOWN" for anything else.
const char* registryTypeName(std::int32_t type);

// The value's text and " [<type name>]": numbers in decimal, bytes as upper-case hex pairs
// separated by spaces, the first text, the texts of a multi-string joined by ", ", "?" for
// other types. The stream's fill and flags are left as they were.
std::ostream& operator<<(std::ostream& out, const RegistryValue& value);

struct RegistryNamedValue {
  std::string name;
  RegistryValue value;
};

}  // namespace qel
