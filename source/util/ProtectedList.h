// A pointer list in insertion order with a lock, shared between threads (the server's
// session list).
#pragma once

#include "util/List.h"
#include "util/ListProtection.h"

template <class T = void>
class ProtectedList : public LockedList<List<T>> {};

extern template class LockedList<List<void>>;
extern template class ProtectedList<void>;
