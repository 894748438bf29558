// A pseudo terminal for tests of terminal behaviour: the master end for the test, the
// slave end for the code under test. Either holds nothing when it could not be opened.
#pragma once

#include <string>

#include "pal/UniqueFd.h"

namespace qel::test {

struct Pty {
  qel::UniqueFd master;
  qel::UniqueFd slave;

  // A terminal of 100 x 30 cells.
  Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  // What the slave side has written (or echoed) so far, without waiting.
  std::string readAvailable() const;
};

}  // namespace qel::test
