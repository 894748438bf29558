#include "util/OsSync.h"

#include <fcntl.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "pal/NamedEvent.h"
#include "pal/NamedObject.h"
#include "util/OsNamedObject.h"
#include "util/OsObject.h"
#include "util/OsText.h"

namespace {

using osdetail::Take;
using osdetail::ThreadRecord;
using ThreadPtr = std::shared_ptr<ThreadRecord>;

constexpr unsigned globalNameLimit = 120;

class Semaphore final : public osdetail::Waitable {
 public:
  explicit Semaphore(int count) : count_(count) {}
  bool ready(const ThreadPtr&) override { return count_ > 0; }
  Take take(const ThreadPtr&) override {
    --count_;
    return Take::taken;
  }
  // Under the state lock.
  bool release() {
    if (count_ >= maxCount) {
      return false;
    }
    ++count_;
    return true;
  }

  static constexpr int maxCount = 1;

 private:
  int count_;
};

// A semaphore shared between processes by name.
class NamedSemaphore final : public osdetail::Waitable {
 public:
  NamedSemaphore(std::string name, sem_t* sem, qel::UniqueFd lockFd)
      : name_(std::move(name)), sem_(sem), lockFd_(std::move(lockFd)) {}
  ~NamedSemaphore() override {
    ::sem_close(sem_);
    if (qel::isLastUser(lockFd_.get())) {
      ::sem_unlink(name_.c_str());
    }
  }

  bool ready(const ThreadPtr&) override { return value() > 0; }
  Take take(const ThreadPtr&) override { return ::sem_trywait(sem_) == 0 ? Take::taken : Take::missed; }
  void giveBack() override { ::sem_post(sem_); }
  bool external() const override { return true; }

  // Two processes releasing at the same moment could both pass the test; releasing is the
  // owner's business, so that does not happen in correct use.
  bool release() { return value() < Semaphore::maxCount && ::sem_post(sem_) == 0; }

 private:
  int value() {
    int value = 0;
    return ::sem_getvalue(sem_, &value) == 0 ? value : 0;
  }

  std::string name_;
  sem_t* sem_;
  qel::UniqueFd lockFd_;  // closed after the name is gone
};

// An auto-reset event of this process, or one shared between processes by name.
class Event final : public osdetail::Waitable {
 public:
  Event() = default;
  explicit Event(std::unique_ptr<qel::NamedEvent> shared) : shared_(std::move(shared)) {}

  bool ready(const ThreadPtr&) override { return shared_ ? shared_->isSet() : signalled_; }
  Take take(const ThreadPtr&) override {
    if (shared_) {
      return shared_->tryTake() ? Take::taken : Take::missed;  // another process was faster
    }
    signalled_ = false;  // auto-reset: one waiter per signal
    return Take::taken;
  }
  // Only external objects are given back; a manual-reset event kept its state.
  void giveBack() override {
    if (!shared_->manualReset()) {
      shared_->set();
    }
  }
  bool external() const override { return shared_ != nullptr; }

  void set(bool on) {
    if (!shared_) {
      signalled_ = on;
    } else if (on) {
      shared_->set();
    } else {
      shared_->reset();
    }
  }

 private:
  std::unique_ptr<qel::NamedEvent> shared_;
  bool signalled_ = false;
};

class Mutex final : public osdetail::Waitable {
 public:
  bool ready(const ThreadPtr& thread) override { return !owner_ || owner_ == thread || !owner_->alive; }
  Take take(const ThreadPtr& thread) override {
    if (owner_ == thread) {
      ++depth_;
      return Take::taken;
    }
    const bool abandoned = owner_ != nullptr;  // ready() let it through: its owner ended
    owner_ = thread;
    depth_ = 1;
    return abandoned ? Take::abandoned : Take::taken;
  }
  bool release(const ThreadPtr& thread) {
    if (owner_ != thread) {
      return false;
    }
    if (--depth_ == 0) {
      owner_.reset();
    }
    return true;
  }

 private:
  ThreadPtr owner_;
  unsigned depth_ = 0;
};

// Where sem_open keeps the semaphore of a name (see sem_overview(7)).
std::string semaphoreFile(const std::string& posixName) { return "/dev/shm/sem." + posixName.substr(1); }

// Opens (or, with create, creates) a named semaphore and joins its users.
std::shared_ptr<NamedSemaphore> openNamedSemaphore(const char* name, bool create, int initialCount, int flags) {
  const std::string posixName = osdetail::posixObjectName(name);
  if (posixName.empty()) {
    return nullptr;
  }
  const std::string file = semaphoreFile(posixName);
  const auto openFile = [&file] { return ::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW); };
  const qel::NamedObjectSteps steps{
      .openExisting = openFile,
      .createExclusive =
          [&] {
            const mode_t mode = osdetail::objectMode(flags);
            sem_t* made = ::sem_open(posixName.c_str(), O_CREAT | O_EXCL, mode, static_cast<unsigned>(initialCount));
            if (made == SEM_FAILED) {
              return -1;
            }
            ::sem_close(made);
            const int fd = openFile();
            if (fd >= 0) {
              ::fchmod(fd, mode);  // sem_open's mode went through the umask
            }
            return fd;
          },
      .removeName = [&posixName] { ::sem_unlink(posixName.c_str()); },
  };
  qel::JoinedObject joined = qel::joinNamedObject(steps, create);
  if (!joined.fd) {
    return nullptr;
  }
  // While this process holds its lock nobody removes the name, so this opens the file that
  // was locked.
  sem_t* sem = ::sem_open(posixName.c_str(), 0);
  if (sem == SEM_FAILED) {
    osdetail::failFromErrno();
    return nullptr;
  }
  return std::make_shared<NamedSemaphore>(posixName, sem, std::move(joined.fd));
}

// Stores a new handle of object in *out; 1 when there is one.
int handOut(OsHandle* out, std::shared_ptr<OsObject> object) {
  *out = object ? osdetail::addHandle(std::move(object)) : nullptr;
  return *out != nullptr ? 1 : 0;
}

int notSupportedByName(OsHandle* out) {
  if (out == nullptr) {
    return 0;
  }
  *out = nullptr;
  return osdetail::fail(qel::winerr::notSupported);
}

// Opens (or, with create, creates) an auto-reset event shared between processes by name.
int openNamedEvent(OsHandle* out, const char* name, bool create, int flags) {
  if (out == nullptr) {
    return 0;
  }
  *out = nullptr;
  if (name == nullptr) {
    return osdetail::fail(qel::winerr::invalidName);
  }
  char global[128];
  try {
    const auto open = create ? qel::NamedEvent::Open::orCreate : qel::NamedEvent::Open::existingOnly;
    auto shared = std::make_unique<qel::NamedEvent>(OsGlobalObjectName(name, global, sizeof global), open, false,
                                                    false, osdetail::objectMode(flags));
    return handOut(out, std::make_shared<Event>(std::move(shared)));
  } catch (const qel::Exception& e) {
    return osdetail::failFromException(e);
  }
}

// Runs action on the object of handle h under the state lock; wakes waiters when it
// succeeded. action returns the error code to report, 0 for success.
template <class T, class Action>
int changeObject(OsHandle h, Action action) {
  auto& s = osdetail::state();
  {
    std::lock_guard lock(s.lock);
    const auto object = osdetail::findLockedAs<T>(h);
    if (!object) {
      return 0;
    }
    if (const qel::WinErrorCode error = action(*object); error != qel::winerr::success) {
      return osdetail::fail(error);
    }
  }
  s.changed.notify_all();
  return 1;
}

}  // namespace

const char* OsGlobalObjectName(const char* name, char* buf, unsigned size) {
  if (name == nullptr || name[0] == '\0' || std::strlen(name) >= globalNameLimit || buf == nullptr) {
    return name;
  }
  SafeSnprintf(buf, size, "Global\\%s", name);
  return buf;
}

int OsCreateSemaphore(OsHandle* out, const char* name, int initialCount, int flags) {
  if (out == nullptr) {
    return 0;
  }
  if (initialCount < 0 || initialCount > Semaphore::maxCount) {
    *out = nullptr;
    return osdetail::fail(qel::winerr::invalidParameter);
  }
  if (name == nullptr) {
    return handOut(out, std::make_shared<Semaphore>(initialCount));
  }
  return handOut(out, openNamedSemaphore(name, true, initialCount, flags));
}

int OsOpenSemaphore(OsHandle* out, const char* name) {
  if (out == nullptr) {
    return 0;
  }
  return handOut(out, openNamedSemaphore(name, false, 0, 0));
}

int OsReleaseSemaphore(OsHandle h) {
  {
    std::lock_guard lock(osdetail::state().lock);
    if (const auto named = std::dynamic_pointer_cast<NamedSemaphore>(osdetail::findLocked(h))) {
      return named->release() ? 1 : osdetail::fail(qel::winerr::tooManyPosts);
    }
  }
  return changeObject<Semaphore>(
      h, [](Semaphore& sem) { return sem.release() ? qel::winerr::success : qel::winerr::tooManyPosts; });
}

int OsCreateEvent(OsHandle* out, const char* name, int flags) {
  if (out != nullptr && name == nullptr) {
    return handOut(out, std::make_shared<Event>());
  }
  return openNamedEvent(out, name, true, flags);
}

int OsOpenEvent(OsHandle* out, const char* name) { return openNamedEvent(out, name, false, 0); }

int OsSetEvent(OsHandle h) {
  return changeObject<Event>(h, [](Event& event) {
    event.set(true);
    return qel::winerr::success;
  });
}

int OsResetEvent(OsHandle h) {
  return changeObject<Event>(h, [](Event& event) {
    event.set(false);
    return qel::winerr::success;
  });
}

// Mutexes exist only within the process: a name has no user to share it with.
int OsCreateMutex(OsHandle* out, const char* name, int /*flags*/) {
  if (out == nullptr || name != nullptr) {
    return notSupportedByName(out);
  }
  return handOut(out, std::make_shared<Mutex>());
}

int OsOpenMutex(OsHandle* out, const char* /*name*/) { return notSupportedByName(out); }

int OsReleaseMutex(OsHandle h) {
  const auto& thread = osdetail::currentThread();
  return changeObject<Mutex>(
      h, [&](Mutex& mutex) { return mutex.release(thread) ? qel::winerr::success : qel::winerr::notOwner; });
}
