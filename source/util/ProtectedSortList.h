// A sorted pointer list with a lock, shared between threads.
#pragma once

#include "util/ListProtection.h"
#include "util/SortList.h"

template <class T = void>
class ProtectedSortList : public LockedList<SortList<T>> {
 public:
  using LockedList<SortList<T>>::LockedList;
};

extern template class LockedList<SortList<void>>;
extern template class ProtectedSortList<void>;
