#include "pal/NamedEvent.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <utility>

#include "pal/Clock.h"
#include "pal/NamedObject.h"
#include "pal/OsError.h"

namespace qel {

// The event as it lies in the shared memory.
struct NamedEvent::State {
  std::uint32_t magic;
  std::uint32_t signalled;    // 0 or 1; the futex word the waiters sleep on
  std::uint32_t manualReset;  // 0 or 1, fixed by the creator
};

namespace {

constexpr std::uint32_t stateMagic = 0x51455654;  // "QEVT"

std::atomic_ref<std::uint32_t> word(std::uint32_t& field) { return std::atomic_ref<std::uint32_t>(field); }

// Sleeps while *address holds expected, at most timeout (null: no limit). A futex of shared
// memory (not process-private), so that a wake in another process reaches the sleeper.
void futexWait(std::uint32_t* address, std::uint32_t expected, const timespec* timeout) {
  if (::syscall(SYS_futex, address, FUTEX_WAIT, expected, timeout, nullptr, 0) != 0 && errno != EAGAIN &&
      errno != EINTR && errno != ETIMEDOUT) {
    raiseErrno();
  }
}

void futexWakeAll(std::uint32_t* address) { ::syscall(SYS_futex, address, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0); }

bool writeWhole(int fd, const void* data, std::size_t size) {
  ssize_t written;
  do {
    written = ::pwrite(fd, data, size, 0);
  } while (written < 0 && errno == EINTR);
  if (written >= 0 && static_cast<std::size_t>(written) != size) {
    errno = ENOSPC;
    return false;
  }
  return written >= 0;
}

}  // namespace

NamedEvent::NamedEvent(std::string_view name, Open open, bool manualReset, bool initialState, mode_t mode)
    : posixName_(posixObjectName(name, "event.")) {
  if (posixName_.empty()) {
    throw OsError(lastError());
  }
  const State initial{stateMagic, initialState ? 1U : 0U, manualReset ? 1U : 0U};
  const NamedObjectSteps steps{
      .openExisting = [this] { return ::shm_open(posixName_.c_str(), O_RDWR | O_CLOEXEC, 0); },
      .createExclusive =
          [&] {
            UniqueFd fd(::shm_open(posixName_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode));
            // shm_open's mode went through the umask. The state is whole before the creator
            // takes its lock, so no opener sees it half made.
            if (fd && (::fchmod(fd.get(), mode) != 0 || !writeWhole(fd.get(), &initial, sizeof initial))) {
              const int error = errno;
              fd.reset();
              errno = error;
            }
            return fd.release();
          },
      .removeName = [this] { ::shm_unlink(posixName_.c_str()); },
  };
  JoinedObject joined = joinNamedObject(steps, open == Open::orCreate);
  if (!joined.fd) {
    throw OsError(lastError());
  }
  fd_ = std::move(joined.fd);
  created_ = joined.created;
  try {
    attach();
  } catch (...) {
    leave();
    throw;
  }
}

NamedEvent::~NamedEvent() { leave(); }

void NamedEvent::attach() {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) {
    raiseErrno();
  }
  if (st.st_size != static_cast<off_t>(sizeof(State))) {
    throw OsError(winerr::invalidHandle);  // the name holds something else
  }
  void* view = ::mmap(nullptr, sizeof(State), PROT_READ | PROT_WRITE, MAP_SHARED, fd_.get(), 0);
  if (view == MAP_FAILED) {
    raiseErrno();
  }
  state_ = static_cast<State*>(view);
  if (state_->magic != stateMagic) {
    throw OsError(winerr::invalidHandle);
  }
}

void NamedEvent::leave() noexcept {
  if (state_ != nullptr) {
    ::munmap(state_, sizeof(State));
    state_ = nullptr;
  }
  if (fd_ && isLastUser(fd_.get())) {
    ::shm_unlink(posixName_.c_str());
  }
  fd_.reset();
}

bool NamedEvent::manualReset() const { return state_->manualReset != 0; }

void NamedEvent::set() {
  // Nobody sleeps while the event is set: only a change from not set needs a wake.
  if (word(state_->signalled).exchange(1) == 0) {
    futexWakeAll(&state_->signalled);
  }
}

void NamedEvent::reset() { word(state_->signalled).store(0); }

bool NamedEvent::isSet() const { return word(state_->signalled).load() != 0; }

bool NamedEvent::tryTake() {
  if (manualReset()) {
    return isSet();
  }
  std::uint32_t expected = 1;
  return word(state_->signalled).compare_exchange_strong(expected, 0);
}

bool NamedEvent::wait(std::int64_t timeoutMs) {
  const std::int64_t deadline = timeoutMs < 0 ? -1 : time::tickCountMs() + timeoutMs;
  for (;;) {
    if (tryTake()) {
      return true;
    }
    timespec remaining{};
    const timespec* limit = nullptr;
    if (deadline >= 0) {
      const std::int64_t left = deadline - time::tickCountMs();
      if (left <= 0) {
        return false;
      }
      remaining.tv_sec = static_cast<time_t>(left / 1000);
      remaining.tv_nsec = static_cast<long>(left % 1000 * 1000000);
      limit = &remaining;
    }
    futexWait(&state_->signalled, 0, limit);
  }
}

}  // namespace qel
