/*
 * Starts child processes without a shell and tracks them through pidfds. A command line is split
 * into arguments, the program is spawned with posix_spawnp, and a pidfd opened on its pid is
 * wrapped in a Process. That Process is a Waitable registered as a handle, and waits poll it
 * because it is external. Blocking waits alternate a non-blocking check under the state lock with
 * a poll on the pidfd outside it. OsRunProgram takes its own path: an absolute program, an
 * optional pipe for its standard output, and waitid on the pid.
 */
#include "util/OsProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pal/UniqueFd.h"
#include "util/OsObject.h"

extern char** environ;

namespace {

using osdetail::fail;

// Splits a command line by the rules of the header; nullopt for a line that breaks them.
std::optional<std::vector<std::string>> splitCommandLine(const char* commandLine) {
  std::vector<std::string> arguments;
  if (commandLine == nullptr) {
    return std::nullopt;
  }
  std::string current;
  bool inArgument = false;
  bool quoted = false;
  for (const char* p = commandLine; *p != '\0'; ++p) {
    const char c = *p;
    // A backslash followed by a quote or a backslash consumes both and keeps the second one: a\"b
    // gives a"b, while a\b stays a\b.
    if (c == '\\' && (p[1] == '"' || p[1] == '\\')) {
      current += *++p;
      inArgument = true;
    } else if (c == '"') {
      // Quotes only toggle the mode and are dropped: "a b"c gives the single argument a bc.
      // Setting inArgument here makes "" alone an empty argument.
      quoted = !quoted;
      inArgument = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (inArgument) {
        arguments.push_back(std::move(current));
        current.clear();
        inArgument = false;
      }
    } else {
      current += c;
      inArgument = true;
    }
  }
  if (quoted) {
    return std::nullopt;
  }
  if (inArgument) {
    arguments.push_back(std::move(current));
  }
  // A line made only of blanks yields no argument and fails like an empty one.
  if (arguments.empty()) {
    return std::nullopt;
  }
  return arguments;
}

void waitForEvent(int fd) {
  pollfd p{fd, POLLIN, 0};
  // The poll is restarted whenever a signal interrupts it; it returns once the pidfd turns
  // readable, which happens when the child ends.
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

// Collects a child that ended after its handle was closed, so that it leaves no zombie.
// Without a thread the child stays a zombie until this process ends.
void reapLater(qel::UniqueFd pidfd) {
  try {
    std::thread([pidfd = std::move(pidfd)] {
      waitForEvent(pidfd.get());
      siginfo_t info{};
      ::waitid(P_PIDFD, static_cast<id_t>(pidfd.get()), &info, WEXITED);
    }).detach();
  } catch (const std::exception&) {
  }
}

// The exit status, 0 for a child killed by OsTerminateProcess, else 128 + the signal.
unsigned exitCodeOf(const siginfo_t& info, bool killed) {
  if (info.si_code == CLD_EXITED) {
    return static_cast<unsigned>(info.si_status);
  }
  // A child ended by SIGTERM (15) gives 143; a SIGKILL sent by kill() gives 0 because killed_ is
  // set.
  return killed ? 0u : 128u + static_cast<unsigned>(info.si_status);
}

class Process final : public osdetail::Waitable {
 public:
  explicit Process(qel::UniqueFd pidfd) : pidfd_(std::move(pidfd)) {}
  ~Process() override {
    // A child that has already been collected needs no reaping; a running child's pidfd passes to
    // reapLater.
    if (!ended()) {
      reapLater(std::move(pidfd_));
    }
  }

  bool ready(const std::shared_ptr<osdetail::ThreadRecord>&) override { return ended(); }
  // Taking never consumes anything: an ended process stays ready for every waiter.
  osdetail::Take take(const std::shared_ptr<osdetail::ThreadRecord>&) override { return osdetail::Take::taken; }
  bool external() const override { return true; }

  // Collects the child when it has ended, without blocking; true from then on. Under the
  // state lock, or by the last owner.
  bool ended() {
    if (exitCode_) {
      return true;
    }
    siginfo_t info{};
    // With WNOHANG a zero si_pid means the child is still running. The cached exit code prevents a
    // second waitid on a child that has already been collected.
    if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG) != 0 || info.si_pid == 0) {
      return false;
    }
    exitCode_ = exitCodeOf(info, killed_);
    return true;
  }
  unsigned exitCode() const { return exitCode_.value_or(OS_STILL_ACTIVE); }
  int pidfd() const { return pidfd_.get(); }

  // Under the state lock.
  bool kill() {
    // An ended child, or a failed signal, gives false, which OsTerminateProcess reports as
    // accessDenied.
    if (ended() || ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0) != 0) {
      return false;
    }
    killed_ = true;
    return true;
  }

 private:
  qel::UniqueFd pidfd_;
  std::optional<unsigned> exitCode_;
  bool killed_ = false;
};

// Starts argv[0] (searched along PATH when search is set) with only the standard streams,
// standard output replaced by stdoutFd when that is not -1, and default signals. The pid,
// or -1 with the last error set.
pid_t spawnChild(const std::vector<std::string>& arguments, bool search, int stdoutFd) {
  // The argv entries point into the strings of arguments, which must stay alive until the spawn
  // returns; the array ends with a null entry.
  std::vector<char*> argv;
  for (const std::string& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attributes);
  if (stdoutFd != -1) {
    ::posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
  }
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The child starts with no signal blocked and with every signal at its default action.
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  ::posix_spawnattr_setsigdefault(&attributes, &all);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  // posix_spawn returns its error code instead of setting errno, so rc is converted directly.
  const int rc = search ? ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ)
                        : ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    qel::setLastErrorFromErrno(rc, qel::ErrnoContext::file);
    return -1;
  }
  return pid;
}

std::shared_ptr<Process> startProcess(const char* commandLine) {
  const auto arguments = splitCommandLine(commandLine);
  if (!arguments) {
    fail(qel::winerr::invalidParameter);
    return nullptr;
  }
  const pid_t pid = spawnChild(*arguments, true, -1);
  if (pid < 0) {
    return nullptr;
  }
  // The child cannot be collected before this process waits for it, so the pid still names it.
  qel::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  // If no pidfd can be opened, the child is killed and collected at once, so that no untracked
  // process remains.
  if (!pidfd) {
    osdetail::failFromErrno();
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return nullptr;
  }
  return std::make_shared<Process>(std::move(pidfd));
}

// Blocks until the child has ended; its exit code.
unsigned waitForExit(Process& process) {
  // The child is checked under the lock, but the poll happens outside it, so that other handle
  // operations can proceed while this thread blocks.
  for (;;) {
    {
      std::lock_guard lock(osdetail::state().lock);
      if (process.ended()) {
        return process.exitCode();
      }
    }
    waitForEvent(process.pidfd());
  }
}

}  // namespace

int OsStartProcess(const char* commandLine, int /*showWindow*/, OsHandle* process) {
  auto started = startProcess(commandLine);
  if (!started) {
    return 0;
  }
  // Without a handle pointer the Process is released at return, and its destructor hands a
  // still-running child to reapLater.
  if (process != nullptr) {
    *process = osdetail::addHandle(std::move(started));
  }
  return 1;
}

int OsRunProcess(const char* commandLine, unsigned flags, unsigned* exitCode) {
  const auto started = startProcess(commandLine);
  if (!started) {
    return 0;
  }
  // With OS_RUN_NO_WAIT the Process is released at return, and the child is reaped by a background
  // thread when it ends.
  if ((flags & OS_RUN_NO_WAIT) == 0) {
    const unsigned code = waitForExit(*started);
    if (exitCode != nullptr) {
      *exitCode = code;
    }
  }
  return 1;
}

int OsRunProcessMinimized(const char* commandLine) {
  // The value 2 lies within the window-mode bits, which have no effect, so this starts the program
  // and waits for it.
  constexpr unsigned showMinimized = 2;
  return OsRunProcess(commandLine, showMinimized, nullptr);
}

int OsRunProcessShown(const char* commandLine, unsigned showWindow) {
  // The mask clears OS_RUN_NO_WAIT, so this always waits for the end.
  return OsRunProcess(commandLine, showWindow & 0xFFFF, nullptr);
}

int OsIsProcessRunning(OsHandle process) {
  std::lock_guard lock(osdetail::state().lock);
  const auto child = osdetail::findLockedAs<Process>(process);
  // An unknown handle or one that is not a process gives 0, with invalidHandle set by the lookup.
  return child && !child->ended() ? 1 : 0;
}

int OsWaitProcess(OsHandle process, int* exitCode) {
  // findAs holds the lock only for the lookup; waitForExit takes the lock on its own for each
  // check.
  const auto child = osdetail::findAs<Process>(process);
  if (!child) {
    return 0;
  }
  const unsigned code = waitForExit(*child);
  if (exitCode != nullptr) {
    *exitCode = static_cast<int>(code);
  }
  // The exit code has been read before the close drops the table's reference.
  OsCloseHandle(process);
  return 1;
}

int OsTerminateProcess(OsHandle process) {
  std::lock_guard lock(osdetail::state().lock);
  const auto child = osdetail::findLockedAs<Process>(process);
  if (!child) {
    return 0;
  }
  return child->kill() ? 1 : fail(qel::winerr::accessDenied);
}

int OsRunProgram(const std::string& path, const std::vector<std::string>& arguments, std::string* output,
                 unsigned* exitCode) {
  if (path.empty() || path[0] != '/') {
    return fail(qel::winerr::invalidParameter);
  }
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  qel::UniqueFd readEnd;
  qel::UniqueFd writeEnd;
  if (output != nullptr) {
    int ends[2] = {-1, -1};
    // With O_CLOEXEC neither pipe end survives into the child, apart from the copy that dup2
    // places onto its standard output.
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      return osdetail::failFromErrno();
    }
    readEnd.reset(ends[0]);
    writeEnd.reset(ends[1]);
  }
  const pid_t pid = spawnChild(argv, false, writeEnd.get());
  if (output != nullptr) {
    // The parent closes its write end before reading, so that read reports end of file once the
    // child's side of the pipe is closed.
    writeEnd.reset();
    char buffer[512];
    // When the spawn failed (pid -1) no read is attempted, and the read end is still closed.
    while (pid > 0) {
      const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        break;
      }
      output->append(buffer, static_cast<std::size_t>(n));
    }
    readEnd.reset();
  }
  if (pid < 0) {
    return 0;
  }
  siginfo_t info{};
  // The wait by pid is restarted when a signal interrupts it; any other failure gives 0 with the
  // errno's code set.
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0) {
    if (errno != EINTR) {
      return osdetail::failFromErrno();
    }
  }
  if (exitCode != nullptr) {
    *exitCode = exitCodeOf(info, false);
  }
  return 1;
}
