/*
 * Keeps the stop request in one atomic bool, written and read with sequentially consistent stores
 * and loads.
 */
#include "qelwyr/WyrStopFlag.h"

#include <atomic>

namespace {

std::atomic<bool> stopFlag{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag is set from signal handlers");

}  // namespace

void SetWyrStopFlag(bool stop) { stopFlag.store(stop); }

bool IsWyrStopFlagSet() { return stopFlag.load(); }
