/*
 * Checks conversions between Unix seconds, split calendar fields and 64-bit file-time tick counts,
 * along with the leap-year rule and the wall and elapsed clocks. Each calendar row is run in both
 * directions, so one row checks both UnixTimeToSystemTime and SystemTimeToUnixTime. fileTimeOf
 * builds file times from signed tick counts, and the results are compared as whole seconds. The
 * clock test places OsTime between two reads of the precise system clock and relies on
 * OsStartElapsedClock keeping its first start.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "util/OsTime.h"

namespace {

// Splits a tick count into the low and high 32-bit halves the file-time struct holds; the cast to
// unsigned keeps the two's-complement bits, so a negative count still lands before the 1970
// offset.
OsFileTime fileTimeOf(std::int64_t ticks) {
  const auto value = static_cast<std::uint64_t>(ticks);
  return {static_cast<std::uint32_t>(value), static_cast<std::uint32_t>(value >> 32)};
}

constexpr std::int64_t ticksPerSecond = 10000000;
// Ticks from tick 0, the year 1601, to the Unix epoch at ticksPerSecond ticks per second, so
// adding n * ticksPerSecond gives Unix second n.
constexpr std::int64_t unixEpochTicks = 116444736000000000;

TEST(OsTime, CalendarTable) {
  struct Case {
    unsigned seconds;
    OsSystemTime time;
  };
  // Fields run year, month, day of week, day, hour, minute, second, milliseconds. For example,
  // 68169600 / 86400 = 789 days; 365 + 365 + 31 puts 1 February 1972 at day 761, so day 789 is 29
  // February, and 789 % 7 = 5 moves the weekday from 4 on day 0 to (4 + 5) % 7 = 2.
  const Case cases[] = {
      {0, {1970, 1, 4, 1, 0, 0, 0, 0}},
      {68169599, {1972, 2, 1, 28, 23, 59, 59, 0}},
      {68169600, {1972, 2, 2, 29, 0, 0, 0, 0}},  // first leap day
      {68256000, {1972, 3, 3, 1, 0, 0, 0, 0}},
      {951782400, {2000, 2, 2, 29, 0, 0, 0, 0}},  // divisible by 400: leap
      {951868800, {2000, 3, 3, 1, 0, 0, 0, 0}},
      {1709164800, {2024, 2, 4, 29, 0, 0, 0, 0}},
      {2147483647, {2038, 1, 2, 19, 3, 14, 7, 0}},
      {2147483648u, {2038, 1, 2, 19, 3, 14, 8, 0}},  // past the signed limit
      {4107542400u, {2100, 3, 1, 1, 0, 0, 0, 0}},     // 2100 has no 29 February
      {4294967295u, {2106, 2, 0, 7, 6, 28, 15, 0}},
  };
  for (const auto& c : cases) {
    OsSystemTime split{};
    UnixTimeToSystemTime(c.seconds, &split);
    EXPECT_EQ(split.year, c.time.year) << c.seconds;
    EXPECT_EQ(split.month, c.time.month) << c.seconds;
    EXPECT_EQ(split.day, c.time.day) << c.seconds;
    EXPECT_EQ(split.dayOfWeek, c.time.dayOfWeek) << c.seconds;
    EXPECT_EQ(split.hour, c.time.hour) << c.seconds;
    EXPECT_EQ(split.minute, c.time.minute) << c.seconds;
    EXPECT_EQ(split.second, c.time.second) << c.seconds;
    EXPECT_EQ(split.milliseconds, 0) << c.seconds;
    // Back again: the signed result read as unsigned names the same second.
    EXPECT_EQ(static_cast<unsigned>(SystemTimeToUnixTime(&c.time)), c.seconds) << c.seconds;
  }
}

TEST(OsTime, ConversionIgnoresWeekdayAndRefusesBadInput) {
  OsSystemTime time{2000, 3, 6, 1, 0, 0, 0, 999};  // wrong weekday and milliseconds ignored
  // 951868800 is the instant of the 1 March 2000 row, so only year, month, day and the time of day
  // decide the result.
  EXPECT_EQ(SystemTimeToUnixTime(&time), 951868800);
  time.month = 13;
  // Months outside 1..12 give 0, which is also the result for the epoch itself.
  EXPECT_EQ(SystemTimeToUnixTime(&time), 0);
  time.month = 0;
  EXPECT_EQ(SystemTimeToUnixTime(&time), 0);
  EXPECT_EQ(SystemTimeToUnixTime(nullptr), 0);
  UnixTimeToSystemTime(0, nullptr);  // nothing to write
}

TEST(OsTime, LeapYears) {
  EXPECT_EQ(IsLeapYear(1900), 0);
  EXPECT_EQ(IsLeapYear(2000), 1);
  EXPECT_EQ(IsLeapYear(2023), 0);
  EXPECT_EQ(IsLeapYear(2024), 1);
  EXPECT_EQ(IsLeapYear(2100), 0);
}

TEST(OsTime, FileTimesToUnixSeconds) {
  struct Case {
    std::int64_t ticks;
    int seconds;
  };
  const Case cases[] = {
      {unixEpochTicks, 0},
      {unixEpochTicks + 9999999, 0},  // parts of a second are dropped
      {unixEpochTicks + 951782400 * ticksPerSecond, 951782400},
      {unixEpochTicks + 2147483647 * ticksPerSecond, 2147483647},
      {unixEpochTicks + 2147483648 * ticksPerSecond, -1},  // after 2038-01-19 03:14:07
      {unixEpochTicks - 2 * ticksPerSecond, -2},
      {0, -1},                                             // 1601 is too early
  };
  for (const auto& c : cases) {
    const OsFileTime ft = fileTimeOf(c.ticks);
    EXPECT_EQ(FileTimeToUnixTime(&ft), c.seconds) << c.ticks;
  }
  EXPECT_EQ(FileTimeToUnixTime(nullptr), 0);
}

TEST(OsTime, ClocksReadTheWallClock) {
  // The precise wall clock: time() reads a coarse one that may still show the last second.
  const auto wallSeconds = [] {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  };
  const int before = wallSeconds();
  int stored = 0;
  const int now = OsTime(&stored);
  EXPECT_EQ(stored, now);
  EXPECT_GE(now, before);
  EXPECT_LE(now, wallSeconds());

  // OsElapsedSeconds counts from the first start, so right after it the value is small; the bound
  // of 5 leaves room for a slow host.
  OsStartElapsedClock();
  const int elapsed = OsElapsedSeconds();
  EXPECT_GE(elapsed, 0);
  EXPECT_LE(elapsed, 5);
  OsStartElapsedClock();  // a second start keeps the first
  EXPECT_GE(OsElapsedSeconds(), elapsed);
}

}  // namespace
