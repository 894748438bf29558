/*
 * Tests LogWriter's file name and time stamp for each mode, the switch to a new file at a month's
 * end, the move of the trace file to .old at a size limit, level filtering and line cutting, whole
 * lines under concurrent writes, and the delay before a failed open is retried, plus HexCodec's
 * encoding and decoding. TestClock gives LogWriter a clock function that reads a shared atomic, so
 * the test moves time while the writer holds its own copy of the function. localTime builds times
 * in the local zone as mktime interprets it, so the expected names and stamps hold in any time
 * zone.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/TempDir.h"
#include "util/HexCodec.h"
#include "util/LogWriter.h"

namespace {

using qel::test::TempDir;

// The local time given as calendar fields.
std::time_t localTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm fields{};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  // -1 lets mktime decide whether daylight saving time applies.
  fields.tm_isdst = -1;
  return std::mktime(&fields);
}

std::vector<std::string> linesOf(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A clock the test sets.
struct TestClock {
  // Shared, so the function returned by clock() and the TestClock it came from read one value
  // after copies.
  std::shared_ptr<std::atomic<std::time_t>> now = std::make_shared<std::atomic<std::time_t>>(0);
  LogWriter::Clock clock() const {
    return [now = now] { return now->load(); };
  }
  void set(std::time_t t) const { *now = t; }
};

TEST(LogWriter, FileNamesAndTimeStampsOfTheModes) {
  const TempDir dir;
  TestClock clock;
  clock.set(localTime(2026, 1, 5, 7, 8, 9));  // a Monday: week 01 of 2026
  struct Case {
    unsigned mode;
    const char* file;
    const char* line;
  };
  // Modes 1, 3 and 4 put in the file name what their lines leave out: the whole date, year and
  // month, and the year; mode 0 uses a single file and stamps the whole date on each line.
  const Case cases[] = {
      {0, "m0.log", "26-01-05 07:08:09 text 42"},
      {1, "m1260105.log", "07:08:09 text 42"},
      {2, "m22601.log", "01-05 07:08:09 text 42"},
      {3, "m32601.log", "05 07:08:09 text 42"},
      {4, "m426.log", "01-05 07:08:09 text 42"},
  };
  for (const auto& c : cases) {
    const std::string name = std::string("m").append(std::to_string(c.mode));
    LogWriter log(c.mode, dir.path(), name, clock.clock());
    EXPECT_EQ(log.currentFile(), dir.file(c.file));
    // write returns 1 when the line is written.
    EXPECT_EQ(log.write(0, "text %d", 42), 1);
    EXPECT_EQ(linesOf(dir.file(c.file)), std::vector<std::string>{c.line}) << c.mode;
  }
  // An unknown mode writes nothing and makes no file name.
  LogWriter unknown(5, dir.path(), "m5", clock.clock());
  EXPECT_EQ(unknown.write(0, "x"), 0);
  EXPECT_EQ(unknown.makeFileName(), "");
  std::string oldPath;
  // makeFileName also gives the name of the older file, the current one plus ".old".
  EXPECT_EQ(LogWriter(0, dir.path(), "trace", clock.clock()).makeFileName(&oldPath), dir.file("trace.log"));
  EXPECT_EQ(oldPath, dir.file("trace.log.old"));
}

TEST(LogWriter, MonthlyFileSwitchesAtTheMonthEnd) {
  const TempDir dir;
  TestClock clock;
  clock.set(localTime(2026, 3, 31, 23, 59, 59));
  LogWriter log(3, dir.path(), "wyr", clock.clock());
  // A threshold of 9 lets the level-1 lines through.
  log.setThreshold(9);
  log.write(1, "%s", "last of March");
  // One second later it is April 1st, 00:00:00, so the next write goes to a new file.
  clock.set(clock.now->load() + 1);
  log.write(1, "%s", "first of April");
  EXPECT_EQ(log.currentFile(), dir.file("wyr2604.log"));
  EXPECT_EQ(linesOf(dir.file("wyr2603.log")), std::vector<std::string>{"31 23:59:59 last of March"});
  EXPECT_EQ(linesOf(dir.file("wyr2604.log")), std::vector<std::string>{"01 00:00:00 first of April"});
}

TEST(LogWriter, TraceFileMovesToOldAtTheSizeLimit) {
  const TempDir dir;
  // A trace file that grew 100 bytes past the limit, and an older .old file.
  {
    std::ofstream(dir.file("trace.log")) << "";
    // truncate extends the empty file to 2000100 bytes, 100 past the limit set below.
    ASSERT_EQ(::truncate(dir.file("trace.log").c_str(), 2000100), 0);
    std::ofstream(dir.file("trace.log.old")) << "older\n";
  }
  LogWriter log(0, dir.path(), "trace");
  log.setSizeLimit(2000000);
  log.setOptions(LogWriter::noTimeStamp);
  EXPECT_EQ(log.write(0, "after the move"), 1);  // the first line checks the size
  // The oversized trace file replaces the older .old file entirely, so .old has exactly its size.
  EXPECT_EQ(std::filesystem::file_size(dir.file("trace.log.old")), 2000100u);
  EXPECT_EQ(linesOf(dir.file("trace.log")), std::vector<std::string>{"after the move"});

  // The size is checked every 20 lines: lines past the limit stay until the next check.
  log.setSizeLimit(100);
  for (int i = 1; i < 20; ++i) log.write(0, "line %02d of the second file", i);
  EXPECT_EQ(linesOf(dir.file("trace.log")).size(), 20u);
  log.write(0, "first line of the third file");
  // The 19 writes after the first line fill the file to 20 lines; the next write checks the size,
  // so all 20 move to .old.
  EXPECT_EQ(linesOf(dir.file("trace.log.old")).size(), 20u);
  EXPECT_EQ(linesOf(dir.file("trace.log")), std::vector<std::string>{"first line of the third file"});
}

TEST(LogWriter, MessagesAreCutAndLevelsFiltered) {
  const TempDir dir;
  LogWriter log(0, dir.path(), "cut");
  log.setOptions(LogWriter::noTimeStamp);
  // A line above the threshold writes nothing, but write still returns 1.
  EXPECT_EQ(log.write(1, "dropped at threshold 0"), 1);
  log.write(0, "%s", std::string(2000, 'x').c_str());
  log.setThreshold(3);
  // Levels up to the threshold pass: 3 is written and 4 is dropped.
  log.write(3, "level 3");
  log.write(4, "level 4");
  const auto lines = linesOf(dir.file("cut.log"));
  ASSERT_EQ(lines.size(), 2u);
  // A 2000-character message is cut to 1023 characters.
  EXPECT_EQ(lines[0], std::string(1023, 'x'));
  EXPECT_EQ(lines[1], "level 3");
}

// Four threads write 500 lines each; with rotation off every line arrives whole, and
// with frequent rotations the lines of both files are still whole.
TEST(LogWriter, FourThreadsWriteWholeLines) {
  constexpr int perThread = 500;
  auto writeConcurrently = [](LogWriter& log) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&log, t] {
        const std::string letters(100, static_cast<char>('a' + t));
        for (int i = 0; i < perThread; ++i) log.write(0, "thread %d line %04d %s", t, i, letters.c_str());
      });
    }
    for (auto& thread : threads) thread.join();
  };
  // "yy-mm-dd hh:mm:ss thread T line NNNN " and 100 letters of the thread; the key of a line.
  auto checkWhole = [](const std::string& line) {
    // 18 characters of stamp and 19 of "thread T line NNNN " come before the letters, so position
    // 25 holds the thread's digit.
    EXPECT_EQ(line.size(), 18u + 19 + 100) << line;
    if (line.size() != 18u + 19 + 100) return std::string();
    EXPECT_EQ(line.substr(37), std::string(100, static_cast<char>('a' + line[25] - '0'))) << line;
    // The key "thread T line NNNN" is unique per line, so 2000 distinct keys show that no line was
    // lost or doubled.
    return line.substr(18, 18);
  };

  const TempDir dir;
  LogWriter log(0, dir.path(), "threads");
  // A size limit of 0 turns the move to .old off, so all 2000 lines stay in one file.
  log.setSizeLimit(0);
  writeConcurrently(log);
  const auto lines = linesOf(dir.file("threads.log"));
  EXPECT_EQ(lines.size(), 4u * perThread);
  std::set<std::string> seen;
  for (const auto& line : lines) seen.insert(checkWhole(line));
  EXPECT_EQ(seen.size(), 4u * perThread);

  LogWriter rotating(0, dir.path(), "rotating");
  // At 3000 bytes a file holds about 21 lines of 138 bytes, so the file moves many times; only the
  // last two files remain, and their lines must be whole.
  rotating.setSizeLimit(3000);
  writeConcurrently(rotating);
  for (const char* name : {"rotating.log", "rotating.log.old"}) {
    const auto written = linesOf(dir.file(name));
    EXPECT_FALSE(written.empty()) << name;
    for (const auto& line : written) checkWhole(line);
  }
}

TEST(LogWriter, FailedOpenIsRetriedAtMostOnceAMinute) {
  const TempDir dir;
  TestClock clock;
  clock.set(1000000);
  const std::string missing = dir.file("later");
  // The directory does not exist yet, so the first open fails.
  LogWriter log(0, missing, "x", clock.clock());
  log.setOptions(LogWriter::noTimeStamp);
  EXPECT_EQ(log.write(0, "lost"), 0);
  ASSERT_EQ(::mkdir(missing.c_str(), 0700), 0);
  clock.set(1000059);
  // 59 seconds after the failed open there is no new attempt, even though the directory now
  // exists.
  EXPECT_EQ(log.write(0, "still lost"), 0);
  clock.set(1000060);
  // At 60 seconds the open is tried again and succeeds.
  EXPECT_EQ(log.write(0, "written"), 1);
  EXPECT_EQ(linesOf(missing + "/x.log"), std::vector<std::string>{"written"});
}

TEST(HexCodec, EncodeAndDecode) {
  struct Case {
    const char* text;
    std::vector<std::uint8_t> bytes;  // empty with ok false: refused
    bool ok;
  };
  // An odd count of digits gets a leading zero ("abc" gives 0a bc); both cases of letters are
  // accepted; a prefix, spaces, signs and non-hex digits are refused, and so is output longer than
  // the room given in length.
  const Case cases[] = {
      {"abc", {0x0a, 0xbc}, true},
      {"0ABC", {0x0a, 0xbc}, true},
      {"", {}, true},
      {"f", {0x0f}, true},
      {"0x12", {}, false},
      {"1 2", {}, false},
      {"+1", {}, false},
      {"12g4", {}, false},
      {"010203040", {}, false},  // five bytes do not fit the room of four
  };
  for (const auto& c : cases) {
    std::uint8_t out[4] = {};
    unsigned length = sizeof out;
    // length goes in as the room in out and comes back as the number of bytes written.
    EXPECT_EQ(HexDecode(c.text, out, &length), c.ok ? 1 : 0) << c.text;
    if (c.ok) {
      EXPECT_EQ(std::vector<std::uint8_t>(out, out + length), c.bytes) << c.text;
    }
  }

  const std::uint8_t bytes[] = {0x0a, 0xbc};
  char text[5];
  // The last argument selects upper case (1) or lower case (0); the 4 digits need a fifth byte for
  // the terminating zero, so a buffer of 4 is refused.
  EXPECT_EQ(HexEncode(bytes, 2, text, sizeof text, 1), 1);
  EXPECT_STREQ(text, "0ABC");
  EXPECT_EQ(HexEncode(bytes, 2, text, sizeof text, 0), 1);
  EXPECT_STREQ(text, "0abc");
  EXPECT_EQ(HexEncode(bytes, 2, text, 4, 0), 0);
  // A null input is refused with 0.
  EXPECT_EQ(HexEncode(nullptr, 2, text, sizeof text, 0), 0);
}

}  // namespace
