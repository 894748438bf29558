// Numbered message texts of one catalogue section, looked up by text id (and key).
//
// Lookups fall back to the caller's default text or to a "(Text missing)" text. The
// returned pointer stays valid until the catalogue is cleared or two further lookups have
// reused its result buffers.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class ProgramTextsManager;

class ProgramTexts {
 public:
  struct Entry {
    int key;
    int id;
    std::string text;
  };

  ProgramTexts(ProgramTextsManager* manager, int sectionId, int key, int filterByKey);
  ProgramTexts(const ProgramTexts&) = delete;
  ProgramTexts& operator=(const ProgramTexts&) = delete;
  virtual ~ProgramTexts();

  // Appends an entry; the catalogue escapes (\n, \t, \", ...) of the text are resolved.
  void addText(int key, int id, const char* text);

  virtual const char* getText(int key, int id, int useKey, const char* defaultText, char* buffer,
                              int bufferLength);
  // As getText, with the found text converted from the ANSI code page to UTF-16; at most
  // 255 characters.
  virtual const char16_t* getTextW(int key, int id, int useKey, const char16_t* defaultText,
                                   char16_t* buffer, int bufferLength);

  int sectionId() const { return sectionId_; }
  int key() const { return key_; }
  bool filterByKey() const { return filterByKey_ != 0; }

 private:
  friend class ProgramTextsManager;

  // The text of the first matching entry, or null. Caller holds the lock.
  const std::string* find(int key, int id, int useKey) const;
  std::string missingText(int key, int id, int useKey) const;
  std::size_t nextBuffer();

  ProgramTextsManager* manager_;
  std::vector<Entry> entries_;
  std::mutex mutex_;
  std::array<std::string, 2> results_;
  std::array<std::u16string, 2> resultsW_;
  std::size_t nextResult_ = 0;
  int sectionId_;
  int key_;
  int filterByKey_;
};

// A catalogue without texts: every lookup gives the default or the "(Text missing)" text.
class DummyProgramTexts : public ProgramTexts {
 public:
  DummyProgramTexts() : ProgramTexts(nullptr, 0, 0, 0) {}
};

std::unique_ptr<ProgramTexts> CreateDummyProgramTexts();

// Resolves the catalogue escapes \" \' \0 \\ \b \n \r \t; a backslash before any other
// character is dropped and the character kept.
std::string UnescapeCatalogueText(std::string_view text);
