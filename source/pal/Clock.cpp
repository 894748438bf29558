/*
 * Reads CLOCK_REALTIME and CLOCK_MONOTONIC as whole milliseconds, keeps the last reading in a
 * clock object, and converts between FILETIME counts and Unix milliseconds. InitClock subtracts a
 * process-wide origin that initProcessStart stores.
 */
#include "pal/Clock.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

#include "pal/OsError.h"

namespace qel::time {
namespace {

constexpr std::int64_t unixEpochInFileTimeMs = 11644473600000;

std::atomic<std::int64_t> processStartReading{0};

std::int64_t readMs(clockid_t clock) {
  timespec now {};
  if (::clock_gettime(clock, &now) != 0) {
    raiseErrno();
  }
  // Nanoseconds are truncated: 5 s and 999999999 ns read as 5999 ms.
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

ClockBase::ClockBase(int mode, bool sample) : mode_(mode) {
  if (sample) {
    ClockBase::now();
  }
}

std::int64_t ClockBase::now() {
  switch (mode_) {
    case wallClock: reading_ = wallClockMs(); break;
    case monotonic:
    case sinceProcessStart: reading_ = tickCountMs(); break;
    default: break;
  }
  return reading_;
}

MonotonicClock::MonotonicClock(bool sample) : ClockBase(monotonic, sample) {}

// The base is built without sampling because a virtual call from the base constructor would reach
// ClockBase::now and skip the origin subtraction.
InitClock::InitClock(bool sample) : ClockBase(sinceProcessStart, false) {
  if (sample) {
    InitClock::now();
  }
}

std::int64_t InitClock::now() {
  setReading(ClockBase::now() - processStartReading.load(std::memory_order_relaxed));
  return reading();
}

std::int64_t wallClockMs() { return readMs(CLOCK_REALTIME); }

// One millisecond is 10000 ticks; 116444736000000000 ticks give 11644473600000 ms, minus the
// offset, 0.
std::int64_t fileTimeToUnixMs(std::int64_t fileTime) { return fileTime / 10000 - unixEpochInFileTimeMs; }

std::int64_t unixMsToFileTime(std::int64_t ms) { return (ms + unixEpochInFileTimeMs) * 10000; }

std::int64_t tickCountMs() { return readMs(CLOCK_MONOTONIC); }

std::int64_t performanceCounterMs() { return readMs(CLOCK_MONOTONIC); }

void initClocks() {}

void initProcessStart() {
  processStartReading.store(0, std::memory_order_relaxed);
  processStartReading.store(ClockBase(ClockBase::sinceProcessStart, true).reading(), std::memory_order_relaxed);
}

void sleep(std::uint32_t milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

}  // namespace qel::time
