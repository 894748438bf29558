/*
 * Parses key=value lines into an ordered entry list that LineParser feeds one line at a time. A
 * per-key index merges spellings that differ only in case.
 */
#include "pal/IniReader.h"

#include <algorithm>

#include "pal/Text.h"

namespace qel::aux {

IniReader::IniReader() : keyIndex_(8) { keyIndex_.max_load_factor(1.0f); }

void IniReader::load(const std::string& path, bool caseSensitive) {
  caseSensitive_ = caseSensitive;
  lineParser_.parse(path, *this);
}

bool IniReader::handleLine(const std::string& line) {
  // Without '#', find returns npos and substr keeps the whole line.
  const std::string content = line.substr(0, line.find('#'));
  std::vector<std::string> pieces;
  split(content, '=', pieces, true, false);
  // A line that gives any count other than key and value is skipped, and reading goes on.
  if (pieces.size() != 2) {
    return true;
  }
  std::string& key = pieces[0];
  if (!caseSensitive_) {
    // Example: "Foo=1" indexes foo→Foo. A later "FOO=2" removes the "Foo" entry, the index becomes
    // FOO, and ("FOO","2") is appended.
    auto [it, inserted] = keyIndex_.try_emplace(toLowerCopy(key), key);
    if (!inserted) {
      remove(it->second);
      it->second = key;
    }
  }
  // This drops an earlier entry with the exact same spelling, so the key moves to the end.
  remove(key);
  entries_.emplace_back(std::move(key), std::move(pieces[1]));
  return true;
}

void IniReader::remove(const std::string& key) {
  std::erase_if(entries_, [&key](const Entry& entry) { return entry.first == key; });
}

std::unordered_map<std::string, std::string> IniReader::toMap() const {
  std::unordered_map<std::string, std::string> map(8);
  map.max_load_factor(1.0f);
  for (const auto& [key, value] : entries_) {
    map[key] = value;
  }
  return map;
}

}  // namespace qel::aux
