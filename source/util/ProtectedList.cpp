/*
 * Explicitly instantiates the void lists the header declares extern.
 */
#include "util/ProtectedList.h"

template class LockedList<List<void>>;
template class ProtectedList<void>;
