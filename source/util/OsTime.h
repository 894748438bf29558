// Clocks and calendar conversions of the older layer (UTC throughout).
#pragma once

#include <cstdint>
#include <ctime>

struct stat;
struct utimbuf;

// A calendar time split into its fields (the layout of the system's SYSTEMTIME).
struct OsSystemTime {
  std::uint16_t year;
  std::uint16_t month;      // 1-12
  std::uint16_t dayOfWeek;  // 0 is Sunday
  std::uint16_t day;        // 1-31
  std::uint16_t hour;
  std::uint16_t minute;
  std::uint16_t second;
  std::uint16_t milliseconds;
};

// 100-ns intervals since 1 January 1601 (the layout of the system's FILETIME).
struct OsFileTime {
  std::uint32_t low;
  std::uint32_t high;
};

// Seconds since 1970 of a file time; -1 when they do not fit a signed 32-bit number, 0 for
// null.
int FileTimeToUnixTime(const OsFileTime* ft);
// Splits seconds since 1970 into calendar fields; null out: nothing.
void UnixTimeToSystemTime(unsigned seconds, OsSystemTime* out);
// Seconds since 1970 of the calendar fields (dayOfWeek and milliseconds ignored), taken
// modulo 2^32 as a signed number, so that times up to 2106 come back through
// UnixTimeToSystemTime. Null st, or a month outside 1-12: 0.
int SystemTimeToUnixTime(const OsSystemTime* st);
// 1 for a Gregorian leap year, else 0.
int IsLeapYear(int year);

// Seconds since 1970 (the wall clock); the second form also stores them in *now when given.
int OsTime();
int OsTime(int* now);
// Starts the process-wide elapsed clock unless it runs already.
void OsStartElapsedClock();
// Whole seconds since the elapsed clock started (starting it when it has not).
int OsElapsedSeconds();
void OsSleep(unsigned ms);

// The C library's difftime, stat and utime, unchanged.
double OsDiffTime(std::time_t end, std::time_t start);
int OsStat(const char* path, struct stat* st);
int OsUtime(const char* path, const struct utimbuf* times);
