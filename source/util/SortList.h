// A pointer list kept in the order of a compare function, searched by bisection.
#pragma once

#include "util/List.h"

template <class T = void>
class SortList : public List<T> {
 public:
  using typename List<T>::Compare;

  explicit SortList(Compare compare) : compare_(compare) {}

  // Inserts in order; an item equal to stored ones goes before them. Result its position,
  // -1 when the array cannot grow.
  int add(T* item) override;
  // The position of an equal item when there is one (nothing added), else add.
  int addUnique(T* item) override;

  // The position of the first item equal to item (true), else where it would be inserted.
  virtual bool findPosition(const T* item, unsigned* position) const;
  // The first stored item equal to item, or null.
  virtual T* find(const T* item) const;

  using List<T>::clone;
  // A sorted copy ordered by compare (the items are shared); null without memory.
  std::unique_ptr<SortList> clone(Compare compare) const;

  Compare compare() const { return compare_; }

 private:
  Compare compare_;
};

template <class T>
bool SortList<T>::findPosition(const T* item, unsigned* position) const {
  const auto& items = this->items();
  T* const key = const_cast<T*>(item);
  // compare sees the slot of a stored item first and the slot holding the searched one second.
  const auto it = std::lower_bound(items.begin(), items.end(), key,
                                   [this](T* const& stored, T* const& searched) { return compare_(&stored, &searched) < 0; });
  if (position != nullptr) {
    *position = static_cast<unsigned>(it - items.begin());
  }
  return it != items.end() && compare_(&*it, &key) == 0;
}

template <class T>
T* SortList<T>::find(const T* item) const {
  unsigned position = 0;
  return findPosition(item, &position) ? this->get(position) : nullptr;
}

template <class T>
int SortList<T>::add(T* item) {
  unsigned position = 0;
  findPosition(item, &position);
  return this->insertAt(position, item);
}

template <class T>
int SortList<T>::addUnique(T* item) {
  unsigned position = 0;
  if (findPosition(item, &position)) {
    return static_cast<int>(position);
  }
  return this->insertAt(position, item);
}

template <class T>
std::unique_ptr<SortList<T>> SortList<T>::clone(Compare compare) const {
  auto copy = std::unique_ptr<SortList>(new (std::nothrow) SortList(compare));
  if (!copy || !this->copyInto(*copy)) {
    return nullptr;
  }
  copy->sort(compare);
  return copy;
}

extern template class SortList<void>;
