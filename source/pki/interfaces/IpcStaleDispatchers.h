// The dispatchers of a user that services left behind when they ended: each is found by the
// instance of its pipe in the user's directory of the IPC directory, and ended only when it
// is the dispatcher program, running as that user, for a service that is no longer its
// parent. Pipe instances of processes that are gone and that nobody serves are removed.
//
// The process is held by a pidfd from before the checks until the signal, so a process id
// that is used again in between is never signalled.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

class IpcStaleDispatchers {
 public:
  using LogLine = std::function<void(const std::string& text)>;

  // directory: the user's directory of pipe instances; program: the dispatcher program's
  // path; log: receives a line for each dispatcher ended.
  IpcStaleDispatchers(std::string directory, uid_t user, std::string program, LogLine log);

  // Ends each stale dispatcher: SIGTERM, and SIGKILL when it has not ended within the bound
  // (then waits up to the bound again). The number of dispatchers signalled.
  int stop(std::chrono::milliseconds bound);

  // The service a running dispatcher of this user and program was started for, when that
  // service is no longer its parent; 0 otherwise (also when the process cannot be read).
  pid_t endedServiceOf(pid_t pid) const;

 private:
  void removeUnserved(const std::string& name) const;

  std::string directory_;
  uid_t user_;
  std::string program_;
  LogLine log_;
};
