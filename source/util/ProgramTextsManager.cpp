/*
 * Loads catalogue sections from a language-specific binary file and remembers the ProgramTexts it
 * created, so it can refill them when the language changes. The path is built from directory,
 * language and an optional file name or prefix, then cached until a setter marks it dirty. Each
 * load opens the file afresh, checks the version header, finds the section in a directory of
 * fixed-size entries and reads its length-prefixed records under the catalogue's mutex.
 */
#include "util/ProgramTextsManager.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string_view>

namespace {

struct Language {
  const char* file;
  const char* suffix;
};

// Languages are numbered from 1 as positions in languages; index 2 is the English file and also
// the fallback.
constexpr int english = 2;
constexpr std::array<Language, 11> languages{{
    {"deutsch.dat", ".de"},
    {"english.dat", ".en"},
    {"spain.dat", ".es"},
    {"french.dat", ".fr"},
    {"italian.dat", ".it"},
    {"swedish.dat", ".se"},
    {"danish.dat", ".dk"},
    {"norweg.dat", ".no"},
    {"finnish.dat", ".fi"},
    {"dutch.dat", ".nl"},
    {"polnisch.dat", ".pl"},
}};

constexpr long headerCountOffset = 12;
constexpr long directoryOffset = 64;
constexpr long directoryEntrySize = 96;
constexpr std::uint32_t maxRecordLength = 268;
constexpr std::uint32_t recordTextOffset = 12;

// Indexes out of range, 0 included, fall back to English.
int validLanguage(int index) { return index >= 1 && index <= 11 ? index : english; }

bool readU32(std::FILE* file, std::uint32_t& value) {
  unsigned char bytes[4];
  if (std::fread(bytes, 1, sizeof bytes, file) != sizeof bytes) {
    return false;
  }
  value = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
  return true;
}

std::int32_t asInt32(const unsigned char* p) {
  return static_cast<std::int32_t>(p[0] | (p[1] << 8) | (p[2] << 16) |
                                   (static_cast<std::uint32_t>(p[3]) << 24));
}

bool hasVersion10(std::FILE* file) {
  unsigned char header[11];
  if (std::fread(header, 1, sizeof header, file) != sizeof header) {
    return false;
  }
  // The header starts with a length byte followed by the version text, and that length must keep
  // the text inside the 11 bytes read.
  const std::size_t length = header[0];
  return length < sizeof header &&
         std::string_view(reinterpret_cast<const char*>(header + 1), length) == "1.0";
}

}  // namespace

ProgramTextsManager::~ProgramTextsManager() {
  std::lock_guard lock(mutex_);
  // The back pointer of each registered catalogue is cleared, so a catalogue destroyed later skips
  // unregisterTexts.
  for (ProgramTexts* texts : catalogues_) {
    if (texts != nullptr) {
      texts->manager_ = nullptr;
    }
  }
}

void ProgramTextsManager::setLanguage(int index) {
  // Only a changed index reloads; the directory, name and prefix setters just mark the path dirty,
  // and their change takes effect at the next load.
  if (index == language_) {
    return;
  }
  language_ = index;
  pathDirty_ = true;
  reloadAll();
}

void ProgramTextsManager::setDirectory(const char* directory) {
  if (directory != nullptr) {
    directory_ = directory;
    pathDirty_ = true;
  }
}

void ProgramTextsManager::setFileName(const char* fileName) {
  if (fileName != nullptr) {
    fileName_ = fileName;
    pathDirty_ = true;
  }
}

void ProgramTextsManager::setFilePrefix(const char* prefix) {
  if (prefix != nullptr) {
    prefix_ = prefix;
    pathDirty_ = true;
  }
}

std::string ProgramTextsManager::getFilePath() {
  if (!pathDirty_) {
    return resolvedPath_;
  }
  std::string base = directory_;
  // A separator is added only when the directory does not already end in a slash or a backslash.
  if (!base.empty() && base.back() != '/' && base.back() != '\\') {
    base += '/';
  }
  // A fixed file name wins over a prefix, and a prefix wins over the language's own file: prefix
  // "msg" with language 4 gives base + "msg.fr".
  const auto pathFor = [&](int index) {
    const Language& language = languages[index - 1];
    if (fileName_) {
      return base + *fileName_;
    }
    if (prefix_) {
      return base + *prefix_ + language.suffix;
    }
    return base + language.file;
  };
  const int index = validLanguage(language_);
  resolvedPath_ = pathFor(index);
  // A missing non-English file falls back to the English path; with a fixed file name both paths
  // are the same.
  if (index != english && access(resolvedPath_.c_str(), F_OK) != 0) {
    resolvedPath_ = pathFor(english);
  }
  pathDirty_ = false;
  return resolvedPath_;
}

ProgramTextsManager::File ProgramTextsManager::openSection(int sectionId, SectionEntry& entry) {
  File file(std::fopen(getFilePath().c_str(), "rbe"));
  std::uint32_t sections = 0;
  if (!file || !hasVersion10(file.get()) || std::fseek(file.get(), headerCountOffset, SEEK_SET) != 0 ||
      !readU32(file.get(), sections)) {
    return nullptr;
  }
  for (std::uint32_t k = 0; k < sections; ++k) {
    std::uint32_t count = 0;
    std::uint32_t id = 0;
    std::uint32_t offset = 0;
    // Directory entries are 96 bytes each, starting at offset 64, and each begins with record
    // count, section id and record offset: entry 2 sits at 256.
    if (std::fseek(file.get(), directoryOffset + directoryEntrySize * static_cast<long>(k), SEEK_SET) != 0 ||
        !readU32(file.get(), count) || !readU32(file.get(), id) || !readU32(file.get(), offset)) {
      return nullptr;  // the directory ends before the announced number of sections
    }
    if (static_cast<std::int32_t>(id) == sectionId) {
      if (std::fseek(file.get(), static_cast<long>(offset), SEEK_SET) != 0) {
        return nullptr;
      }
      entry = {count, static_cast<std::int32_t>(id), offset};
      return file;
    }
  }
  return nullptr;
}

bool ProgramTextsManager::readRecords(std::FILE* file, const SectionEntry& entry, int key, bool filterByKey,
                                      std::vector<ProgramTexts::Entry>& entries) {
  std::array<unsigned char, maxRecordLength> body{};
  for (std::uint32_t r = 0; r < entry.recordCount; ++r) {
    std::uint32_t length = 0;
    // A record is a length word followed by that many bytes, more than 12 and at most 268, and the
    // text's own length byte sits at body[12].
    if (!readU32(file, length) || length > maxRecordLength || length <= recordTextOffset ||
        std::fread(body.data(), 1, length, file) != length) {
      return false;
    }
    const std::size_t textLength = body[recordTextOffset];
    // With a text length byte of 5, the record needs at least 18 bytes.
    if (recordTextOffset + 1 + textLength > length) {
      return false;  // the text would run past its record
    }
    // Bytes 4 to 7 hold the key and bytes 8 to 11 the id, both little-endian.
    const std::int32_t recordKey = asInt32(&body[4]);
    // A filtered record's bytes have already been read, so the next record still starts at the
    // right place.
    if (filterByKey && recordKey != key) {
      continue;
    }
    const std::string_view text(reinterpret_cast<const char*>(&body[recordTextOffset + 1]), textLength);
    entries.push_back({recordKey, asInt32(&body[8]), UnescapeCatalogueText(text)});
  }
  return true;
}

bool ProgramTextsManager::readSection(File file, const SectionEntry& entry, ProgramTexts& texts) {
  std::lock_guard lock(texts.mutex_);
  texts.entries_.clear();
  return readRecords(file.get(), entry, texts.key_, texts.filterByKey_ != 0, texts.entries_);
}

ProgramTexts* ProgramTextsManager::loadTexts(int sectionId, int key, int filterByKey, ProgramTexts* reuse) {
  SectionEntry entry{};
  File file = openSection(sectionId, entry);
  if (!file) {
    return nullptr;
  }
  if (reuse != nullptr) {
    std::lock_guard lock(reuse->mutex_);
    reuse->entries_.clear();
    // After a failed read, reuse keeps the records read before the failure and the call returns
    // null.
    return readRecords(file.get(), entry, key, filterByKey != 0, reuse->entries_) ? reuse : nullptr;
  }
  auto texts = std::make_unique<ProgramTexts>(this, sectionId, key, filterByKey);
  // On failure texts is destroyed here, and because it was never registered, its unregisterTexts
  // call finds no slot to clear.
  if (!readRecords(file.get(), entry, key, filterByKey != 0, texts->entries_)) {
    return nullptr;
  }
  registerTexts(texts.get());
  // The caller owns the returned catalogue, and the manager keeps only a pointer to it.
  return texts.release();
}

int ProgramTextsManager::reloadAll() {
  std::lock_guard lock(mutex_);
  int result = 1;
  for (ProgramTexts* texts : catalogues_) {
    if (texts == nullptr) {
      continue;
    }
    SectionEntry entry{};
    File file = openSection(texts->sectionId_, entry);
    // A failing section sets the result to 0, but the remaining catalogues are still reloaded.
    if (!file || !readSection(std::move(file), entry, *texts)) {
      result = 0;
    }
  }
  return result;
}

void ProgramTextsManager::registerTexts(ProgramTexts* texts) {
  std::lock_guard lock(mutex_);
  // Slots nulled by unregisterTexts are reused before the list grows.
  const auto freeSlot = std::find(catalogues_.begin(), catalogues_.end(), nullptr);
  if (freeSlot != catalogues_.end()) {
    *freeSlot = texts;
  } else {
    catalogues_.push_back(texts);
  }
}

void ProgramTextsManager::unregisterTexts(ProgramTexts* texts) {
  std::lock_guard lock(mutex_);
  std::replace(catalogues_.begin(), catalogues_.end(), texts, static_cast<ProgramTexts*>(nullptr));
}

int LanguageFromLocale() {
  const char* locale = nullptr;
  // The first of these variables with a non-empty value is used; without one, the result is
  // English.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    locale = std::getenv(name);
    if (locale != nullptr && *locale != '\0') {
      break;
    }
  }
  if (locale == nullptr) {
    return english;
  }
  const std::string_view tag(locale);
  // The language code is what comes before '_', '.' or '@': "fr_FR.UTF-8" gives "fr" and so
  // language 4.
  const std::string_view code = tag.substr(0, tag.find_first_of("_.@"));
  struct Mapping {
    std::string_view code;
    int language;
  };
  // The three Norwegian codes map to 8, while English and any code not listed fall through to 2.
  static constexpr Mapping mappings[] = {{"de", 1},  {"es", 3}, {"fr", 4}, {"it", 5}, {"nl", 10},
                                         {"nb", 8},  {"nn", 8}, {"no", 8}, {"pl", 11}, {"sv", 6}};
  for (const auto& m : mappings) {
    if (m.code == code) {
      return m.language;
    }
  }
  return english;
}
