#include "pal/NamePattern.h"

#include <fnmatch.h>

namespace qel::fs {

NamePattern::NamePattern(std::string_view pattern) {
  if (pattern == "*.*") {
    glob_ = "*";
    return;
  }
  for (const char c : pattern) {
    if (c == '[' || c == ']' || c == '\\') {
      glob_ += '\\';
    }
    glob_ += c;
  }
}

bool NamePattern::matches(const char* name) const { return ::fnmatch(glob_.c_str(), name, FNM_CASEFOLD) == 0; }

}  // namespace qel::fs
