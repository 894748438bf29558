// The lock that the protected lists add to a list.
//
// Only the locked operations take it themselves; every other operation of a shared list
// expects its caller to hold it. The lock is recursive, so a locked operation may run while
// the caller holds the lock already (the server holds it around its whole datagram
// handling).
#pragma once

#include <mutex>

class ListProtection {
 public:
  ListProtection() = default;
  ListProtection(const ListProtection&) = delete;
  ListProtection& operator=(const ListProtection&) = delete;
  virtual ~ListProtection() = default;

  // Waits without limit; result 1.
  virtual int lock();
  // Result 1.
  virtual int unlock();

 private:
  std::recursive_mutex mutex_;
};

// The locked operations over a list class Base (List<T> or SortList<T>).
template <class Base>
class LockedList : public Base, public ListProtection {
 public:
  using Base::Base;
  using Item = typename Base::Item;

  // Base::add under the lock.
  virtual int addLocked(Item* item) {
    std::lock_guard guard(*this);
    return this->add(item);
  }
  // Removes the identical pointer under the lock: 1 when it was there, else 0.
  virtual int removeLocked(const Item* item) {
    std::lock_guard guard(*this);
    unsigned index = 0;
    if (!this->indexOf(item, &index)) {
      return 0;
    }
    this->removeAt(index);
    return 1;
  }
  // Base::pop under the lock.
  virtual int popLocked(Item** out) {
    std::lock_guard guard(*this);
    return this->pop(out);
  }
};
