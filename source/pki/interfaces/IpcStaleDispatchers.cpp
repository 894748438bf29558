#include "pki/interfaces/IpcStaleDispatchers.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include "pal/Dir.h"
#include "pal/FileSystem.h"
#include "pal/Text.h"
#include "pal/UniqueFd.h"
#include "pki/interfaces/IpcMessage.h"
#include "util/IpcPipe.h"

namespace {

constexpr std::string_view deletedSuffix = " (deleted)";

// glibc 2.36 declares neither call for C++.
qel::UniqueFd openProcess(pid_t pid) { return qel::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

bool signalProcess(const qel::UniqueFd& process, int signal) {
  return ::syscall(SYS_pidfd_send_signal, process.get(), signal, nullptr, 0) == 0;
}

// Whether the process ended within the bound.
bool endsWithin(const qel::UniqueFd& process, std::chrono::milliseconds bound) {
  pollfd ended{process.get(), POLLIN, 0};
  return ::poll(&ended, 1, static_cast<int>(bound.count())) == 1;
}

// A file of /proc; empty when it cannot be read.
std::string procFile(pid_t pid, const char* name) {
  try {
    return qel::fs::readFile("/proc/" + std::to_string(pid) + '/' + name);
  } catch (const std::exception&) {
    return {};
  }
}

pid_t parsePid(std::string_view text) {
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  return error == std::errc() && end == text.data() + text.size() && pid > 0 ? pid : 0;
}

// The real user of the process ("Uid:" of its status); nothing when unreadable.
bool realUser(pid_t pid, uid_t* uid) {
  std::istringstream status(procFile(pid, "status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Uid:")) {
      std::istringstream fields(line.substr(4));
      unsigned long value = 0;
      if (fields >> value) {
        *uid = static_cast<uid_t>(value);
        return true;
      }
    }
  }
  return false;
}

// The parent of the process (after the last ')' of its stat line: state, parent).
pid_t parentOf(pid_t pid) {
  const std::string stat = procFile(pid, "stat");
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) {
    return 0;
  }
  std::istringstream rest(stat.substr(close + 1));
  char state = 0;
  long parent = 0;
  return rest >> state >> parent && parent > 0 ? static_cast<pid_t>(parent) : 0;
}

// The program's path without symbolic links; the path itself when it cannot be resolved.
std::string resolved(const std::string& path) {
  char buffer[PATH_MAX];
  return ::realpath(path.c_str(), buffer) != nullptr ? std::string(buffer) : path;
}

}  // namespace

IpcStaleDispatchers::IpcStaleDispatchers(std::string directory, uid_t user, std::string program, LogLine log)
    : directory_(std::move(directory)), user_(user), program_(resolved(program)), log_(std::move(log)) {}

pid_t IpcStaleDispatchers::endedServiceOf(pid_t pid) const {
  uid_t uid = 0;
  if (!realUser(pid, &uid) || uid != user_) {
    return 0;
  }
  std::string executable;
  try {
    executable = qel::fs::readLink("/proc/" + std::to_string(pid) + "/exe");
  } catch (const std::exception&) {
    return 0;
  }
  // A program replaced since the dispatcher started is still the dispatcher program.
  if (executable.ends_with(deletedSuffix)) {
    executable.resize(executable.size() - deletedSuffix.size());
  }
  if (executable != program_) {
    return 0;
  }
  // Its command line: the program, the entry, the service's user and process.
  std::vector<std::string> arguments;
  qel::split(procFile(pid, "cmdline"), '\0', arguments, false, true);
  if (arguments.size() < 4 || arguments[1] != ipcStartEntry) {
    return 0;
  }
  const pid_t service = parsePid(arguments[3]);
  const pid_t parent = parentOf(pid);
  return service != 0 && parent != 0 && parent != service ? service : 0;
}

int IpcStaleDispatchers::stop(std::chrono::milliseconds bound) {
  std::vector<std::string> names;
  try {
    qel::fs::Dir directory;
    directory.open(directory_);
    while (directory.next()) {
      names.push_back(directory.name());
    }
  } catch (const std::exception&) {
    return 0;  // no directory: no instances
  }
  int stopped = 0;
  for (const std::string& name : names) {
    const pid_t toUser = ipcInstanceDispatcher(name, ipcPipeToUser);
    const pid_t pid = toUser != 0 ? toUser : ipcInstanceDispatcher(name, ipcPipeToService);
    if (pid == 0) {
      continue;
    }
    const qel::UniqueFd process = openProcess(pid);
    if (!process) {
      removeUnserved(name);  // the dispatcher is gone
      continue;
    }
    const pid_t service = toUser != 0 ? endedServiceOf(pid) : 0;
    if (service == 0) {
      continue;
    }
    log_(qel::format("IPC: stopping the ipc dispatcher process %d left behind by the ended service %d",
                     static_cast<int>(pid), static_cast<int>(service)));
    ++stopped;
    if (signalProcess(process, SIGTERM) && !endsWithin(process, bound) && signalProcess(process, SIGKILL)) {
      endsWithin(process, bound);
    }
    removeUnserved(name);
    removeUnserved(std::string(ipcPipeToService) + '.' + std::to_string(pid));
  }
  return stopped;
}

void IpcStaleDispatchers::removeUnserved(const std::string& name) const {
  const std::string path = directory_ + '/' + name;
  if (!qel::IpcPipe::isServed(path)) {
    ::unlink(path.c_str());
  }
}
