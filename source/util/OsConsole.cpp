/*
 * Reads single keys from the standard input; a scoped KeyMode switches a terminal out of line mode
 * for the call and restores it afterwards.
 */
#include "util/OsConsole.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Puts a terminal on the standard input into single-key mode for the scope.
class KeyMode {
 public:
  explicit KeyMode(bool echo) : terminal_(::tcgetattr(STDIN_FILENO, &saved_) == 0) {
    if (terminal_) {
      termios keys = saved_;
      // With canonical mode off, and with VMIN 1 and VTIME 0, a read returns as soon as one byte
      // arrives.
      keys.c_lflag &= ~static_cast<tcflag_t>(ICANON);
      if (!echo) {
        keys.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      }
      keys.c_cc[VMIN] = 1;
      keys.c_cc[VTIME] = 0;
      ::tcsetattr(STDIN_FILENO, TCSANOW, &keys);
    }
  }
  KeyMode(const KeyMode&) = delete;
  KeyMode& operator=(const KeyMode&) = delete;
  ~KeyMode() {
    if (terminal_) {
      ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    }
  }

 private:
  termios saved_{};
  bool terminal_;
};

int readKey() {
  unsigned char key = 0;
  ssize_t n;
  do {
    n = ::read(STDIN_FILENO, &key, 1);
  } while (n < 0 && errno == EINTR);
  // A read interrupted by a signal is retried; end of input or an error gives -1.
  return n == 1 ? key : -1;
}

}  // namespace

int OsGetKey(int echo) {
  const KeyMode mode(echo != 0);
  return readKey();
}

int OsGetKeyIfPressed(int echo) {
  const KeyMode mode(echo != 0);
  pollfd input{STDIN_FILENO, POLLIN, 0};
  // Key mode is set before polling so that a key is reported without waiting for Enter; a timeout
  // of 0 makes poll return at once.
  return ::poll(&input, 1, 0) == 1 && (input.revents & POLLIN) != 0 ? readKey() : 0;
}
