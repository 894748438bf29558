/*
 * Runs pieces of a test in a forked child through ForkedChild. It also provides two things such a
 * child often needs: a new UTS namespace, and giving up root.
 */
#include "support/RunInChild.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sched.h>
#include <unistd.h>

namespace qel::test {

int runInChild(const std::function<int()>& body, std::chrono::milliseconds limit) {
  return ForkedChild(body).finish(limit);
}

void expectInOwnUtsNamespace(const std::function<int()>& body) {
  constexpr int noNamespace = 77;
  const int result = runInChild([&] {
    // A plain UTS namespace needs privilege, so a user namespace is created together with it as
    // the second attempt, for unprivileged runs.
    if (::unshare(CLONE_NEWUTS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWUTS) != 0) {
      return noNamespace;
    }
    return body();
  });
  // body must not return 77, since that value is read as "no namespace" and skips the test.
  if (result == noNamespace) {
    GTEST_SKIP() << "no UTS namespace can be created here";
  }
  EXPECT_EQ(result, 0);
}

bool dropRoot() {
  constexpr uid_t nobody = 65534;
  // Not running as root already counts as success. Groups are cleared and the group ids set before
  // setresuid, because after the uid changes the process can no longer change them.
  return ::geteuid() != 0 || (::setgroups(0, nullptr) == 0 && ::setresgid(nobody, nobody, nobody) == 0 &&
                              ::setresuid(nobody, nobody, nobody) == 0);
}

}  // namespace qel::test
