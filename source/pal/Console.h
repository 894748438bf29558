// The console: window size, clearing, and text colours on the standard output and error
// streams as ANSI SGR sequences, switched on by initColor() for streams that are terminals.
#pragma once

#include <cstdio>
#include <iosfwd>

namespace qel {

struct ConsoleSize {
  int columns = 0;
  int rows = 0;
};
// "<columns>x<rows>".
std::ostream& operator<<(std::ostream& out, const ConsoleSize& size);

class ConsoleHandle {
 public:
  // 0 standard output, 1 standard error, 2 standard input, anything else none.
  explicit ConsoleHandle(int index);
  // The descriptor behind a C stream.
  explicit ConsoleHandle(std::FILE* stream);

  int descriptor() const { return fd_; }
  bool isCharDevice() const;
  // Clears the screen and its scroll-back and puts the cursor home; OsError on failure.
  void clear() const;
  // For standard input the size of the standard output's (else standard error's) terminal
  // is read when that one is a terminal. OsError when the size cannot be read.
  ConsoleSize windowSize() const;

 private:
  int fd_;
};

// Columns of the standard output's terminal; 80 when unknown.
int consoleColumns();

// Colour numbers: a number with the intense bit set means the colour made intense.
namespace color {
inline constexpr int keep = -1;
inline constexpr int red = 1;
inline constexpr int green = 2;
inline constexpr int yellow = 3;
inline constexpr int blue = 4;
inline constexpr int magenta = 5;
inline constexpr int cyan = 6;
inline constexpr int white = 7;
inline constexpr int normal = 9;  // white text, black background
inline constexpr int intense = 0x10;
}  // namespace color

// Off unless QEL_NO_COLOR is absent and either QEL_FORCE_COLOR is set (both on) or the
// stream's descriptor is a character device.
void initColor();
// The switch for std::cout or std::cerr; false for any other stream.
bool colorEnabled(const std::ostream& stream);
void setColorEnabled(bool onStdout, bool onStderr);

struct TextStyle {
  // background keep, not intense. A colour with the intense bit is stored without it and
  // makes the foreground intense.
  explicit TextStyle(int foreground, bool intense = false, bool force = false);

  int foreground;
  bool foregroundIntense;
  int background = color::keep;
  bool backgroundIntense = false;
  // Written even when colour is off for the stream.
  bool force;
};

struct TextAttributes {
  static constexpr unsigned normalColors = 1;
  static constexpr unsigned underline = 2;
  unsigned flags = normalColors;
  bool force = false;
};

// Write the style's escape sequence into the stream when colour is on for it (or forced).
std::ostream& operator<<(std::ostream& out, const TextStyle& style);
std::ostream& operator<<(std::ostream& out, const TextAttributes& attributes);

// Applies a style for the rest of the scope; back to normal colours (and flushed) at its end.
class StyleScope {
 public:
  StyleScope(std::ostream& stream, const TextStyle& style);
  StyleScope(const StyleScope&) = delete;
  StyleScope& operator=(const StyleScope&) = delete;
  ~StyleScope();

 private:
  std::ostream& stream_;
  TextStyle style_;
};

}  // namespace qel
