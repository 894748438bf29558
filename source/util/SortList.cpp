/*
 * Instantiates SortList<void> once here, to match the header's extern template declaration.
 */
#include "util/SortList.h"

template class SortList<void>;
