/*
 * Tests the console layer against a pseudo-terminal and a pipe. Redirect points descriptors 1 and
 * 2 at either of them, and initColor then decides for each standard stream whether it gets colour,
 * from its descriptor and from the QEL_NO_COLOR and QEL_FORCE_COLOR variables. Window size is read
 * through the terminal, and the clear sequence is read back from the pty's other end. A second
 * test swaps std::cout's buffer to capture the text each style and attribute produces.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <iostream>
#include <sstream>

#include "pal/Console.h"
#include "pal/Environment.h"
#include "pal/OsError.h"
#include "pal/UniqueFd.h"
#include "support/Pty.h"

namespace qel {
namespace {

// Points descriptors 1 and 2 elsewhere for the scope.
struct Redirect {
  // Members initialise before the constructor body runs, so these duplicates keep the original
  // targets for the destructor to restore.
  const UniqueFd savedOut{::dup(STDOUT_FILENO)};
  const UniqueFd savedErr{::dup(STDERR_FILENO)};

  Redirect(int out, int err) {
    // Flushing first stops text buffered for the old descriptors from going out through the new
    // ones.
    std::cout.flush();
    std::cerr.flush();
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
  }
  ~Redirect() {
    ::dup2(savedOut.get(), STDOUT_FILENO);
    ::dup2(savedErr.get(), STDERR_FILENO);
  }
};

TEST(Console, ColourSwitchesFollowTerminalsAndEnvironment) {
  const test::Pty pty;
  ASSERT_TRUE(pty.slave.valid());
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const UniqueFd readEnd(ends[0]);
  const UniqueFd writeEnd(ends[1]);
  // Both variables are cleared so the first initColor decides from the descriptors alone: the
  // terminal on 1 gets colour and the pipe on 2 does not.
  unsetEnv("QEL_NO_COLOR");
  unsetEnv("QEL_FORCE_COLOR");
  {
    const Redirect redirect(pty.slave.get(), writeEnd.get());
    initColor();
    EXPECT_TRUE(colorEnabled(std::cout));
    EXPECT_FALSE(colorEnabled(std::cerr));
    EXPECT_FALSE(colorEnabled(std::clog)) << "only the two standard streams have switches";

    EXPECT_EQ(ConsoleHandle(0).windowSize().columns, 100);
    EXPECT_EQ(ConsoleHandle(2).windowSize().rows, 30) << "standard input asks the terminal of standard output";
    EXPECT_EQ(consoleColumns(), 100);
    std::ostringstream text;
    text << ConsoleHandle(0).windowSize();
    EXPECT_EQ(text.str(), "100x30");
    ConsoleHandle(0).clear();

    setEnv("QEL_NO_COLOR", "");
    setEnv("QEL_FORCE_COLOR", "1");
    initColor();
    EXPECT_FALSE(colorEnabled(std::cout)) << "QEL_NO_COLOR wins, even empty";
  }
  // The clear call wrote its sequence to the terminal, and it is read here after the redirect has
  // ended.
  EXPECT_EQ(pty.readAvailable(), "\x1b[H\x1b[2J\x1b[3J");
  {
    const Redirect redirect(writeEnd.get(), writeEnd.get());
    unsetEnv("QEL_NO_COLOR");
    initColor();
    EXPECT_TRUE(colorEnabled(std::cout) && colorEnabled(std::cerr)) << "QEL_FORCE_COLOR switches both on";
    unsetEnv("QEL_FORCE_COLOR");
    initColor();
    EXPECT_FALSE(colorEnabled(std::cout) || colorEnabled(std::cerr));
    // With both descriptors on the pipe, no terminal answers: windowSize throws and consoleColumns
    // falls back to 80.
    EXPECT_THROW(ConsoleHandle(0).windowSize(), OsError);
    EXPECT_EQ(consoleColumns(), 80);
  }
}

// Captures what is written to std::cout for the scope.
struct CaptureCout {
  std::ostringstream text;
  // The default member initializer swaps cout's buffer at construction and keeps the old one for
  // the destructor.
  std::streambuf* saved = std::cout.rdbuf(text.rdbuf());
  ~CaptureCout() { std::cout.rdbuf(saved); }
};

TEST(Console, StylesBecomeSgrSequences) {
  setColorEnabled(true, false);
  struct Case {
    TextStyle style;
    std::string expected;
  };
  TextStyle onGreen(color::blue);
  onGreen.background = color::green;
  onGreen.backgroundIntense = true;
  TextStyle defaults(color::normal);
  defaults.background = color::normal;
  const Case cases[] = {
      {TextStyle(color::red | color::intense), "\x1b[91m"},
      {TextStyle(color::cyan), "\x1b[36m"},
      {TextStyle(color::white, true), "\x1b[97m"},
      {onGreen, "\x1b[102;34m"},
      {defaults, "\x1b[40;37m"},
      {TextStyle(8), "\x1b[30m"},
      {TextStyle(color::keep, true), "\x1b[1m"},
      {TextStyle(color::keep), ""},
  };
  for (const auto& c : cases) {
    const CaptureCout capture;
    std::cout << c.style;
    // The message drops the leading escape byte so that a failure prints the readable rest.
    EXPECT_EQ(capture.text.str(), c.expected) << c.expected.substr(1);
  }
  {
    const CaptureCout capture;
    {
      const StyleScope scope(std::cout, TextStyle(color::yellow));
      std::cout << "warning";
    }
    std::cout << TextAttributes{TextAttributes::underline, false};
    // The scope writes its style on entry and its closing sequence on exit, and the underline
    // attribute then adds its own.
    EXPECT_EQ(capture.text.str(), "\x1b[33mwarning\x1b[0m\x1b[4m");
  }

  std::ostringstream other;
  other << TextStyle(color::red) << TextAttributes{} << TextStyle(color::green, false, true);
  // Only the last style, which has its third argument set, reaches a stream other than std::cout.
  EXPECT_EQ(other.str(), "\x1b[32m") << "other streams are coloured only when forced";
  setColorEnabled(false, false);
  const CaptureCout capture;
  std::cout << TextStyle(color::red) << TextAttributes{TextAttributes::normalColors, true};
  // With colour off the style writes nothing, but an attribute whose second field is true still
  // writes its sequence.
  EXPECT_EQ(capture.text.str(), "\x1b[0m");
}

}  // namespace
}  // namespace qel
