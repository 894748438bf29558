// Millisecond clocks: the wall clock and the 64-bit monotonic clock (CLOCK_MONOTONIC), also
// counted from the process-wide start.
#pragma once

#include <cstdint>

namespace qel::time {

class OsClock {};

// A clock that keeps its last reading; readings can be subtracted from one another.
class ClockBase : public OsClock {
 public:
  enum Mode : int { wallClock = 0, monotonic = 1, sinceProcessStart = 2 };

  // sample: take a first reading now.
  ClockBase(int mode, bool sample);
  virtual ~ClockBase() = default;

  // Reads the clock, keeps and returns the value (milliseconds). An unknown mode leaves
  // the reading as it is.
  virtual std::int64_t now();
  std::int64_t reading() const { return reading_; }
  int mode() const { return mode_; }

 protected:
  void setReading(std::int64_t reading) { reading_ = reading; }

 private:
  int mode_;
  std::int64_t reading_ = 0;
};

// Difference of two readings in milliseconds.
inline std::int64_t operator-(const ClockBase& later, const ClockBase& earlier) {
  return later.reading() - earlier.reading();
}

class MonotonicClock : public ClockBase {
 public:
  explicit MonotonicClock(bool sample = true);
};

// Monotonic milliseconds since initProcessStart (since the clock's origin without it).
class InitClock : public ClockBase {
 public:
  explicit InitClock(bool sample = true);
  std::int64_t now() override;
};

// Milliseconds since 1 January 1970.
std::int64_t wallClockMs();
// Between FILETIME counts (100 ns since 1601) and Unix milliseconds.
std::int64_t fileTimeToUnixMs(std::int64_t fileTime);
std::int64_t unixMsToFileTime(std::int64_t ms);
// The monotonic clock in milliseconds; OsError when it cannot be read.
std::int64_t tickCountMs();
std::int64_t performanceCounterMs();

// Process-wide set-up, run by the platform layer's initialisation. The monotonic clock is
// 64 bits wide here and needs no set-up; initProcessStart fixes the origin of InitClock.
void initClocks();
void initProcessStart();

void sleep(std::uint32_t milliseconds);

}  // namespace qel::time
