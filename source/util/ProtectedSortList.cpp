/*
 * Explicitly instantiates the void sorted lists the header declares extern.
 */
#include "util/ProtectedSortList.h"

template class LockedList<SortList<void>>;
template class ProtectedSortList<void>;
