#include <gtest/gtest.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "pal/UniqueFd.h"
#include "support/Eventually.h"
#include "support/ForkedChild.h"
#include "support/Pty.h"
#include "support/RunInChild.h"
#include "util/OsConsole.h"

namespace {

using namespace std::chrono_literals;
using qel::test::Pty;

// Runs a key function in a child whose standard input is the pty's terminal, types key
// once the terminal is in single-key mode, and gives the child's result. The typing is done
// here after the fork rather than on a thread beside it: a child forked while another thread
// runs may inherit its locks held.
template <class Read>
int typeKey(const Pty& pty, char key, Read read) {
  qel::test::ForkedChild child([&] {
    ::dup2(pty.slave.get(), STDIN_FILENO);
    return read();
  });
  qel::test::eventually([&] {
    termios mode{};
    return ::tcgetattr(pty.master.get(), &mode) == 0 && (mode.c_lflag & ICANON) == 0;
  });
  ::write(pty.master.get(), &key, 1);
  return child.finish();
}

TEST(OsConsole, KeyWithoutLineEndAndWithOrWithoutEcho) {
  {
    const Pty pty;
    ASSERT_TRUE(pty.slave.valid());
    EXPECT_EQ(typeKey(pty, 'k', [] { return OsGetKey(0); }), 'k');
    EXPECT_EQ(pty.readAvailable(), "");
  }
  {
    const Pty pty;
    ASSERT_TRUE(pty.slave.valid());
    EXPECT_EQ(typeKey(pty, 'e', [] { return OsGetKey(1); }), 'e');
    EXPECT_EQ(pty.readAvailable(), "e");
    termios mode{};
    ASSERT_EQ(::tcgetattr(pty.slave.get(), &mode), 0);
    EXPECT_NE(mode.c_lflag & ICANON, 0u) << "the terminal's mode was not restored";
  }
}

TEST(OsConsole, KeyIfPressedDoesNotWait) {
  const Pty pty;
  ASSERT_TRUE(pty.slave.valid());
  const int none = qel::test::runInChild([&] {
    ::dup2(pty.slave.get(), STDIN_FILENO);
    return OsGetKeyIfPressed(0);
  });
  EXPECT_EQ(none, 0);

  ASSERT_EQ(::write(pty.master.get(), "x", 1), 1);  // waiting before the call
  const int pressed = qel::test::runInChild([&] {
    ::dup2(pty.slave.get(), STDIN_FILENO);
    for (int i = 0; i < 2000; ++i) {  // the terminal hands the key on in its own time
      if (const int key = OsGetKeyIfPressed(0); key != 0) {
        return key;
      }
      std::this_thread::sleep_for(1ms);
    }
    return 0;
  });
  EXPECT_EQ(pressed, 'x');
}

TEST(OsConsole, KeysFromAPlainFile) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const qel::UniqueFd readEnd(ends[0]);
  qel::UniqueFd writeEnd(ends[1]);
  ASSERT_EQ(::write(writeEnd.get(), "q", 1), 1);
  writeEnd.reset();
  const int result = qel::test::runInChild([&] {
    ::dup2(readEnd.get(), STDIN_FILENO);
    const int first = OsGetKey(1);
    const int end = OsGetKey(1);
    return first == 'q' && end == -1 ? 0 : 1;
  });
  EXPECT_EQ(result, 0);
}

}  // namespace
