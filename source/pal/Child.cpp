/*
 * Collects a program's launch settings, turns them into an ExecPlan at start, and hands the
 * spawned process to a shared Shepherd that records its exit and may call the notify callback.
 * handle_, pid_ and shepherd_ together mark a running process; forgetProcess clears all three once
 * wait has taken the result or a failure leaves the process unwatched. Settings stay between runs,
 * so start can run again after the result has been taken.
 */
#include "pal/Child.h"

#include <fcntl.h>
#include <grp.h>

#include "pal/Exception.h"
#include "pal/ExecPlan.h"
#include "pal/OsError.h"

namespace qel::proc {
namespace {

constexpr std::size_t maxProcessors = 32;

}  // namespace

Child::Child() = default;

Child::~Child() = default;

void Child::setExecutable(const std::string& executable) { arguments_[0] = executable; }

void Child::setArguments(const std::vector<std::string>& list, bool withExecutable) {
  if (withExecutable) {
    arguments_ = list;
  } else {
    // Shrinks to element 0, keeping the executable, before the list is appended.
    arguments_.resize(1);
    arguments_.insert(arguments_.end(), list.begin(), list.end());
  }
  // An empty list with withExecutable would leave no element 0, which setExecutable and start
  // index unchecked.
  if (arguments_.empty()) {
    arguments_.emplace_back();
  }
}

void Child::useCallerFd(Stream& stream, int fd) {
  // Dropping an earlier /dev/null descriptor closes it, since the stream now uses the caller's.
  stream.nullDevice.reset();
  stream.fd = fd;
}

void Child::useNullDevice(Stream& stream, int flags) {
  UniqueFd device(::open("/dev/null", flags | O_CLOEXEC | O_NOCTTY));
  if (!device) {
    raiseErrno();
  }
  stream.fd = device.get();
  stream.nullDevice = std::move(device);
}

void Child::setStdin(int fd) { useCallerFd(stdin_, fd); }
void Child::setStdout(int fd) { useCallerFd(stdout_, fd); }
void Child::setStderr(int fd) { useCallerFd(stderr_, fd); }
void Child::emptyStdin() { useNullDevice(stdin_, O_RDONLY); }
void Child::silenceStdout() { useNullDevice(stdout_, O_WRONLY); }
void Child::silenceStderr() { useNullDevice(stderr_, O_WRONLY); }

void Child::setUser(uid_t uid, gid_t gid, const std::string& name) {
  // Starts with room for 32 groups; when getgrouplist needs more it reports the number in count
  // and the vector grows to it, so the loop normally runs twice at most. A count that does not
  // grow or exceeds 65536 is refused.
  std::vector<gid_t> groups(32);
  for (;;) {
    int count = static_cast<int>(groups.size());
    if (::getgrouplist(name.c_str(), gid, groups.data(), &count) >= 0) {
      groups.resize(static_cast<std::size_t>(count));
      break;
    }
    if (count <= static_cast<int>(groups.size()) || count > 65536) {
      throw OsError(winerr::invalidParameter);
    }
    groups.resize(static_cast<std::size_t>(count));
  }
  user_ = {uid, gid, std::move(groups)};
  switchUser_ = true;
}

void Child::setNotifyCallback(ChildCallback* callback) {
  if (isRunning()) {
    throw RuntimeError("Can't set notify callback if child is already running");
  }
  notifyCallback_ = callback;
}

void Child::start(bool replaceCurrent) {
  if (arguments_[0].empty()) {
    throw UsageError("No executable specified");
  }
  std::shared_ptr<Shepherd> shepherd = replaceCurrent ? nullptr : ensureShepherd();
  if (affinity_.size() > maxProcessors) {
    throw RuntimeError("Too many CPU affinity settings");
  }
  ExecPlan plan(arguments_[0], arguments_, environment_, workingDirectory_, {stdin_.fd, stdout_.fd, stderr_.fd},
                affinity_.size());
  if (switchUser_) {
    plan.setUser(user_);
  }
  plan.setParentDeathSignal(parentDeathSignal_);
  if (replaceCurrent) {
    plan.replaceCurrent();
  }
  // The slot is reserved before spawning and given back if spawn raises, so a failed start leaves
  // the Shepherd's count unchanged.
  const ProcessHandle handle = shepherd->reserveSlot();
  UniqueFd pidfd;
  pid_t pid = 0;
  try {
    pid = plan.spawn(pidfd);
  } catch (...) {
    shepherd->releaseSlot();
    throw;
  }
  // Known before the Shepherd may call back: the callback may wait for this child.
  handle_ = handle;
  pid_ = static_cast<std::uint32_t>(pid);
  shepherd_ = shepherd;
  try {
    shepherd->addChild(handle, std::move(pidfd), notifyCallback_ != nullptr ? this : nullptr);
  } catch (...) {
    shepherd->releaseSlot();  // out of memory: the child runs on, unwatched
    forgetProcess();
    throw;
  }
}

ChildResult Child::wait(bool withTimeout, std::uint64_t timeoutMs) {
  if (handle_ == 0) {
    throw UsageError("tried to wait on non-existant child");
  }
  std::uint32_t code = 0;
  try {
    if (!shepherd_->waitResult(handle_, code, withTimeout ? std::optional(timeoutMs) : std::nullopt)) {
      return {};
    }
  } catch (...) {
    forgetProcess();
    throw;
  }
  forgetProcess();
  // A child ended by SIGKILL has the exit code killedExitCode, so killed is derived from the code
  // alone.
  return {code, code == killedExitCode, true};
}

void Child::forgetProcess() {
  handle_ = 0;
  pid_ = 0;
  shepherd_.reset();
}

void Child::notifyExited() {
  if (notifyCallback_ != nullptr) {
    notifyCallback_->childExited(*this);
  }
}

}  // namespace qel::proc
