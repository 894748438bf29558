/*
 * Lays out a catalogue as a 64-byte header, then one 96-byte entry per section, then every
 * section's records. Byte 0 holds the version length and byte 1 on the version, with the section
 * count at offset 12.
 */
#include "support/CatalogueFile.h"

namespace qel::test {

namespace {

// Little-endian: 0x0102 becomes 02 01 00 00.
void putU32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    out += static_cast<char>((v >> (8 * i)) & 0xFF);
  }
}

}  // namespace

std::string catalogueFile(const std::vector<CatalogueSection>& sections, const std::string& version) {
  std::string file(64 + 96 * sections.size(), '\0');
  file[0] = static_cast<char>(version.size());
  file.replace(1, version.size(), version);
  std::string count;
  putU32(count, static_cast<std::uint32_t>(sections.size()));
  file.replace(12, 4, count);
  for (std::size_t k = 0; k < sections.size(); ++k) {
    std::string entry;
    putU32(entry, static_cast<std::uint32_t>(sections[k].records.size()));
    putU32(entry, static_cast<std::uint32_t>(sections[k].id));
    // The offset of the section's records is the file's current end; with one section, the first
    // record starts at 64 + 96 = 160.
    putU32(entry, static_cast<std::uint32_t>(file.size()));
    file.replace(64 + 96 * k, entry.size(), entry);
    for (const CatalogueRecord& r : sections[k].records) {
      std::string body;
      putU32(body, 0);
      putU32(body, static_cast<std::uint32_t>(r.key));
      putU32(body, static_cast<std::uint32_t>(r.id));
      // Each record is a 4-byte length, then a zero word, the key, the id, a one-byte text length
      // and the text.
      body += static_cast<char>(r.text.size());
      body += r.text;
      putU32(file, static_cast<std::uint32_t>(body.size()));
      file += body;
    }
  }
  return file;
}

}  // namespace qel::test
