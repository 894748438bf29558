// One child process: its program and arguments, environment, working directory, standard
// descriptors and processor mask; started with fork and execve (an argument vector, never
// a shell), watched by the Shepherd, and waited for.
//
// States: no process -> start -> running (pid set) -> the process ends (result recorded,
// callback called) -> wait takes the result -> no process again (start may run again).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

#include "pal/ChildResult.h"
#include "pal/ExecPlan.h"
#include "pal/Shepherd.h"
#include "pal/UniqueFd.h"

namespace qel::proc {

class Child;

// Told on the Shepherd's thread, without its lock, once the child's exit code is recorded;
// it may call wait on the child, whose result is there already.
class ChildCallback {
 public:
  virtual ~ChildCallback() = default;
  virtual void childExited(Child& child) = 0;
};

class Child {
 public:
  Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Neither waits for the process nor ends it. A child with a notify callback must stay
  // until its process has ended.
  ~Child();

  // Element 0 of the arguments.
  void setExecutable(const std::string& executable);
  // withExecutable: list replaces all arguments, else all but element 0. An empty result
  // becomes one empty argument.
  void setArguments(const std::vector<std::string>& list, bool withExecutable = false);
  const std::vector<std::string>& arguments() const { return arguments_; }
  // "NAME=value" entries; empty: the child gets this process's environment.
  void setEnvironment(std::vector<std::string> entries) { environment_ = std::move(entries); }
  // Empty: this process's current directory.
  void setWorkingDirectory(std::string directory) { workingDirectory_ = std::move(directory); }
  // The child runs on processors 0 to n - 1, n = the number of entries (at most 32).
  void setAffinity(std::vector<bool> processors) { affinity_ = std::move(processors); }

  // The child runs as this user, with the groups the group database gives the user name
  // (as initgroups sets them), looked up here; the process needs the right to switch (root).
  // OsError when the groups cannot be read.
  void setUser(uid_t uid, gid_t gid, const std::string& name);

  // The program gets this signal when its parent ends. The kernel sends it when the thread
  // that started the program ends, and again for each thread that takes over as its parent
  // (the last one: this process ends), so a program that must outlive such a thread checks
  // getppid() when the signal comes. It survives the user switch of setUser and the exec of
  // a program without set-user-ID bits. 0: none.
  void setParentDeathSignal(int signal) { parentDeathSignal_ = signal; }

  // A descriptor of the caller's for the child's standard stream (it must stay open until
  // start has returned), or -1 for this process's own.
  void setStdin(int fd);
  void setStdout(int fd);
  void setStderr(int fd);
  // The stream on /dev/null (opened here; OsError when that fails).
  void emptyStdin();
  void silenceStdout();
  void silenceStderr();

  // RuntimeError "Can't set notify callback if child is already running" while a process
  // belongs to the object.
  void setNotifyCallback(ChildCallback* callback);

  // UsageError "No executable specified" for an empty executable; RuntimeError "Too many
  // CPU affinity settings" for more than 32 processors; the Shepherd's RuntimeError when
  // it watches as many children as it can; OsError when the program cannot be started
  // (2: not found). replaceCurrent: this process becomes the program (execve in place,
  // same pid) and start returns only by raising.
  void start(bool replaceCurrent = false);
  // Waits for the end and takes the result; withTimeout: at most timeoutMs milliseconds, a
  // result {0, false, false} when the time runs out (the child stays and can be waited for
  // again). UsageError "tried to wait on non-existant child" without a process.
  ChildResult wait(bool withTimeout = false, std::uint64_t timeoutMs = 0);

  std::uint32_t pid() const { return pid_; }
  bool isRunning() const { return pid_ != 0; }
  // Calls the notify callback, when there is one, with this child.
  void notifyExited();

 private:
  // A standard stream: a descriptor of the caller's, or /dev/null opened here.
  struct Stream {
    int fd = -1;
    UniqueFd nullDevice;
  };
  static void useCallerFd(Stream& stream, int fd);
  static void useNullDevice(Stream& stream, int flags);
  void forgetProcess();

  std::vector<bool> affinity_;
  std::vector<std::string> environment_;
  std::vector<std::string> arguments_{std::string()};
  std::string workingDirectory_;
  ExecPlan::User user_;
  bool switchUser_ = false;
  int parentDeathSignal_ = 0;
  Stream stdin_;
  Stream stdout_;
  Stream stderr_;
  ChildCallback* notifyCallback_ = nullptr;
  std::shared_ptr<Shepherd> shepherd_;
  // Atomic: the Shepherd's thread forgets the process (a notify callback that waits) while
  // the owner may ask isRunning.
  std::atomic<ProcessHandle> handle_ = 0;
  std::atomic<std::uint32_t> pid_ = 0;
};

}  // namespace qel::proc
