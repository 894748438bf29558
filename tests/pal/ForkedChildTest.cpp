// The guards of the tests' forked children: no fork beside a running thread, and no child
// that holds a test until CTest's time-out.
#include "support/ForkedChild.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/RunInChild.h"

namespace qel::test {
namespace {

using namespace std::chrono_literals;

#if !defined(__SANITIZE_THREAD__)
TEST(ForkedChild, RefusesToForkBesideARunningThreadButNotBesideAJoinedOne) {
  std::atomic<bool> done{false};
  std::thread busy([&] {
    while (!done) std::this_thread::sleep_for(1ms);
  });
  int refused = 0;
  EXPECT_NONFATAL_FAILURE(refused = runInChild([] { return 0; }), "refused to fork while other threads run");
  EXPECT_EQ(refused, -1);
  done = true;
  busy.join();

  std::thread([] {}).join();  // just ended: the kernel may still list it for a moment
  EXPECT_EQ(runInChild([] { return 7; }), 7);
}
#endif

TEST(ForkedChild, AChildThatDoesNotEndIsKilledAtTheLimit) {
  ForkedChild child([] {
    ::pause();
    return 0;
  });
  const pid_t pid = child.pid();
  int result = 0;
  EXPECT_NONFATAL_FAILURE(result = child.finish(200ms), "had not ended after 200 ms: killed");
  EXPECT_EQ(result, -1);
  EXPECT_NE(::kill(pid, 0), 0) << "the child was left behind";
}

}  // namespace
}  // namespace qel::test
