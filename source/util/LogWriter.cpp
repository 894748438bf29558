/*
 * Formats and appends log lines under the writer's mutex. Every write rebuilds the file name from
 * the clock through makeFileName, which also fixes the local time that the stamp uses, and opens a
 * new file when the name has changed. In mode 0 it checks the byte count every twentieth line and
 * rotates the file aside. While no file is open, writes fail until the retry interval has passed
 * since the last failed open.
 */
#include "util/LogWriter.h"

#include <sys/stat.h>

#include <cstdarg>

namespace {

struct ModeFormat {
  const char* fileDate;   // null: one file without date
  const char* timeStamp;
};

constexpr ModeFormat modeFormats[] = {
    {nullptr, "%y-%m-%d %H:%M:%S"},  // 0: one file, rotated by size
    {"%y%m%d", "%H:%M:%S"},          // 1: a file per day
    {"%y%W", "%m-%d %H:%M:%S"},      // 2: a file per week (weeks start on Monday)
    {"%y%m", "%d %H:%M:%S"},         // 3: a file per month
    {"%y", "%m-%d %H:%M:%S"},        // 4: a file per year
};
constexpr unsigned modeCount = sizeof modeFormats / sizeof modeFormats[0];

std::string formatTime(const char* format, const std::tm& time) {
  char text[64];
  // strftime gives 0 when the text would not fit in 64 bytes, which yields an empty string.
  const std::size_t n = std::strftime(text, sizeof text, format, &time);
  return std::string(text, n);
}

std::time_t systemTime() { return std::time(nullptr); }

}  // namespace

LogWriter::LogWriter(unsigned mode, const std::string& directory, const std::string& name, Clock clock)
    : name_(name), directory_(directory), mode_(mode), clock_(clock ? std::move(clock) : Clock(systemTime)) {
  open(makeFileName());
}

LogWriter::~LogWriter() = default;

bool LogWriter::isOpen() {
  const std::lock_guard lock(mutex_);
  return file_ != nullptr;
}

std::string LogWriter::makeFileName(std::string* oldPath) {
  now_ = clock_();
  // When the local time cannot be computed, the writer falls back to mode 0 for good, since that
  // name carries no date.
  if (localtime_r(&now_, &localNow_) == nullptr) mode_ = 0;
  std::string path;
  if (mode_ < modeCount) {
    const char* date = modeFormats[mode_].fileDate;
    path = directory_ + "/" + name_ + (date != nullptr ? formatTime(date, localNow_) : "") + ".log";
  }
  if (oldPath != nullptr) *oldPath = path.empty() ? "" : path + ".old";
  return path;
}

const char* LogWriter::timeStampFormat() const { return modeFormats[mode_].timeStamp; }

bool LogWriter::open(const std::string& path) {
  file_.reset();
  currentFile_ = path;
  size_ = 0;
  // Append mode; the 'e' flag asks glibc for close-on-exec. An empty path, as an unknown mode
  // gives, leaves the file closed.
  if (!path.empty()) file_.reset(std::fopen(path.c_str(), "ae"));
  if (!file_) {
    lastOpenAttempt_ = now_;
    return false;
  }
  struct stat info {};
  // The size starts from the existing file, so lines written to it before count toward the limit.
  if (::fstat(fileno(file_.get()), &info) == 0) size_ = info.st_size;
  return true;
}

void LogWriter::rotate() {
  std::string oldPath;
  const std::string path = makeFileName(&oldPath);
  file_.reset();
  // rename replaces an older ".old" file. Failures are ignored: the line still goes to a
  // file of that name.
  std::rename(path.c_str(), oldPath.c_str());
  open(path);
}

int LogWriter::write(unsigned level, const char* fmt, ...) {
  if (level > threshold_) return 1;
  const std::lock_guard lock(mutex_);
  if (!file_) {
    // Example: an open failed at second 1000; writes up to second 1059 return 0 at once, and the
    // one at second 1060 tries again.
    if (clock_() - lastOpenAttempt_ < reopenInterval) return 0;
    if (!open(makeFileName())) return 0;
  }
  // lineCount_ starts at 20, so the very first write already checks the size.
  if (mode_ == 0 && sizeLimit_ != 0 && lineCount_ >= sizeCheckInterval) {
    lineCount_ = 0;
    if (size_ > sizeLimit_) rotate();
    if (!file_) return 0;
  }
  const std::string path = makeFileName();
  if (path != currentFile_ && !open(path)) return 0;

  char message[maxMessage + 1];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(message, sizeof message, fmt, args);
  va_end(args);

  int written;
  if ((options_ & noTimeStamp) != 0) {
    written = std::fprintf(file_.get(), "%s\n", message);
  } else {
    written = std::fprintf(file_.get(), "%s %s\n", formatTime(timeStampFormat(), localNow_).c_str(), message);
  }
  if (written > 0) size_ += written;
  std::fflush(file_.get());
  ++lineCount_;
  return 1;
}
