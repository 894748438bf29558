// A small DER writer for test inputs: byte vectors of hand-made TLVs, independent of the
// parser under test.
//
//   using namespace qel::test::der;
//   Bytes path = seq({octets(hex("3F00 5015 4401"))});
//   Bytes odf = cat({tlv(0xA0, path), tlv(0xA4, path), hex("00 00")});
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace qel::test::der {

using Bytes = std::vector<std::uint8_t>;

// Hex digits with any blanks, colons or line breaks between them ("30 03 02 01 05").
Bytes hex(std::string_view text);
Bytes bytes(std::string_view text);
Bytes cat(std::initializer_list<Bytes> parts);
// Length octets: short form below 128, else 81, 82, ... with the big-endian length.
Bytes lengthOctets(std::size_t length);
// One element with a one-octet identifier (class, constructed bit and tag below 31).
Bytes tlv(std::uint8_t identifier, const Bytes& content);
Bytes seq(std::initializer_list<Bytes> children);
Bytes set(std::initializer_list<Bytes> children);
// Context-specific [n], constructed from children.
Bytes ctx(int tag, std::initializer_list<Bytes> children);
// Context-specific [n], primitive.
Bytes ctxPrim(int tag, const Bytes& content);
// The minimal two's-complement content of an INTEGER, and the INTEGER.
Bytes integerContent(long long value);
Bytes integer(long long value);
Bytes octets(const Bytes& content);
Bytes bitString(int unusedBits, const Bytes& content);
Bytes utf8(std::string_view text);
Bytes boolean(bool value);

}  // namespace qel::test::der
