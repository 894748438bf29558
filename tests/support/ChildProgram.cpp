/*
 * Starts a program with posix_spawn. Its stdin comes from /dev/null, and stdout and stderr go to
 * two fresh files whose names come from a process-wide counter. wait collects the exit status once
 * and caches it; a pidfd lets wait time out without reaping. The destructor kills and reaps a
 * child that was never collected, and output() and errors() read the files at any time.
 */
#include "support/ChildProgram.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "support/TempDir.h"

extern char** environ;

namespace qel::test {

namespace {

bool named(const char* entry, const std::string& name) {
  // Requires '=' right after the name, so "PATH" does not match an entry "PATHEXT=...".
  return std::strncmp(entry, name.c_str(), name.size()) == 0 && entry[name.size()] == '=';
}

}  // namespace

ChildProgram::ChildProgram(const std::string& path, const std::vector<std::string>& arguments,
                           const std::vector<std::string>& env, const std::string& outputDir,
                           const std::vector<std::string>& unset) {
  // Atomic so that children started from several threads still get distinct output files.
  static std::atomic<unsigned> counter{0};
  const std::string stem = outputDir + "/child-" + std::to_string(counter++);
  outPath_ = stem + ".out";
  errPath_ = stem + ".err";

  // argv and envp point into strings owned by the caller and by environ, which only have to live
  // until posix_spawn returns.
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const auto isUnset = [&](const std::string& name) { return named(*entry, name); };
    if (std::none_of(unset.begin(), unset.end(), isUnset)) envp.push_back(*entry);
  }
  for (const std::string& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  // On failure pid_ stays -1, so started() is false and wait() returns nothing.
  if (rc != 0) return;
  pid_ = pid;
  pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

ChildProgram::~ChildProgram() {
  // A cached status means waitpid has already reaped the child, so its pid must not be signalled
  // again.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool ChildProgram::signal(int number) const { return pid_ > 0 && !status_ && ::kill(pid_, number) == 0; }

std::optional<int> ChildProgram::wait(int timeoutMs) {
  if (status_ || pid_ <= 0) return status_;
  pollfd p{pidfd_.get(), POLLIN, 0};
  // The poll only waits for the child to end; reaping is left to waitpid. Without a valid pidfd
  // the poll is skipped and waitpid blocks with no time-out.
  if (pidfd_.valid() && ::poll(&p, 1, timeoutMs) != 1) return std::nullopt;
  int status = 0;
  if (::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
  // A normal exit gives its code; a signal gives 128 + its number, so SIGKILL gives 137.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return status_;
}

std::string ChildProgram::output() const { return TempDir::read(outPath_); }

std::string ChildProgram::errors() const { return TempDir::read(errPath_); }

}  // namespace qel::test
