// A piece of a test run in a forked child while the test goes on.
//
// A child forked while another thread of the test process runs inherits every lock that
// thread held at that moment (the allocator's, the sanitizers', the handle table's), held for
// ever: it may hang at its first allocation. So a test forks while it runs alone, and starts
// its own threads (servers, waiters, typists) after the fork; a child that must wait for them
// is made held and released once they run. A fork asked for while other threads run is
// refused and fails the test, so that the fault shows every time rather than as a rare hang
// (in every build but ThreadSanitizer's, whose runtime runs a thread of its own).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>

#include "pal/UniqueFd.h"

namespace qel::test {

class ForkedChild {
 public:
  // How long finish() waits by default: far more than any child of a test needs under the
  // sanitizers on a loaded machine, far less than CTest's time-out.
  static constexpr std::chrono::milliseconds defaultLimit = std::chrono::seconds(60);

  enum class Start { now, onRelease };

  // Forks; the child runs body, now or once release() is called, and exits with its result
  // (126 when it raises an exception, 127 anything else). Fails the test and forks nothing
  // while other threads run.
  explicit ForkedChild(const std::function<int()>& body, Start start = Start::now);
  ForkedChild(const ForkedChild&) = delete;
  ForkedChild& operator=(const ForkedChild&) = delete;
  // Kills a child that still runs, and collects it.
  ~ForkedChild();

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Lets a held child run its body.
  void release();

  // The child's exit code, or 128 + the signal that ended it; -1 when nothing was forked. A
  // child that has not ended within limit is killed, fails the test and gives -1.
  int finish(std::chrono::milliseconds limit = defaultLimit);

  // Whether the process sleeps (its state in /proc is S): it waits for something.
  static bool sleeps(pid_t pid);

 private:
  pid_t pid_ = -1;
  UniqueFd gate_;  // the write end of the pipe a held child waits on
};

}  // namespace qel::test
