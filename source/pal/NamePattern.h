// The name part of a directory search pattern, matched as the system's file search matches
// it: '*' and '?' are the only wildcards, case does not count, and "*.*" matches every name.
#pragma once

#include <string>
#include <string_view>

namespace qel::fs {

class NamePattern {
 public:
  explicit NamePattern(std::string_view pattern);

  bool matches(const char* name) const;

 private:
  std::string glob_;  // the pattern as an fnmatch pattern
};

}  // namespace qel::fs
