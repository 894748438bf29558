/*
 * Converts between RegistryValue and the registry's raw form of bytes plus a type number.
 * typeMappings is the one table linking the class's type numbers, the registry's type numbers and
 * printed names; fromData, toData and registryTypeName all search it. fromData decodes into
 * number, bytes or texts depending on the type, and toData encodes from the same field back into
 * bytes. operator<< prints the same fields with the type name.
 */
#include "pal/RegistryValue.h"

#include <iomanip>
#include <stdexcept>

#include "pal/RegistryError.h"
#include "pal/RegistryStore.h"
#include "pal/Text.h"

namespace qel {
namespace {

// The caller must ensure data holds at least size bytes. Example: {01, 02, 00, 00} with size 4
// gives 0x0201, 513.
std::uint64_t littleEndian(const std::vector<std::uint8_t>& data, std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i) {
    value |= std::uint64_t{data[i]} << (8 * i);
  }
  return value;
}

void appendLittleEndian(std::vector<std::uint8_t>& out, std::uint64_t value, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
}

// Example: "ab" appends 61 62 00.
void appendText(std::vector<std::uint8_t>& out, const std::string& text) {
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
}

struct TypeMapping {
  std::int32_t type;
  std::uint32_t registryType;
  const char* name;
};

// fromData scans every row and keeps the last match, while toData and registryTypeName stop at the
// first. Registry types outside the table (5, 6, 8, 9, 10) are not listed.
constexpr TypeMapping typeMappings[] = {
    {RegistryValue::typeNone, regtype::none, "TYPE_NONE"},
    {RegistryValue::typeDword, regtype::dword, "TYPE_DWORD"},
    {RegistryValue::typeQword, regtype::qword, "TYPE_QWORD"},
    {RegistryValue::typeBinary, regtype::binary, "TYPE_BINARY"},
    {RegistryValue::typeString, regtype::string, "TYPE_STRING"},
    {RegistryValue::typeMultiString, regtype::multiString, "TYPE_MULTI_STRING"},
    {RegistryValue::typeExpandString, regtype::expandString, "TYPE_EXPAND_STRING"},
};

// Returned by toData for typeUnknown, and for any type not in the table.
constexpr std::uint32_t unknownRegistryType = 0xFFFFFFFF;

// Strings keep only their first text; a value with no texts gives "".
std::string firstText(const RegistryValue& value) { return value.texts.empty() ? std::string() : value.texts.front(); }

}  // namespace

RegistryValue::RegistryValue(std::vector<std::uint8_t> data) : type(typeBinary), bytes(std::move(data)) {}

RegistryValue RegistryValue::fromData(const std::vector<std::uint8_t>& data, std::uint32_t registryType) {
  RegistryValue value;
  value.type = typeUnknown;
  for (const TypeMapping& mapping : typeMappings) {
    if (mapping.registryType == registryType) {
      value.type = mapping.type;
    }
  }
  // typeNone and typeUnknown reach the default case, so the data is not kept and all fields stay
  // empty.
  switch (value.type) {
    case typeDword:
      // Longer data is accepted; bytes past the first 4 (or 8 for a QWORD) are ignored.
      if (data.size() < 4) {
        throw std::invalid_argument("Buffer too small for a DWORD");
      }
      value.number = littleEndian(data, 4);
      break;
    case typeQword:
      if (data.size() < 8) {
        throw std::invalid_argument("Buffer too small for a QWORD");
      }
      value.number = littleEndian(data, 8);
      break;
    case typeBinary: value.bytes = data; break;
    case typeMultiString: {
      std::string piece;
      // Example: "a\0\0b" gives {"a", "b"}; a NUL only ends a non-empty piece, and a last piece
      // without a NUL is still kept.
      for (const std::uint8_t byte : data) {
        if (byte != 0) {
          piece += static_cast<char>(byte);
        } else if (!piece.empty()) {
          value.texts.push_back(std::move(piece));
          piece.clear();
        }
      }
      if (!piece.empty()) {
        value.texts.push_back(std::move(piece));
      }
      break;
    }
    case typeString:
    case typeExpandString: {
      // Stored with or without the terminating NUL.
      const std::size_t length = !data.empty() && data.back() == 0 ? data.size() - 1 : data.size();
      value.texts.emplace_back(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(length));
      break;
    }
    default: break;
  }
  return value;
}

std::uint32_t RegistryValue::asDword() const {
  if (type != typeDword) {
    throw RegistryTypeError();
  }
  // Only the low 32 bits are returned.
  return static_cast<std::uint32_t>(number);
}

std::string RegistryValue::asString() const {
  if (type != typeString) {
    throw RegistryTypeError();
  }
  return firstText(*this);
}

std::pair<std::vector<std::uint8_t>, std::uint32_t> RegistryValue::toData() const {
  std::vector<std::uint8_t> data;
  switch (type) {
    // Example: a multi-string {"a", "b"} encodes as 61 00 62 00 00, and an empty list encodes as
    // the single byte 00.
    case typeDword: appendLittleEndian(data, number, 4); break;
    case typeQword: appendLittleEndian(data, number, 8); break;
    case typeBinary: data = bytes; break;
    case typeMultiString:
      for (const std::string& text : texts) {
        appendText(data, text);
      }
      data.push_back(0);
      break;
    case typeString:
    case typeExpandString: appendText(data, firstText(*this)); break;
    default: break;
  }
  for (const TypeMapping& mapping : typeMappings) {
    if (mapping.type == type) {
      return {std::move(data), mapping.registryType};
    }
  }
  return {std::move(data), unknownRegistryType};
}

const char* registryTypeName(std::int32_t type) {
  for (const TypeMapping& mapping : typeMappings) {
    if (mapping.type == type) {
      return mapping.name;
    }
  }
  return "TYPE_UNKNOWN";
}

std::ostream& operator<<(std::ostream& out, const RegistryValue& value) {
  // hex, uppercase and setfill persist on the stream, so they are saved here and restored before
  // the type name is written.
  const char fill = out.fill();
  const std::ios_base::fmtflags flags = out.flags();
  switch (value.type) {
    case RegistryValue::typeDword:
    // std::dec is set explicitly because the caller's stream may already be in hex.
    case RegistryValue::typeQword: out << std::dec << value.number; break;
    case RegistryValue::typeBinary:
      out << std::hex << std::uppercase << std::setfill('0');
      for (std::size_t i = 0; i < value.bytes.size(); ++i) {
        out << (i == 0 ? "" : " ") << std::setw(2) << static_cast<unsigned>(value.bytes[i]);
      }
      break;
    case RegistryValue::typeString:
    case RegistryValue::typeExpandString: out << firstText(value); break;
    case RegistryValue::typeMultiString: {
      std::string joined;
      join(value.texts, ", ", joined);
      out << joined;
      break;
    }
    default: out << '?'; break;
  }
  out.fill(fill);
  out.flags(flags);
  return out << " [" << registryTypeName(value.type) << "]";
}

}  // namespace qel
