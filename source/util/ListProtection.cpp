/*
 * Takes and releases the recursive mutex; both calls always report 1.
 */
#include "util/ListProtection.h"

int ListProtection::lock() {
  mutex_.lock();
  return 1;
}

int ListProtection::unlock() {
  mutex_.unlock();
  return 1;
}
