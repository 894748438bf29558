/*
 * Instantiates List<void> once here, for the extern template declaration in the header.
 */
#include "util/List.h"

template class List<void>;
