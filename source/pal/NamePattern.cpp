/*
 * Turns a search pattern into an fnmatch glob and matches names against it, ignoring case.
 */
#include "pal/NamePattern.h"

#include <fnmatch.h>

namespace qel::fs {

namespace {

std::string toGlob(std::string_view pattern) {
  if (pattern == "*.*") {
    return "*";
  }
  std::string glob;
  for (const char c : pattern) {
    // Brackets and backslashes are escaped so they match literally; only '*' and '?' stay
    // wildcards.
    if (c == '[' || c == ']' || c == '\\') {
      glob += '\\';
    }
    glob += c;
  }
  return glob;
}

}  // namespace

NamePattern::NamePattern(std::string_view pattern) : glob_(toGlob(pattern)) {}

bool NamePattern::matches(const char* name) const { return ::fnmatch(glob_.c_str(), name, FNM_CASEFOLD) == 0; }

}  // namespace qel::fs
