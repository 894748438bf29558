// The PIN-cache library that stands beside a DATEV card library without PIN-cache query
// (FakeDatevControl.h).
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "support/fakes/FakeDatevControl.h"

#define QEL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// This library's own process-wide state, guarded by mutex and kept apart from the card library's
// state.
std::mutex mutex;
int pinCached = 0;
std::vector<std::string> calls;

}  // namespace

// Logs only its name and always answers 0; cached receives pinCached narrowed to a byte.
QEL_EXPORT int DVCCSAqel_IsPinInCache(std::uint8_t* cached) {
  std::lock_guard lock(mutex);
  calls.emplace_back(__func__);
  *cached = static_cast<std::uint8_t>(pinCached);
  return 0;
}

QEL_EXPORT void fakeDatevQelReset() {
  std::lock_guard lock(mutex);
  pinCached = 0;
  calls.clear();
}

QEL_EXPORT void fakeDatevQelSetPinCached(int cached) {
  std::lock_guard lock(mutex);
  pinCached = cached;
}

QEL_EXPORT void fakeDatevQelCalls(std::vector<std::string>* out) {
  std::lock_guard lock(mutex);
  *out = calls;
}
