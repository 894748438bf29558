/*
 * Matches an OBJECT IDENTIFIER node and names it. text gives the dotted value, and shortName looks
 * that value up in a fixed table of attribute OIDs, falling back to the dotted text.
 */
#include "asn1/QELASN1_OBJECTID.h"

#include <string_view>
#include <utility>

namespace {

constexpr std::pair<std::string_view, std::string_view> shortNames[] = {
    {"2.5.4.3", "CN"},
    {"2.5.4.4", "S"},
    {"2.5.4.6", "C"},
    {"2.5.4.7", "L"},
    {"2.5.4.8", "ST"},
    {"2.5.4.10", "O"},
    {"2.5.4.11", "OU"},
    {"2.5.4.12", "T"},
    {"2.5.4.13", "D"},
    {"2.5.4.42", "G"},
    {"1.2.840.113549.1.9.1", "Email"},
};

}  // namespace

QELASN1_OBJECTID::QELASN1_OBJECTID() : QELASN1_MATCH(6, QELASN1::classUniversal) {}

std::string QELASN1_OBJECTID::text() const { return node() != nullptr ? valueText() : "(NULL)"; }

std::string QELASN1_OBJECTID::shortName() const {
  std::string dotted = text();
  for (const auto& [oid, name] : shortNames) {
    if (dotted == oid) {
      return std::string(name);
    }
  }
  return dotted;
}
