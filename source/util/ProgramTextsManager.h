// Finds the catalogue file of the chosen language and loads numbered text sections from it.
//
// Catalogue file (integers 32-bit little-endian): a header with the version text "1.0"
// (length byte + characters at offset 0) and the number of sections at offset 12; at
// 64 + 96*k the directory entry k (record count, section id, offset of the first record);
// records of [length L <= 268][4 unused][key][text id][length byte n][n characters].
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pal/UniqueCHandle.h"
#include "util/ProgramTexts.h"

class ProgramTextsManager {
 public:
  struct SectionEntry {
    std::uint32_t recordCount;
    std::int32_t sectionId;
    std::uint32_t firstRecord;
  };

  ProgramTextsManager() = default;
  ProgramTextsManager(const ProgramTextsManager&) = delete;
  ProgramTextsManager& operator=(const ProgramTextsManager&) = delete;
  // Detaches every registered catalogue; they stay with their owners.
  ~ProgramTextsManager();

  // Stores the language and reads every registered catalogue again from its file.
  void setLanguage(int index);
  int language() const { return language_; }
  void setDirectory(const char* directory);
  void setFileName(const char* fileName);
  void setFilePrefix(const char* prefix);

  // The catalogue file of the current language (English when the language's file is missing).
  std::string getFilePath();

  // Loads the section into a new catalogue (registered with this manager, owned by the
  // caller) or, with reuse, into that catalogue. Null when the file, its version, the
  // section or one of its records cannot be read.
  ProgramTexts* loadTexts(int sectionId, int key, int filterByKey, ProgramTexts* reuse);
  // Reads every registered catalogue again; 1 when all were read completely.
  int reloadAll();

  void registerTexts(ProgramTexts* texts);
  void unregisterTexts(ProgramTexts* texts);

 private:
  using File = qel::UniqueStream;

  // The catalogue file positioned at the section's first record, with its directory entry.
  File openSection(int sectionId, SectionEntry& entry);
  // Reads the section's records into entries (all, or those with the key); false when a
  // record cannot be read.
  static bool readRecords(std::FILE* file, const SectionEntry& entry, int key, bool filterByKey,
                          std::vector<ProgramTexts::Entry>& entries);
  static bool readSection(File file, const SectionEntry& entry, ProgramTexts& texts);

  int language_ = 0;
  std::string directory_;
  std::optional<std::string> fileName_;
  std::optional<std::string> prefix_;
  std::string resolvedPath_;
  bool pathDirty_ = true;
  std::vector<ProgramTexts*> catalogues_;
  std::mutex mutex_;
};

// The language index of the user's locale (LC_ALL, LC_MESSAGES, LANG); English (2) when it
// has no catalogue of its own.
int LanguageFromLocale();
