/*
 * Checks RegistryValue, which converts between a raw pair of data bytes and registry type and
 * typed fields: a type code, a number, a list of texts and a byte block. fromData reads numbers
 * little-endian, splits strings at NULs and keeps bytes only for binary data; toData does the
 * reverse, and the round-trip test shows the two are inverses for every type. The typed accessors
 * refuse values of other types, and the stream operator prints a short text form followed by the
 * type name without changing the stream's formatting state.
 */
#include <gtest/gtest.h>

#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "pal/RegistryError.h"
#include "pal/RegistryStore.h"
#include "pal/RegistryValue.h"

namespace qel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// No terminator is added; callers build the std::string with an explicit length to keep embedded
// NULs.
Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::string textOf(const RegistryValue& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

TEST(RegistryValue, FromRawData) {
  const struct {
    const char* name;
    std::uint32_t registryType;
    Bytes data;
    std::int32_t type;
    std::uint64_t number;
    std::vector<std::string> texts;
  } cases[] = {
      {"dword", regtype::dword, {0x04, 0x03, 0x02, 0x01}, RegistryValue::typeDword, 0x01020304, {}},
      {"dword, extra bytes", regtype::dword, {1, 0, 0, 0, 9}, RegistryValue::typeDword, 1, {}},
      {"qword", regtype::qword, {1, 0, 0, 0, 0, 0, 0, 0x80}, RegistryValue::typeQword, 0x8000000000000001, {}},
      {"string with NUL", regtype::string, bytesOf(std::string("ab\0", 3)), RegistryValue::typeString, 0, {"ab"}},
      {"string without NUL", regtype::string, bytesOf("ab"), RegistryValue::typeString, 0, {"ab"}},
      {"empty string", regtype::string, {}, RegistryValue::typeString, 0, {""}},
      {"expand string", regtype::expandString, bytesOf(std::string("%P%\0", 4)), RegistryValue::typeExpandString,
       0, {"%P%"}},
      {"multi string", regtype::multiString, bytesOf(std::string("a\0b\0\0", 5)), RegistryValue::typeMultiString,
       0, {"a", "b"}},
      {"multi string, empty piece", regtype::multiString, bytesOf(std::string("a\0\0b\0", 5)),
       RegistryValue::typeMultiString, 0, {"a", "b"}},
      {"multi string, last piece open", regtype::multiString, bytesOf(std::string("a\0bc", 4)),
       RegistryValue::typeMultiString, 0, {"a", "bc"}},
      {"none", regtype::none, {1, 2}, RegistryValue::typeNone, 0, {}},
      {"unknown", 99, {1, 2}, RegistryValue::typeUnknown, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RegistryValue value = RegistryValue::fromData(c.data, c.registryType);
    EXPECT_EQ(value.type, c.type);
    EXPECT_EQ(value.number, c.number);
    EXPECT_EQ(value.texts, c.texts);
    // Only binary data fills bytes; every other type leaves it empty.
    EXPECT_TRUE(value.bytes.empty());
  }
  const Bytes binary = {0x0A, 0x00, 0xFF};
  EXPECT_EQ(RegistryValue::fromData(binary, regtype::binary).bytes, binary);
}

// Too few bytes for a number raise std::invalid_argument, not a registry error, even when there
// are none at all.
TEST(RegistryValue, ShortNumbersRaiseInvalidArgument) {
  const struct {
    std::uint32_t registryType;
    std::size_t size;
    const char* text;
  } cases[] = {
      {regtype::dword, 3, "Buffer too small for a DWORD"},
      {regtype::dword, 0, "Buffer too small for a DWORD"},
      {regtype::qword, 7, "Buffer too small for a QWORD"},
  };
  for (const auto& c : cases) {
    try {
      RegistryValue::fromData(Bytes(c.size, 1), c.registryType);
      ADD_FAILURE() << c.text << " not raised for " << c.size;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

TEST(RegistryValue, ToDataAndBack) {
  const auto make = [](std::int32_t type, std::uint64_t number, std::vector<std::string> texts, Bytes bytes = {}) {
    RegistryValue value;
    value.type = type;
    value.number = number;
    value.texts = std::move(texts);
    value.bytes = std::move(bytes);
    return value;
  };
  const struct {
    const char* name;
    RegistryValue value;
    Bytes data;
    std::uint32_t registryType;
  } cases[] = {
      {"dword", make(RegistryValue::typeDword, 0x01020304, {}), {4, 3, 2, 1}, regtype::dword},
      {"qword", make(RegistryValue::typeQword, 0x0102030405060708, {}), {8, 7, 6, 5, 4, 3, 2, 1}, regtype::qword},
      {"binary", RegistryValue(Bytes{0, 0xFF}), {0, 0xFF}, regtype::binary},
      {"string", make(RegistryValue::typeString, 0, {"ab"}), {'a', 'b', 0}, regtype::string},
      {"expand string", make(RegistryValue::typeExpandString, 0, {"%P%"}), {'%', 'P', '%', 0}, regtype::expandString},
      {"multi string", make(RegistryValue::typeMultiString, 0, {"a", "b"}), {'a', 0, 'b', 0, 0}, regtype::multiString},
      {"none", RegistryValue(), {}, regtype::none},
      {"unknown", make(RegistryValue::typeUnknown, 0, {}), {}, 0xFFFFFFFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [data, registryType] = c.value.toData();
    EXPECT_EQ(data, c.data);
    EXPECT_EQ(registryType, c.registryType);
    const RegistryValue back = RegistryValue::fromData(data, registryType);
    EXPECT_EQ(back.type, c.value.type);
    EXPECT_EQ(back.number, c.value.number);
    EXPECT_EQ(back.texts, c.value.texts);
    EXPECT_EQ(back.bytes, c.value.bytes);
  }
}

TEST(RegistryValue, TypedAccessRefusesOtherTypes) {
  const RegistryValue dword = RegistryValue::fromData({7, 0, 0, 0}, regtype::dword);
  const RegistryValue text = RegistryValue::fromData(bytesOf("x"), regtype::string);
  const RegistryValue expand = RegistryValue::fromData(bytesOf("x"), regtype::expandString);
  EXPECT_EQ(dword.asDword(), 7u);
  EXPECT_EQ(text.asString(), "x");
  EXPECT_THROW(dword.asString(), RegistryTypeError);
  // asString accepts only typeString, so an expand string is refused even though its text is
  // there; asDword likewise takes only a DWORD.
  EXPECT_THROW(expand.asString(), RegistryTypeError);
  EXPECT_THROW(text.asDword(), RegistryTypeError);
}

// Binary prints as upper-case two-digit hex bytes separated by spaces, numbers in decimal, multi
// strings joined by ", ", and none or unknown as "?", each followed by the bracketed type name.
TEST(RegistryValue, TextForm) {
  const struct {
    RegistryValue value;
    const char* text;
  } cases[] = {
      {RegistryValue(Bytes{0x0A, 0xFF}), "0A FF [TYPE_BINARY]"},
      {RegistryValue::fromData({42, 0, 0, 0}, regtype::dword), "42 [TYPE_DWORD]"},
      {RegistryValue::fromData({0, 0, 0, 0, 1, 0, 0, 0}, regtype::qword), "4294967296 [TYPE_QWORD]"},
      {RegistryValue::fromData(bytesOf("C:"), regtype::string), "C: [TYPE_STRING]"},
      {RegistryValue::fromData(bytesOf("%T%"), regtype::expandString), "%T% [TYPE_EXPAND_STRING]"},
      {RegistryValue::fromData(bytesOf(std::string("a\0b\0\0", 5)), regtype::multiString),
       "a, b [TYPE_MULTI_STRING]"},
      {RegistryValue(), "? [TYPE_NONE]"},
      {RegistryValue::fromData({}, 99), "? [TYPE_UNKNOWN]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(textOf(c.value), c.text);
  }

  std::ostringstream out;
  // The operator sets its own hex and fill for the bytes but must restore the caller's flags: the
  // 8 that follows still prints in octal as "10", and the fill stays '*'.
  out << std::setfill('*') << std::oct;
  const std::ios_base::fmtflags before = out.flags();
  out << RegistryValue(Bytes{0x0A}) << ' ' << 8;
  EXPECT_EQ(out.str(), "0A [TYPE_BINARY] 10");
  EXPECT_EQ(out.flags(), before);
  EXPECT_EQ(out.fill(), '*');
}

}  // namespace
}  // namespace qel
