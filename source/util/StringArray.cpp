/*
 * Keeps owned copies of texts in a vector. add turns allocation exceptions into a 0 result, and
 * addUnique first checks for an equal entry by linear search.
 */
#include "util/StringArray.h"

#include <algorithm>
#include <cstdio>
#include <exception>

int StringArray::add(const char* text) {
  if (text == nullptr) {
    return 0;
  }
  try {
    // Grows by 20 slots at a time, e.g. a capacity of 20 becomes 40, instead of using the vector's
    // own growth.
    if (items_.size() == items_.capacity()) {
      items_.reserve(items_.size() + growth);
    }
    items_.emplace_back(text);
  } catch (const std::exception&) {
    return 0;
  }
  return 1;
}

int StringArray::addUnique(const char* text) {
  if (text != nullptr && std::find(items_.begin(), items_.end(), text) != items_.end()) {
    return 1;
  }
  return add(text);
}

const char* StringArray::get(unsigned index) const { return index < items_.size() ? items_[index].c_str() : nullptr; }

void StringArray::print(const char* prefix) const {
  for (const std::string& item : items_) {
    std::printf("%s%s\n", prefix != nullptr ? prefix : "", item.c_str());
  }
}
