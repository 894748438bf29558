// Reads key=value lines into an ordered list of entries.
//
// '#' starts a comment; key and value are trimmed; a line that does not split at '=' into
// exactly two non-empty parts is ignored. A key defined again keeps only its last value,
// placed where its last definition stands; without case sensitivity keys that differ only
// in case are one key, stored under the spelling of the last definition.
#pragma once

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pal/LineParser.h"

namespace qel::aux {

class IniReader : public LineParser::LineCallback {
 public:
  using Entry = std::pair<std::string, std::string>;

  IniReader();

  // Parses the file; the file errors of LineParser pass on.
  void load(const std::string& path, bool caseSensitive);
  void setCaseSensitive(bool caseSensitive) { caseSensitive_ = caseSensitive; }

  bool handleLine(const std::string& line) override;
  // Deletes the entries whose key is exactly key.
  void remove(const std::string& key);

  std::vector<Entry> entries() const { return entries_; }
  std::unordered_map<std::string, std::string> toMap() const;

 private:
  LineParser lineParser_;
  std::vector<Entry> entries_;
  bool caseSensitive_ = false;
  // Lower-cased key -> the spelling it was last stored under.
  std::unordered_map<std::string, std::string> keyIndex_;
};

}  // namespace qel::aux
