// Appends time-stamped lines to a log file in a directory.
//
// The mode decides the file name: mode 0 writes one file "<name>.log", moved aside to
// "<name>.log.old" when it grows past the size limit (checked every 20 lines); modes 1 to 4
// write a file per day, week, month or year whose name carries the date and switch to the
// next file with the first line of a new period. Each writer serialises its own lines, so
// several threads may write through one writer. A file that cannot be opened is tried
// again on a later write, at most once a minute.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "pal/UniqueCHandle.h"

class LogWriter {
 public:
  // Seconds since the epoch; tests give their own.
  using Clock = std::function<std::time_t()>;

  static constexpr int defaultSizeLimit = 200000;
  // Messages are cut to this many characters.
  static constexpr std::size_t maxMessage = 1023;
  // Lines between two checks of the size limit.
  static constexpr int sizeCheckInterval = 20;
  static constexpr std::time_t reopenInterval = 60;
  // Option bit: lines without time stamp.
  static constexpr int noTimeStamp = 1;

  LogWriter(unsigned mode, const std::string& directory, const std::string& name, Clock clock = nullptr);
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;
  ~LogWriter();

  // Writes the line when level is not above the threshold; 0 when no file could be opened.
  int write(unsigned level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  // Takes the current time and builds the file name of the mode ("" for an unknown mode);
  // oldPath, when given, receives its ".old" name.
  std::string makeFileName(std::string* oldPath = nullptr);

  void setThreshold(unsigned threshold) { threshold_ = threshold; }
  // 0 turns the rotation off.
  void setSizeLimit(int limit) { sizeLimit_ = limit; }
  void setOptions(int options) { options_ = options; }

  // Whether a file is open for the next line.
  bool isOpen();
  const std::string& currentFile() const { return currentFile_; }
  unsigned mode() const { return mode_; }

 private:
  // Opens the file of the current period; false (and a retry not before a minute) on failure.
  bool open(const std::string& path);
  void rotate();
  const char* timeStampFormat() const;

  std::string name_;
  std::string directory_;
  std::string currentFile_;
  unsigned threshold_ = 0;
  qel::UniqueStream file_;
  std::int64_t size_ = 0;
  std::uint8_t lineCount_ = sizeCheckInterval;
  int sizeLimit_ = defaultSizeLimit;
  unsigned mode_;
  int options_ = 0;
  std::mutex mutex_;
  std::time_t now_ = 0;
  std::tm localNow_{};
  Clock clock_;
  std::time_t lastOpenAttempt_ = 0;
};
