/*
 * Holds the numbered texts of one catalogue section and answers lookups by id, and by key as well
 * when asked. Entries arrive through addText or from ProgramTextsManager, which fills entries_
 * under the same mutex. Lookups alternate between two result buffers, so the last two answers stay
 * readable. A catalogue with a manager unregisters itself when destroyed.
 */
#include "util/ProgramTexts.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "util/CodePage.h"
#include "util/ProgramTextsManager.h"

namespace {

constexpr std::size_t maxWideResult = 255;

template <class Char>
void copyBounded(const Char* answer, Char* buffer, int bufferLength) {
  // A caller may pass no buffer, and then only the returned pointer carries the text.
  if (buffer == nullptr || bufferLength <= 0) {
    return;
  }
  std::size_t n = 0;
  // At most bufferLength - 1 characters are copied: bufferLength 4 over "hello" leaves "hel".
  while (answer[n] != 0 && n < static_cast<std::size_t>(bufferLength - 1)) {
    buffer[n] = answer[n];
    ++n;
  }
  buffer[n] = 0;
}

}  // namespace

std::string UnescapeCatalogueText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A backslash at the very end has nothing to escape, so it is kept as it is.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char next = text[++i];
    switch (next) {
      case '0': out += '\0'; break;
      case 'b': out += '\b'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      default: out += next; break;  // \" \' \\ and any other character stand for themselves
    }
  }
  return out;
}

ProgramTexts::ProgramTexts(ProgramTextsManager* manager, int sectionId, int key, int filterByKey)
    : manager_(manager), sectionId_(sectionId), key_(key), filterByKey_(filterByKey) {}

ProgramTexts::~ProgramTexts() {
  if (manager_ != nullptr) {
    manager_->unregisterTexts(this);
  }
}

void ProgramTexts::addText(int key, int id, const char* text) {
  std::lock_guard lock(mutex_);
  entries_.push_back({key, id, UnescapeCatalogueText(text != nullptr ? text : "")});
}

const std::string* ProgramTexts::find(int key, int id, int useKey) const {
  const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
    // useKey 0 matches on id alone; otherwise both must match, and the first such entry in
    // insertion order wins.
    return e.id == id && (useKey == 0 || e.key == key);
  });
  return it == entries_.end() ? nullptr : &it->text;
}

std::string ProgramTexts::missingText(int key, int id, int useKey) const {
  char text[64];
  if (useKey != 0) {
    // Key 7 with id 42 gives "7 42 (Text missing)".
    std::snprintf(text, sizeof text, "%d %d (Text missing)", key, id);
  } else {
    std::snprintf(text, sizeof text, "%d (Text missing)", id);
  }
  return text;
}

std::size_t ProgramTexts::nextBuffer() {
  const std::size_t index = nextResult_;
  // Toggles between 0 and 1, so each lookup overwrites the result of the lookup two calls back.
  nextResult_ ^= 1;
  return index;
}

const char* ProgramTexts::getText(int key, int id, int useKey, const char* defaultText, char* buffer,
                                  int bufferLength) {
  std::lock_guard lock(mutex_);
  std::string& result = results_[nextBuffer()];
  const char* answer = nullptr;
  if (const std::string* found = find(key, id, useKey)) {
    // A found text is returned from the entry itself and is not copied into results_.
    answer = found->c_str();
  } else if (defaultText != nullptr) {
    answer = defaultText;
  } else {
    result = missingText(key, id, useKey);
    answer = result.c_str();
  }
  copyBounded(answer, buffer, bufferLength);
  return answer;
}

const char16_t* ProgramTexts::getTextW(int key, int id, int useKey, const char16_t* defaultText,
                                       char16_t* buffer, int bufferLength) {
  std::lock_guard lock(mutex_);
  std::u16string& result = resultsW_[nextBuffer()];
  if (const std::string* found = find(key, id, useKey)) {
    // The found text is converted from the ANSI code page, and any result is then cut to 255 code
    // units.
    result = AnsiToUtf16(*found);
  } else if (defaultText != nullptr) {
    result = defaultText;
  } else {
    result = AnsiToUtf16(missingText(key, id, useKey));
  }
  if (result.size() > maxWideResult) {
    result.resize(maxWideResult);
  }
  copyBounded(result.c_str(), buffer, bufferLength);
  return result.c_str();
}

std::unique_ptr<ProgramTexts> CreateDummyProgramTexts() { return std::make_unique<DummyProgramTexts>(); }
