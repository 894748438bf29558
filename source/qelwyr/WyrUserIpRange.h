// One allowed range of source addresses of a user: low to high, both inclusive; a single
// address has high equal to low. A range with low above high matches nothing.
#pragma once

#include "util/QelIpAddr.h"

struct WyrUserIpRange {
  QelIpAddr low;
  QelIpAddr high;

  bool Contains(const QelIpAddr& address) const { return low <= address && address <= high; }
};
