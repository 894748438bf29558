/*
 * Opens a pseudo terminal pair, gives the slave end a window of 30 rows by 100 columns, and drains
 * the master end without blocking.
 */
#include "support/Pty.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace qel::test {

Pty::Pty() {
  master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
    // Leaves slave empty when the master cannot be set up, so neither end is usable.
    return;
  }
  slave.reset(::open(::ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
  const winsize size{30, 100, 0, 0};
  ::ioctl(slave.get(), TIOCSWINSZ, &size);
}

std::string Pty::readAvailable() const {
  std::string data;
  pollfd ready{master.get(), POLLIN, 0};
  char buffer[256];
  // The poll timeout is 0, so the loop stops as soon as nothing more is ready and returns what it
  // has read so far, possibly nothing.
  while (::poll(&ready, 1, 0) == 1) {
    const ssize_t n = ::read(master.get(), buffer, sizeof buffer);
    if (n <= 0) {
      break;
    }
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

}  // namespace qel::test
