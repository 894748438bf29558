/*
 * Runs part of a test in a forked child. The constructor first checks /proc/self/task for other
 * threads. For a held start it then opens a pipe whose write end gates the child. It forks, and
 * the child waits on the gate if there is one and runs its body through runAndExit. The parent
 * collects the exit code with finish, or the destructor kills and reaps the child.
 */
#include "support/ForkedChild.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pal/UniqueCHandle.h"

namespace qel::test {
namespace {

using namespace std::chrono_literals;

// Exit code of a child that never ran its body: either the gate closed without release, or the
// code was never replaced.
constexpr int notRun = 125;

// ThreadSanitizer starts a thread of its own once the process has started one, which cannot
// be told from a test's; its fork handling covers that thread, and the other builds run every
// test that runs under it with the check.
#if defined(__SANITIZE_THREAD__)
constexpr bool checkThreads = false;
#else
constexpr bool checkThreads = true;
#endif

// Lists every task except the caller as "comm (tid)". When /proc cannot be opened the list is
// empty, and the fork goes ahead.
std::vector<std::string> threadsBesidesThisOne() {
  std::vector<std::string> names;
  const std::string self = std::to_string(::gettid());
  const UniqueDir tasks(::opendir("/proc/self/task"));
  if (!tasks) {
    return names;
  }
  while (const dirent* entry = ::readdir(tasks.get())) {
    const std::string tid = entry->d_name;
    if (tid == "." || tid == ".." || tid == self) {
      continue;
    }
    std::string name;
    std::getline(std::ifstream("/proc/self/task/" + tid + "/comm"), name);
    names.push_back(name + " (" + tid + ")");
  }
  return names;
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) {
    text += (text.empty() ? "" : ", ") + name;
  }
  return text;
}

// The other threads of this process, by name (empty when the caller runs alone).
std::vector<std::string> otherThreads() {
  if (!checkThreads) {
    return {};
  }
  // A joined thread may still be listed for a moment while the kernel ends it.
  const auto deadline = std::chrono::steady_clock::now() + 1s;
  std::vector<std::string> names = threadsBesidesThisOne();
  // Polls every millisecond for up to one second and returns whatever is still listed at the
  // deadline.
  while (!names.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
    names = threadsBesidesThisOne();
  }
  return names;
}

// Exit status for a normal exit, otherwise 128 plus the signal: SIGKILL (9) gives 137.
int statusCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

[[noreturn]] void runAndExit(const std::function<int()>& body) {
  int code = notRun;
  try {
    code = body();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "child: %s\n", e.what());
    code = 126;
  } catch (...) {
    code = 127;
  }
  // _exit skips stdio flushing, atexit handlers and static destructors (gtest's among them), so
  // the child's output is flushed here by hand.
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace

ForkedChild::ForkedChild(const std::function<int()>& body, Start start) {
  if (const std::vector<std::string> others = otherThreads(); !others.empty()) {
    ADD_FAILURE() << "refused to fork while other threads run: " << joined(others)
                  << "; the child would inherit the locks they hold";
    return;
  }
  UniqueFd wait;
  if (start == Start::onRelease) {
    int ends[2];
    // O_CLOEXEC keeps both pipe ends out of programs the child or the parent may exec.
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "no pipe for a held child";
      return;
    }
    wait.reset(ends[0]);
    gate_.reset(ends[1]);
  }
  // Flushes before forking so output still buffered is not written twice, once by each process.
  std::fflush(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    if (gate_) {
      // The child drops its copy of the write end, so once the parent closes gate_ the read sees
      // end of file. go then stays 0 and the child exits with notRun.
      gate_.reset();
      char go = 0;
      // Retries a read interrupted by a signal.
      while (::read(wait.get(), &go, 1) < 0 && errno == EINTR) {
      }
      if (go != 1) {
        ::_exit(notRun);  // the test ended without releasing it
      }
    }
    runAndExit(body);
  }
  if (pid_ < 0) {
    ADD_FAILURE() << "fork failed: " << std::strerror(errno);
    // After a failed fork pid_ is negative and the gate is closed, so started() is false and
    // release does nothing.
    gate_.reset();
  }
}

// Kills even a child that has already exited, then reaps it; after finish pid_ is -1 and nothing
// happens here.
ForkedChild::~ForkedChild() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

void ForkedChild::release() {
  const char go = 1;
  // Writes the single byte 1 the child waits for, then closes the gate; a second call finds gate_
  // empty and does nothing.
  if (gate_ && ::write(gate_.get(), &go, 1) != 1) {
    ADD_FAILURE() << "the held child could not be released";
  }
  gate_.reset();
}

bool ForkedChild::sleeps(pid_t pid) {
  std::string stat;
  std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), stat);
  // "pid (command) state ...", where the command may hold blanks and parentheses.
  const std::size_t end = stat.rfind(") ");
  // A process with no stat file gives an empty line and so false.
  return end != std::string::npos && stat.compare(end + 2, 1, "S") == 0;
}

int ForkedChild::finish(std::chrono::milliseconds limit) {
  if (pid_ <= 0) {
    return -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The wait doubles from 100 µs (200, 400, … 6400) and is then capped at 10 ms.
  auto pause = 100us;
  int status = 0;
  for (;;) {
    const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
    if (ended == pid_) {
      pid_ = -1;
      return statusCode(status);
    }
    if (ended < 0 && errno != EINTR) {
      ADD_FAILURE() << "child " << pid_ << " cannot be waited for: " << std::strerror(errno);
      pid_ = -1;
      return -1;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      break;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, 10ms);
  }
  ADD_FAILURE() << "child " << pid_ << " had not ended after " << limit.count() << " ms: killed";
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return -1;
}

}  // namespace qel::test
