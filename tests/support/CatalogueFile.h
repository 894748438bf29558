// Message catalogue files in the binary format that ProgramTextsManager reads, for tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qel::test {

struct CatalogueRecord {
  std::int32_t key;
  std::int32_t id;
  std::string text;  // at most 255 bytes
};

struct CatalogueSection {
  std::int32_t id;
  std::vector<CatalogueRecord> records;
};

// The bytes of a catalogue file with these sections, in order.
std::string catalogueFile(const std::vector<CatalogueSection>& sections, const std::string& version = "1.0");

}  // namespace qel::test
