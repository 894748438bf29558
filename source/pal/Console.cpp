/*
 * Maps colour numbers and attributes to ANSI SGR escape sequences and writes them to std::cout or
 * std::cerr only when that stream's switch, set by initColor or setColorEnabled, is on, or when a
 * style forces them. StyleScope writes a style when built and a reset when destroyed. Terminal
 * size and clearing go straight to the descriptor through ioctl and write.
 */
#include "pal/Console.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <string>

#include "pal/Environment.h"
#include "pal/OsError.h"

namespace qel {
namespace {

// Relaxed atomics: each switch is an independent flag read while writing output, and no other data
// is ordered by it.
std::atomic<bool> colourOnStdout{false};
std::atomic<bool> colourOnStderr{false};

bool isCharDevice(int fd) {
  struct stat st {};
  return fd >= 0 && ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
}

// SGR colour index 0-7 of a colour number for the foreground or background.
int sgrIndex(int colour, bool background) {
  // Colours 1 to 7 are their own SGR index; normal is white text on black, and any other number
  // falls back to 0 (black).
  if (colour >= color::red && colour <= color::white) {
    return colour;
  }
  if (colour == color::normal) {
    return background ? 0 : 7;
  }
  return 0;
}

void appendCode(std::string& codes, int code) {
  // Codes are joined with semicolons, so 44 then 91 give "44;91".
  codes += codes.empty() ? "" : ";";
  codes += std::to_string(code);
}

bool shouldWrite(const std::ostream& out, bool force) { return force || colorEnabled(out); }

void writeSgr(std::ostream& out, const std::string& codes) {
  if (!codes.empty()) {
    out << "\x1b[" << codes << 'm';
  }
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const ConsoleSize& size) {
  return out << size.columns << 'x' << size.rows;
}

ConsoleHandle::ConsoleHandle(int index) {
  switch (index) {
    case 0: fd_ = STDOUT_FILENO; break;
    case 1: fd_ = STDERR_FILENO; break;
    case 2: fd_ = STDIN_FILENO; break;
    default: fd_ = -1; break;
  }
}

ConsoleHandle::ConsoleHandle(std::FILE* stream) : fd_(stream != nullptr ? ::fileno(stream) : -1) {}

bool ConsoleHandle::isCharDevice() const { return qel::isCharDevice(fd_); }

void ConsoleHandle::clear() const {
  constexpr std::string_view sequence = "\x1b[H\x1b[2J\x1b[3J";
  // write may deliver part of the sequence or be interrupted; the loop resends the remainder and
  // retries on EINTR.
  for (std::size_t written = 0; written < sequence.size();) {
    const ssize_t n = ::write(fd_, sequence.data() + written, sequence.size() - written);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      raiseErrno();
    }
    written += static_cast<std::size_t>(n);
  }
}

ConsoleSize ConsoleHandle::windowSize() const {
  int fd = fd_;
  // Standard input is often not a terminal whose size can be read, so a terminal on standard
  // output or error is used instead; with neither, the ioctl on standard input decides.
  if (fd == STDIN_FILENO) {
    fd = qel::isCharDevice(STDOUT_FILENO) ? STDOUT_FILENO : qel::isCharDevice(STDERR_FILENO) ? STDERR_FILENO : fd;
  }
  winsize size {};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0) {
    raiseErrno();
  }
  return ConsoleSize{size.ws_col, size.ws_row};
}

int consoleColumns() {
  try {
    const int columns = ConsoleHandle(0).windowSize().columns;
    // A terminal whose size was never set reports 0.
    return columns > 0 ? columns : 80;
  } catch (...) {
    return 80;
  }
}

void initColor() {
  // Both switches go off first, so an earlier setting does not survive a call made with
  // QEL_NO_COLOR set.
  setColorEnabled(false, false);
  std::string value;
  if (getEnv("QEL_NO_COLOR", value)) {
    return;
  }
  if (getEnv("QEL_FORCE_COLOR", value)) {
    setColorEnabled(true, true);
    return;
  }
  setColorEnabled(isCharDevice(STDOUT_FILENO), isCharDevice(STDERR_FILENO));
}

bool colorEnabled(const std::ostream& stream) {
  if (&stream == &std::cout) {
    return colourOnStdout.load(std::memory_order_relaxed);
  }
  if (&stream == &std::cerr) {
    return colourOnStderr.load(std::memory_order_relaxed);
  }
  return false;
}

void setColorEnabled(bool onStdout, bool onStderr) {
  colourOnStdout.store(onStdout, std::memory_order_relaxed);
  colourOnStderr.store(onStderr, std::memory_order_relaxed);
}

TextStyle::TextStyle(int foreground_, bool intense, bool force_)
    : foreground(foreground_ == color::keep ? foreground_ : foreground_ & ~color::intense),
      foregroundIntense(intense || (foreground_ != color::keep && (foreground_ & color::intense) != 0)),
      force(force_) {}

std::ostream& operator<<(std::ostream& out, const TextStyle& style) {
  if (!shouldWrite(out, style.force)) {
    return out;
  }
  std::string codes;
  if (style.background != color::keep) {
    // Background codes are 40-47, or 100-107 when intense; foreground codes are 30-37, or 90-97. A
    // red intense foreground on blue gives "\x1b[44;91m".
    appendCode(codes, (style.backgroundIntense ? 100 : 40) + sgrIndex(style.background, true));
  }
  if (style.foreground != color::keep) {
    appendCode(codes, (style.foregroundIntense ? 90 : 30) + sgrIndex(style.foreground, false));
  } else if (style.foregroundIntense) {
    appendCode(codes, 1);  // the current colour, bright
  }
  writeSgr(out, codes);
  return out;
}

std::ostream& operator<<(std::ostream& out, const TextAttributes& attributes) {
  if (!shouldWrite(out, attributes.force)) {
    return out;
  }
  std::string codes;
  if ((attributes.flags & TextAttributes::normalColors) != 0) {
    appendCode(codes, 0);
  }
  if ((attributes.flags & TextAttributes::underline) != 0) {
    appendCode(codes, 4);
  }
  writeSgr(out, codes);
  return out;
}

StyleScope::StyleScope(std::ostream& stream, const TextStyle& style) : stream_(stream), style_(style) {
  stream_ << style_;
}

StyleScope::~StyleScope() {
  // Output errors are swallowed, because an exception leaving a destructor would end the program.
  try {
    stream_ << TextAttributes{TextAttributes::normalColors, style_.force} << std::flush;
  } catch (...) {
  }
}

}  // namespace qel
