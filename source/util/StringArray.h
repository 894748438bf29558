// A growable array of owned texts.
#pragma once

#include <string>
#include <vector>

class StringArray {
 public:
  // Stores a copy of text (grown by 20 entries when full). Result 1; 0 for a null text or
  // when no memory is left.
  int add(const char* text);
  // As add, unless an equal text (case-sensitive) is stored already: then 1 without adding.
  int addUnique(const char* text);
  // The entry at index, or null beyond the end.
  const char* get(unsigned index) const;
  // Writes each entry as prefix + entry + "\n" to the standard output.
  void print(const char* prefix) const;

  unsigned count() const { return static_cast<unsigned>(items_.size()); }

 private:
  static constexpr unsigned growth = 20;
  std::vector<std::string> items_;
};
