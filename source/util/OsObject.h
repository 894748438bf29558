// The objects behind OsHandle, for the Os* sources only.
//
// All in-process object state is guarded by one lock, and every change that may end a wait
// is announced on one condition variable: a wait for several objects at once then needs no
// more than re-checking them. Objects signalled from outside the process (named semaphores,
// child processes) cannot announce themselves; waits that include one re-check in short
// slices.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "pal/Exception.h"
#include "pal/WinError.h"
#include "util/OsHandle.h"

class OsObject {
 public:
  OsObject() = default;
  OsObject(const OsObject&) = delete;
  OsObject& operator=(const OsObject&) = delete;
  virtual ~OsObject();
};

namespace osdetail {

// One thread as an owner of mutexes; marked dead when the thread ends, so that a waiter can
// take over the mutex as abandoned.
struct ThreadRecord {
  bool alive = true;
};
// The calling thread's record.
const std::shared_ptr<ThreadRecord>& currentThread();

enum class Take { taken, abandoned, missed };

class Waitable : public OsObject {
 public:
  // Both under the state lock. ready: the object could be taken by thread now.
  virtual bool ready(const std::shared_ptr<ThreadRecord>& thread) = 0;
  // Takes a ready object; only external objects may miss (another process was faster).
  virtual Take take(const std::shared_ptr<ThreadRecord>& thread) = 0;
  // Undoes a take when a wait for all objects could not take the others.
  virtual void giveBack() {}
  // Signalled from outside this process: waits poll it.
  virtual bool external() const { return false; }
};

struct State {
  std::mutex lock;
  std::condition_variable changed;
};
State& state();

// Registers an object and returns its handle.
OsHandle addHandle(std::shared_ptr<OsObject> object);
// The object of a handle, or null when the handle is unknown (error 6 then set). Call under
// the state lock.
std::shared_ptr<OsObject> findLocked(OsHandle handle);

template <class T>
std::shared_ptr<T> findLockedAs(OsHandle handle) {
  auto object = std::dynamic_pointer_cast<T>(findLocked(handle));
  if (!object) {
    qel::setLastError(qel::winerr::invalidHandle);
  }
  return object;
}

// As findLockedAs, taking the state lock itself.
template <class T>
std::shared_ptr<T> findAs(OsHandle handle) {
  std::lock_guard lock(state().lock);
  return findLockedAs<T>(handle);
}

// Sets the thread's last error and gives 0, for the failure paths of the C-style functions.
int fail(qel::WinErrorCode code);
int failFromErrno(qel::ErrnoContext context = qel::ErrnoContext::file);
// The OS code an exception of the platform layer carries (the first in its cause chain).
qel::WinErrorCode codeOf(const qel::Exception& e);
int failFromException(const qel::Exception& e);

}  // namespace osdetail
