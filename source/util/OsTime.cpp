/*
 * Converts between seconds since 1970, file times and calendar fields, using Gregorian rules in
 * UTC, and keeps a process-wide elapsed clock. Day counts from 1970 come from the leap days before
 * each year, and the month tables give the day of the year on which each month starts.
 */
#include "util/OsTime.h"

#include <sys/stat.h>
#include <utime.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>

#include "pal/Clock.h"

namespace {

constexpr std::int64_t secondsPerDay = 86400;
// Seconds from 1601-01-01 (the file-time epoch) to 1970-01-01.
constexpr std::int64_t fileTimeEpochOffset = 11644473600;
constexpr std::int64_t fileTimeTicksPerSecond = 10000000;

constexpr std::array<int, 12> daysBeforeMonth{0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
constexpr std::array<int, 12> daysBeforeMonthLeap{0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335};

constexpr std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  // Rounds toward minus infinity: floorDiv(-1, 4) is -1, where plain division gives 0.
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

// Leap days in the years before year, counted from year 1.
constexpr std::int64_t leapDaysBefore(std::int64_t year) {
  const std::int64_t y = year - 1;
  return floorDiv(y, 4) - floorDiv(y, 100) + floorDiv(y, 400);
}

constexpr std::int64_t daysFrom1970ToYear(std::int64_t year) {
  // For 2000: 365 x 30 + 484 - 477 = 10957 days.
  return 365 * (year - 1970) + leapDaysBefore(year) - leapDaysBefore(1970);
}

}  // namespace

int IsLeapYear(int year) { return (year % 400 == 0 || (year % 4 == 0 && year % 100 != 0)) ? 1 : 0; }

int FileTimeToUnixTime(const OsFileTime* ft) {
  if (ft == nullptr) {
    return 0;
  }
  const auto ticks = static_cast<std::int64_t>((static_cast<std::uint64_t>(ft->high) << 32) | ft->low);
  // Ticks below a whole second are dropped before the epoch shift.
  const std::int64_t seconds = ticks / fileTimeTicksPerSecond - fileTimeEpochOffset;
  if (seconds < std::numeric_limits<std::int32_t>::min() || seconds > std::numeric_limits<std::int32_t>::max()) {
    return -1;
  }
  return static_cast<int>(seconds);
}

void UnixTimeToSystemTime(unsigned seconds, OsSystemTime* out) {
  if (out == nullptr) {
    return;
  }
  out->milliseconds = 0;
  out->second = static_cast<std::uint16_t>(seconds % 60);
  out->minute = static_cast<std::uint16_t>(seconds / 60 % 60);
  out->hour = static_cast<std::uint16_t>(seconds / 3600 % 24);
  unsigned days = seconds / secondsPerDay;
  out->dayOfWeek = static_cast<std::uint16_t>((days + 4) % 7);  // 1970-01-01 was a Thursday

  int year = 1970;
  // Whole years are taken off starting at 1970, and what remains in days is the 0-based day of the
  // year.
  for (unsigned length = 365 + IsLeapYear(year); days >= length; length = 365 + IsLeapYear(year)) {
    days -= length;
    ++year;
  }
  out->year = static_cast<std::uint16_t>(year);

  const auto& table = IsLeapYear(year) ? daysBeforeMonthLeap : daysBeforeMonth;
  int month = 11;
  // Finds the last month that starts on or before days: day 59 of 1970 stops at March (table value
  // 59) and gives day 1.
  while (static_cast<unsigned>(table[month]) > days) {
    --month;
  }
  out->month = static_cast<std::uint16_t>(month + 1);
  out->day = static_cast<std::uint16_t>(days - table[month] + 1);
}

int SystemTimeToUnixTime(const OsSystemTime* st) {
  if (st == nullptr || st->month < 1 || st->month > 12) {
    return 0;
  }
  // daysBeforeMonth is the common-year table, so the leap day is added below for March onward.
  std::int64_t days = daysFrom1970ToYear(st->year) + daysBeforeMonth[st->month - 1];
  if (st->month >= 3 && IsLeapYear(st->year)) {
    ++days;
  }
  const std::int64_t seconds = (((days + st->day - 1) * 24 + st->hour) * 60 + st->minute) * 60 + st->second;
  // Modulo 2^32, so that the unsigned reading of the result still names the time.
  return static_cast<int>(static_cast<std::uint32_t>(seconds));
}

int OsTime() { return static_cast<int>(qel::time::wallClockMs() / 1000); }

int OsTime(int* now) {
  const int seconds = OsTime();
  if (now != nullptr) {
    *now = seconds;
  }
  return seconds;
}

namespace {

std::atomic<int> elapsedStart{0};

int startElapsedClock() {
  int start = elapsedStart.load();
  // A value of 0 in elapsedStart marks the clock as not started, and the first call stores the
  // current time.
  if (start == 0) {
    const int now = OsTime();
    // The first caller's start stands when two threads start the clock at once.
    start = elapsedStart.compare_exchange_strong(start, now) ? now : start;
  }
  return start;
}

}  // namespace

void OsStartElapsedClock() { startElapsedClock(); }

int OsElapsedSeconds() {
  const int start = startElapsedClock();
  return static_cast<int>(std::difftime(OsTime(), start));
}

void OsSleep(unsigned ms) { qel::time::sleep(ms); }

double OsDiffTime(std::time_t end, std::time_t start) { return std::difftime(end, start); }

int OsStat(const char* path, struct stat* st) { return ::stat(path, st); }

int OsUtime(const char* path, const struct utimbuf* times) { return ::utime(path, times); }
