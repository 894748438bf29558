// Everything a new program needs, prepared before a fork so that the steps between fork
// and exec only call async-signal-safe functions: the program's path, its argument and
// environment vectors (never a command line, never a shell), its standard descriptors,
// working directory and processor mask.
//
// The new program gets default signal handling, an empty signal mask, descriptors 0 to 2
// and no other descriptor.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <array>
#include <string>
#include <vector>

#include "pal/UniqueFd.h"

namespace qel::proc {

class ExecPlan {
 public:
  // path: run as given when it holds a '/' (relative to the current directory), else
  // searched along PATH (OsError 2 when it is not found there). environment empty: this
  // process's environment at the time of the call. stdio: a descriptor for each of 0, 1
  // and 2, or -1 for this process's own. processors: bits 0 to n - 1 of the processor
  // mask, n = 0: the mask is left as it is.
  ExecPlan(const std::string& path, const std::vector<std::string>& arguments,
           const std::vector<std::string>& environment, const std::string& workingDirectory,
           const std::array<int, 3>& stdio, std::size_t processors);
  ExecPlan(const ExecPlan&) = delete;
  ExecPlan& operator=(const ExecPlan&) = delete;

  // Another user for the program: its supplementary groups, then its group, then its user
  // are set in the child before the exec, each checked (a start that cannot switch fails
  // with that step's error). Needs the right to switch (root).
  struct User {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
  };
  void setUser(User user) {
    user_ = std::move(user);
    switchUser_ = true;
  }
  // The signal the program receives when the thread that started it ends (and so when this
  // process ends; see Child::setParentDeathSignal). Set in the child after the user switch,
  // which would clear it, and followed by a check that the parent is still there: a
  // program whose parent ended before that is not started.
  void setParentDeathSignal(int signal) { parentDeathSignal_ = signal; }

  // Starts the program in a child that leads a process group of its own. Returns its pid
  // and a pidfd on it; OsError (the exec's errno) when the program cannot be started, in
  // which case the child has been collected again.
  pid_t spawn(UniqueFd& pidfd) const;
  // Replaces the calling process by the program (same pid). Returns only by raising
  // OsError, after the process's descriptors, directory, signals and mask are put back.
  [[noreturn]] void replaceCurrent() const;

  const std::string& path() const { return path_; }

 private:
  // The steps after the fork, async-signal-safe; returns exec's errno (or a step's) when
  // it fails, never when it succeeds. parent: the process the new program's parent must be.
  int exec(pid_t parent) const noexcept;

  std::string path_;
  std::vector<std::string> argumentTexts_;
  std::vector<std::string> environmentTexts_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
  char* const* environment_ = nullptr;
  std::string workingDirectory_;
  std::array<int, 3> stdio_;
  cpu_set_t processors_;
  bool setProcessors_ = false;
  User user_;
  bool switchUser_ = false;
  int parentDeathSignal_ = 0;
};

}  // namespace qel::proc
