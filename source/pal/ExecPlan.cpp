/*
 * Prepares a program start: the constructor resolves the path, builds argv/envp pointer arrays and
 * the CPU set ahead of time. exec() then only makes system calls and returns an errno instead of
 * throwing. spawn forks with every signal blocked, runs exec() in the child, and learns of a child
 * failure through a close-on-exec pipe. replaceCurrent runs exec() in this process, and when it
 * returns puts back the signal, descriptor, directory and affinity state before raising.
 */
#include "pal/ExecPlan.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "pal/FileSystem.h"
#include "pal/OsError.h"
#include "pal/Path.h"
#include "pal/ProcessControl.h"

extern char** environ;

namespace qel::proc {
namespace {

// This is the exit status of a child whose exec() failed after it reported its errno.
constexpr int execFailed = 127;

[[noreturn]] void raiseCode(int err) { throw OsError(winErrorFromErrno(err)); }

// SIGKILL and SIGSTOP cannot have their disposition changed.
bool settable(int signal) { return signal != SIGKILL && signal != SIGSTOP; }

// The pointers refer into the strings' own buffers, so they stay valid only while those strings
// are unchanged. The final null ends the array as execve requires.
std::vector<char*> pointersTo(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (std::string& text : texts) {
    pointers.push_back(text.data());
  }
  pointers.push_back(nullptr);
  return pointers;
}

// Reads the child's errno from the pipe: 0 when exec closed the pipe without a word.
int readChildError(int fd) {
  int err = 0;
  std::size_t done = 0;
  auto* bytes = reinterpret_cast<char*>(&err);
  while (done < sizeof err) {
    const ssize_t n = ::read(fd, bytes + done, sizeof err - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // A successful exec closes the pipe with nothing written, so done stays 0 and the result is 0; a
  // partial errno is also read as 0.
  return done == sizeof err ? err : 0;
}

// Reaping the failed child through its pidfd keeps it from remaining as a zombie.
void collect(int pidfd) {
  siginfo_t info{};
  while (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED) != 0 && errno == EINTR) {
  }
}

}  // namespace

ExecPlan::ExecPlan(const std::string& path, const std::vector<std::string>& arguments,
                   const std::vector<std::string>& environment, const std::string& workingDirectory,
                   const std::array<int, 3>& stdio, std::size_t processors)
    : argumentTexts_(arguments), environmentTexts_(environment), workingDirectory_(workingDirectory), stdio_(stdio) {
  // A name without '/' is looked up with findExecutable, and an empty result raises fileNotFound.
  if (path.find('/') == std::string::npos) {
    path_ = findExecutable(path, false);
    if (path_.empty()) {
      throw OsError(winerr::fileNotFound);
    }
  } else {
    // Made absolute here: the child changes its directory before the exec.
    path_ = fs::isAbsolute(path) ? path : fs::joinPath(fs::currentDirectory(), path);
  }
  argv_ = pointersTo(argumentTexts_);
  // An empty list means the child inherits this process's environ.
  if (environmentTexts_.empty()) {
    environment_ = environ;
  } else {
    envp_ = pointersTo(environmentTexts_);
    environment_ = envp_.data();
  }
  CPU_ZERO(&processors_);
  // A count of n selects CPUs 0 to n-1 (4 gives 0–3); 0 leaves the affinity unchanged.
  setProcessors_ = processors > 0;
  for (std::size_t cpu = 0; cpu < processors; ++cpu) {
    CPU_SET(cpu, &processors_);
  }
}

int ExecPlan::exec(pid_t parent) const noexcept {
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  // Handlers installed in this process reset to default, since their code is gone after execve.
  for (int signal = 1; signal < NSIG; ++signal) {
    if (settable(signal)) {
      ::sigaction(signal, &byDefault, nullptr);  // the C library's own signals refuse: fine
    }
  }
  // spawn blocked every signal before the fork, and the mask is inherited, so it is cleared here.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // A failed affinity change is only reported on stderr and does not stop the start.
  if (setProcessors_ && ::sched_setaffinity(0, sizeof processors_, &processors_) != 0) {
    static constexpr char message[] = "Couldn't set affinity mask of new child process\n";
    [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, message, sizeof message - 1);
  }

  // Each source is first copied out of the way, since one may be another's target.
  UniqueFd moved[3];
  // Example: with stdio {1, 0, -1}, calling dup2(1, 0) directly would replace 0 before it could be
  // copied onto 1. The copies placed at 3 or above avoid that.
  for (int target = 0; target < 3; ++target) {
    if (stdio_[target] >= 0) {
      moved[target].reset(::fcntl(stdio_[target], F_DUPFD_CLOEXEC, 3));
      if (!moved[target]) {
        return errno;
      }
    }
  }
  for (int target = 0; target < 3; ++target) {
    // dup2 clears close-on-exec on the target, so 0–2 survive execve while the copies close.
    if (moved[target] && ::dup2(moved[target].get(), target) != target) {
      return errno;
    }
  }
  // Every other descriptor, whoever opened it, stays behind.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    return errno;
  }
  // The groups and gid are changed before setuid, because once the uid is dropped those calls
  // would no longer be permitted.
  if (switchUser_ && (::setgroups(user_.groups.size(), user_.groups.data()) != 0 || ::setgid(user_.gid) != 0 ||
                      ::setuid(user_.uid) != 0)) {
    return errno;
  }
  // A change of the user clears the parent-death signal, so it is set afterwards; a parent
  // that ended before it was set is seen as a parent of another number.
  if (parentDeathSignal_ != 0 &&
      (::prctl(PR_SET_PDEATHSIG, static_cast<unsigned long>(parentDeathSignal_)) != 0 || ::getppid() != parent)) {
    // A failed prctl or a changed parent both give ESRCH.
    return ESRCH;
  }
  if (!workingDirectory_.empty() && ::chdir(workingDirectory_.c_str()) != 0) {
    return errno;
  }
  ::execve(path_.c_str(), argv_.data(), environment_);
  // execve returns only on failure.
  return errno;
}

pid_t ExecPlan::spawn(UniqueFd& pidfd) const {
  int ends[2];
  // With close-on-exec, a successful exec closes the child's write end, so the parent's read sees
  // end-of-file.
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    raiseErrno();
  }
  UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);

  // No handler of this process may run in the child before the exec.
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  // The parent's pid is taken before the fork for the parent-death check in exec().
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  // The child writes its errno and ends with _exit, which does not run this process's exit
  // handlers.
  if (pid == 0) {
    ::setpgid(0, 0);
    const int err = exec(parent);
    [[maybe_unused]] const ssize_t ignored = ::write(writeEnd.get(), &err, sizeof err);
    ::_exit(execFailed);
  }
  // errno from fork is saved before pthread_sigmask can change it.
  const int forkError = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) {
    raiseCode(forkError);
  }
  // The parent must drop its own write end, or readChildError would never see end-of-file.
  writeEnd.reset();
  ::setpgid(pid, pid);  // here too, so that the group exists before the caller signals it

  pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));  // glibc 2.36 declares no C++ wrapper
  // Without a pidfd the child cannot be handed to the caller, so it is killed and reaped before
  // raising.
  if (!pidfd) {
    const int err = errno;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    raiseCode(err);
  }
  // This read blocks until the child has either exec'd or reported an error.
  if (const int err = readChildError(readEnd.get()); err != 0) {
    collect(pidfd.get());
    pidfd.reset();
    raiseCode(err);
  }
  return pid;
}

// Everything that exec() changes is saved first, because exec() returns here only on failure.
void ExecPlan::replaceCurrent() const {
  struct sigaction actions[NSIG] = {};
  for (int signal = 1; signal < NSIG; ++signal) {
    ::sigaction(signal, nullptr, &actions[signal]);
  }
  sigset_t mask;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  UniqueFd saved[3];
  for (int target = 0; target < 3; ++target) {
    if (stdio_[target] >= 0) {
      saved[target].reset(::fcntl(target, F_DUPFD_CLOEXEC, 3));
    }
  }
  // The working directory is held as an O_PATH descriptor so fchdir can return to it.
  const UniqueFd directory(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  cpu_set_t processors;
  const bool haveProcessors = ::sched_getaffinity(0, sizeof processors, &processors) == 0;
  int deathSignal = 0;
  ::prctl(PR_GET_PDEATHSIG, &deathSignal);

  const int err = exec(::getppid());

  // Dispositions and the signal mask are put back as they were before.
  for (int signal = 1; signal < NSIG; ++signal) {
    if (settable(signal)) {
      ::sigaction(signal, &actions[signal], nullptr);
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  for (int target = 0; target < 3; ++target) {
    if (stdio_[target] < 0) {
      continue;
    }
    if (saved[target]) {
      ::dup2(saved[target].get(), target);
    } else {
      // When no copy was saved, the UniqueFd closes, on leaving this scope, the descriptor that
      // exec() put at the target.
      UniqueFd notOpenBefore(target);
    }
  }
  if (directory) {
    [[maybe_unused]] const int ignored = ::fchdir(directory.get());
  }
  if (setProcessors_ && haveProcessors) {
    ::sched_setaffinity(0, sizeof processors, &processors);
  }
  ::prctl(PR_SET_PDEATHSIG, static_cast<unsigned long>(deathSignal));
  // The error from the failed exec propagates as OsError.
  raiseCode(err);
}

}  // namespace qel::proc
