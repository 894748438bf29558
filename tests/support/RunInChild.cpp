#include "support/RunInChild.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <exception>

namespace qel::test {

int runInChild(const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    return -1;
  }
  if (pid == 0) {
    int code = 125;
    try {
      code = body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "child: %s\n", e.what());
      code = 126;
    } catch (...) {
      code = 127;
    }
    std::fflush(nullptr);
    ::_exit(code);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void expectInOwnUtsNamespace(const std::function<int()>& body) {
  constexpr int noNamespace = 77;
  const int result = runInChild([&] {
    if (::unshare(CLONE_NEWUTS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWUTS) != 0) {
      return noNamespace;
    }
    return body();
  });
  if (result == noNamespace) {
    GTEST_SKIP() << "no UTS namespace can be created here";
  }
  EXPECT_EQ(result, 0);
}

bool dropRoot() {
  constexpr uid_t nobody = 65534;
  return ::geteuid() != 0 || (::setgroups(0, nullptr) == 0 && ::setresgid(nobody, nobody, nobody) == 0 &&
                              ::setresuid(nobody, nobody, nobody) == 0);
}

}  // namespace qel::test
