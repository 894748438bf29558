// A pseudo terminal for tests of terminal behaviour: the master end for the test, the
// slave end for the code under test. Descriptors are -1 when none could be opened.
#pragma once

#include <string>

namespace qel::test {

struct Pty {
  int master = -1;
  int slave = -1;

  // A terminal of 100 x 30 cells.
  Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  ~Pty();

  // What the slave side has written (or echoed) so far, without waiting.
  std::string readAvailable() const;
};

}  // namespace qel::test
