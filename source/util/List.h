// A growable array of item pointers in insertion order.
//
// The list never owns its items, unless asked to release them all with clearAndFree (the
// C heap) or clearAndDelete (delete, which runs the items' destructors). List<void> keeps
// untyped pointers for C-style users.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

template <class T = void>
class List {
 public:
  using Item = T;
  // qsort-style order over two item slots (pointers to the stored pointers).
  using Compare = int (*)(T* const* a, T* const* b);

  List() = default;
  List(const List&) = delete;
  List& operator=(const List&) = delete;
  virtual ~List() = default;

  // Appends; result the item's position, -1 when the array cannot grow.
  virtual int add(T* item) { return insertAt(count(), item); }
  // The position of the same pointer when it is in the list already, else add.
  virtual int addUnique(T* item);
  // Stores the item at index (shifting the items from there up), or at the end for an
  // index beyond it. Result the index given; -1 (list unchanged) when the array cannot
  // grow.
  virtual int insertAt(unsigned index, T* item);
  // Removes the item at index; an index beyond the end changes nothing.
  virtual void removeAt(unsigned index);
  // Takes the last item out: 1, or 0 when the list is empty.
  virtual int pop(T** out);
  // Forgets every item and frees the array.
  virtual void clear();
  // Releases every item with free, then clear.
  virtual void clearAndFree();
  // Releases every item with delete, then clear.
  virtual void clearAndDelete();

  // Position of the identical pointer (its first occurrence).
  bool indexOf(const T* item, unsigned* index) const;
  // The item at index, or null beyond the end.
  T* get(unsigned index) const { return index < count() ? items_[index] : nullptr; }
  // Iteration: first gives item 0, next the one after the previous; 0 after the last.
  int first(T** out);
  int next(T** out);
  // The last item, left in the list; 0 when the list is empty.
  int last(T** out) const;
  // Sorts the items with compare (equal items keep their order).
  void sort(Compare compare);
  // A list with its own copy of the array (the items are shared); null without memory.
  std::unique_ptr<List> clone() const;

  unsigned count() const { return static_cast<unsigned>(items_.size()); }
  unsigned capacity() const { return capacity_; }

 protected:
  // Copies count, capacity and items into other.
  bool copyInto(List& other) const;
  const std::vector<T*>& items() const { return items_; }

 private:
  // Grows when the array would be full after one more item: to 20 slots, then doubling.
  bool makeRoom();
  static int positionOf(unsigned index) { return static_cast<int>(index); }
  static int give(T* item, T** out) {
    if (out != nullptr) {
      *out = item;
    }
    return 1;
  }

  std::vector<T*> items_;
  unsigned capacity_ = 0;
  unsigned cursor_ = 0;
};

template <class T>
bool List<T>::makeRoom() {
  if (count() + 1 < capacity_) {
    return true;
  }
  const unsigned grown = capacity_ == 0 ? 20 : capacity_ * 2;
  if (grown <= capacity_) {
    return false;
  }
  try {
    items_.reserve(grown);
  } catch (const std::exception&) {
    return false;
  }
  capacity_ = grown;
  return true;
}

template <class T>
int List<T>::insertAt(unsigned index, T* item) {
  if (!makeRoom()) {
    return -1;
  }
  items_.insert(items_.begin() + std::min(index, count()), item);
  return positionOf(index);
}

template <class T>
int List<T>::addUnique(T* item) {
  unsigned index = 0;
  return indexOf(item, &index) ? positionOf(index) : add(item);
}

template <class T>
void List<T>::removeAt(unsigned index) {
  if (index < count()) {
    items_.erase(items_.begin() + index);
  }
}

template <class T>
int List<T>::pop(T** out) {
  if (items_.empty()) {
    return 0;
  }
  T* item = items_.back();
  items_.pop_back();
  return give(item, out);
}

template <class T>
void List<T>::clear() {
  std::vector<T*>().swap(items_);
  capacity_ = 0;
}

template <class T>
void List<T>::clearAndFree() {
  for (T* item : items_) {
    std::free(const_cast<std::remove_const_t<T>*>(item));
  }
  clear();
}

template <class T>
void List<T>::clearAndDelete() {
  for (T* item : items_) {
    if constexpr (std::is_void_v<T>) {
      ::operator delete(item);
    } else {
      delete item;
    }
  }
  clear();
}

template <class T>
bool List<T>::indexOf(const T* item, unsigned* index) const {
  const auto it = std::find(items_.begin(), items_.end(), item);
  if (it == items_.end()) {
    return false;
  }
  if (index != nullptr) {
    *index = static_cast<unsigned>(it - items_.begin());
  }
  return true;
}

template <class T>
int List<T>::first(T** out) {
  cursor_ = 0;
  return items_.empty() ? 0 : give(items_[0], out);
}

template <class T>
int List<T>::next(T** out) {
  if (cursor_ >= count()) {
    return 0;
  }
  ++cursor_;
  return cursor_ < count() ? give(items_[cursor_], out) : 0;
}

template <class T>
int List<T>::last(T** out) const {
  return items_.empty() ? 0 : give(items_.back(), out);
}

template <class T>
void List<T>::sort(Compare compare) {
  // A stable merge sort: equal items keep their order, and a compare function that is not
  // consistent cannot make it step outside the array.
  std::stable_sort(items_.begin(), items_.end(), [compare](T* const& a, T* const& b) { return compare(&a, &b) < 0; });
}

template <class T>
bool List<T>::copyInto(List& other) const {
  try {
    other.items_.reserve(capacity_);
    other.items_ = items_;
  } catch (const std::exception&) {
    return false;
  }
  other.capacity_ = capacity_;
  return true;
}

template <class T>
std::unique_ptr<List<T>> List<T>::clone() const {
  auto copy = std::unique_ptr<List>(new (std::nothrow) List);
  if (!copy || !copyInto(*copy)) {
    return nullptr;
  }
  return copy;
}

extern template class List<void>;
