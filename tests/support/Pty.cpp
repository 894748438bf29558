#include "support/Pty.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace qel::test {

Pty::Pty() {
  master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    return;
  }
  slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  const winsize size{30, 100, 0, 0};
  ::ioctl(slave, TIOCSWINSZ, &size);
}

Pty::~Pty() {
  ::close(slave);
  ::close(master);
}

std::string Pty::readAvailable() const {
  std::string data;
  pollfd ready{master, POLLIN, 0};
  char buffer[256];
  while (::poll(&ready, 1, 0) == 1) {
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) {
      break;
    }
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

}  // namespace qel::test
