/*
 * Keeps the process-wide table of handles and runs waits on the objects behind them. Each handle
 * is the address of its object, and one never-destroyed table maps it to a shared_ptr under the
 * single state lock. OsWaitForObjects looks up every handle under that lock and then loops: it
 * tries to satisfy the wait, and otherwise sleeps on the state's condition variable until a change
 * is announced or the deadline passes. Waits that include an external object wake every 5 ms to
 * re-check. Each thread's record is marked dead when the thread ends, so that its mutexes can be
 * taken as abandoned.
 */
#include "util/OsHandle.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <unordered_map>
#include <vector>

#include "pal/FsError.h"
#include "pal/OsError.h"
#include "util/OsObject.h"

OsObject::~OsObject() = default;

namespace osdetail {
namespace {

using Clock = std::chrono::steady_clock;
using Objects = std::vector<std::shared_ptr<Waitable>>;

// How often a wait re-checks objects that are signalled from outside the process.
constexpr auto externalPollInterval = std::chrono::milliseconds(5);

// The map holds one reference to each registered object, keyed by the same address that serves as
// its handle; a wait or lookup that copies the shared_ptr keeps the object alive after
// OsCloseHandle.
struct Table {
  State state;
  std::unordered_map<const OsObject*, std::shared_ptr<OsObject>> handles;
};

// Never destroyed: threads may still close handles or end while the process exits.
Table& table() {
  static Table* const instance = new Table;
  return *instance;
}

// Marks the thread's record dead when the thread ends and wakes the waiters, one of which
// may now take an abandoned mutex.
struct ThreadRecordHolder {
  std::shared_ptr<ThreadRecord> record = std::make_shared<ThreadRecord>();
  ~ThreadRecordHolder() {
    State& s = state();
    {
      std::lock_guard lock(s.lock);
      // The flag changes under the state lock because ready and take read it under that same lock;
      // waiters are woken only after the lock is released.
      record->alive = false;
    }
    s.changed.notify_all();
  }
};

// Takes all objects or none. External objects go first: they are the only ones that can
// miss, and giving them back is harmless.
std::optional<unsigned> takeAll(const Objects& objects, const std::shared_ptr<ThreadRecord>& thread) {
  // The indices start as 0..n-1, and stable_partition puts external objects first while keeping
  // their relative order: [mutex, named semaphore, event] gives the order [1, 0, 2].
  std::vector<std::size_t> order(objects.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    order[i] = i;
  }
  std::stable_partition(order.begin(), order.end(), [&](std::size_t i) { return objects[i]->external(); });

  std::optional<unsigned> abandoned;
  for (std::size_t k = 0; k < order.size(); ++k) {
    const Take took = objects[order[k]]->take(thread);
    // On a miss only the objects already taken (positions before k) are given back, and the caller
    // keeps waiting.
    if (took == Take::missed) {
      for (std::size_t j = 0; j < k; ++j) {
        objects[order[j]]->giveBack();
      }
      return std::nullopt;
    }
    // The lowest handle index among abandoned mutexes is reported, whatever the order of taking:
    // abandoned mutexes at indices 3 and 1 give 0x80 + 1.
    if (took == Take::abandoned && (!abandoned || order[k] < *abandoned)) {
      abandoned = static_cast<unsigned>(order[k]);
    }
  }
  return abandoned ? OS_WAIT_ABANDONED_0 + *abandoned : OS_WAIT_OBJECT_0;
}

// One pass over the objects: the wait result when the wait is satisfied now.
std::optional<unsigned> tryWait(const Objects& objects, bool waitAll, const std::shared_ptr<ThreadRecord>& thread) {
  if (waitAll) {
    // Nothing is taken unless every object looks ready; only an external object can still miss
    // inside takeAll.
    const bool allReady = std::all_of(objects.begin(), objects.end(), [&](const auto& o) { return o->ready(thread); });
    return allReady ? takeAll(objects, thread) : std::nullopt;
  }
  // In a wait for one object, the first ready object in handle order wins; if an external object
  // misses, the pass moves on to the next one.
  for (unsigned i = 0; i < objects.size(); ++i) {
    if (objects[i]->ready(thread)) {
      switch (objects[i]->take(thread)) {
        case Take::taken: return OS_WAIT_OBJECT_0 + i;
        case Take::abandoned: return OS_WAIT_ABANDONED_0 + i;
        case Take::missed: break;
      }
    }
  }
  return std::nullopt;
}

// The caller must hold the state lock through this lock object; the condition-variable waits
// release it while sleeping.
unsigned waitLocked(std::unique_lock<std::mutex>& lock, const Objects& objects, bool waitAll, unsigned ms) {
  const auto& thread = currentThread();
  const bool polled = std::any_of(objects.begin(), objects.end(), [](const auto& o) { return o->external(); });
  const auto deadline =
      ms == OS_INFINITE ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(ms);
  State& s = state();
  for (;;) {
    // The objects are checked before the deadline, so ms 0 still makes one pass before it reports
    // a timeout.
    if (const auto result = tryWait(objects, waitAll, thread)) {
      return *result;
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      return OS_WAIT_TIMEOUT;
    }
    // With an external object the sleep is cut to 5 ms: a deadline 100 ms away still wakes after 5
    // ms for a new pass.
    const auto until = polled ? std::min(deadline, now + externalPollInterval) : deadline;
    if (until == Clock::time_point::max()) {
      s.changed.wait(lock);
    } else {
      s.changed.wait_until(lock, until);
    }
  }
}

// Compares the handle values on a sorted copy; count is at most 64 here.
bool hasDuplicates(const OsHandle* handles, unsigned count) {
  std::vector<const OsObject*> sorted(handles, handles + count);
  std::sort(sorted.begin(), sorted.end());
  return std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
}

// On failure *result receives the thread's last error rather than a wait code, and the return
// value is 0.
int reportWait(unsigned waitResult, unsigned* result) {
  if (waitResult == OS_WAIT_FAILED) {
    if (result != nullptr) {
      *result = qel::lastError();
    }
    return 0;
  }
  if (result != nullptr) {
    *result = waitResult;
  }
  return 1;
}

}  // namespace

State& state() { return table().state; }

const std::shared_ptr<ThreadRecord>& currentThread() {
  // The holder is created on the thread's first call; its destructor runs when the thread ends and
  // marks the record dead.
  thread_local ThreadRecordHolder holder;
  return holder.record;
}

OsHandle addHandle(std::shared_ptr<OsObject> object) {
  OsObject* handle = object.get();
  std::lock_guard lock(state().lock);
  // emplace leaves the map unchanged when the same address is already registered.
  table().handles.emplace(handle, std::move(object));
  return handle;
}

// Returns a copy of the stored shared_ptr, so the object survives a concurrent close once the lock
// is released.
std::shared_ptr<OsObject> findLocked(OsHandle handle) {
  const auto& handles = table().handles;
  if (const auto it = handles.find(handle); it != handles.end()) {
    return it->second;
  }
  qel::setLastError(qel::winerr::invalidHandle);
  return nullptr;
}

int fail(qel::WinErrorCode code) {
  qel::setLastError(code);
  return 0;
}

int failFromErrno(qel::ErrnoContext context) {
  qel::setLastErrorFromErrno(errno, context);
  return 0;
}

qel::WinErrorCode codeOf(const qel::Exception& e) {
  // The cause chain is walked from the outermost exception, and the first FsError or OsError
  // supplies the code; with neither, the code is invalidFunction.
  for (const qel::Exception* link = &e; link != nullptr; link = link->cause()) {
    if (const auto* fsError = dynamic_cast<const qel::FsError*>(link)) {
      return fsError->code();
    }
    if (const auto* osError = dynamic_cast<const qel::OsError*>(link)) {
      return osError->code();
    }
  }
  return qel::winerr::invalidFunction;
}

int failFromException(const qel::Exception& e) { return fail(codeOf(e)); }

}  // namespace osdetail

int OsWaitForObjects(const OsHandle* handles, unsigned count, int waitAll, unsigned ms, unsigned* result) {
  using namespace osdetail;
  // Declared before the lock: the objects are released after it, as their destructors may
  // take it themselves.
  Objects objects;
  std::unique_lock lock(state().lock);
  unsigned waitResult = OS_WAIT_FAILED;
  // A null array, zero handles or more than 64 fail with invalidParameter before any lookup.
  if (handles == nullptr || count == 0 || count > OS_MAXIMUM_WAIT_OBJECTS) {
    qel::setLastError(qel::winerr::invalidParameter);
  } else {
    for (unsigned i = 0; i < count; ++i) {
      // The lookup stops at the first unknown or non-waitable handle, with invalidHandle set; the
      // size check below then leaves the result at OS_WAIT_FAILED.
      auto object = findLockedAs<Waitable>(handles[i]);
      if (!object) {
        break;
      }
      objects.push_back(std::move(object));
    }
    if (objects.size() == count) {
      // A repeated handle is refused only in a wait for all; a wait for one accepts it.
      if (waitAll != 0 && hasDuplicates(handles, count)) {
        qel::setLastError(qel::winerr::invalidParameter);  // one object twice in a wait for all
      } else {
        waitResult = waitLocked(lock, objects, waitAll != 0, ms);
      }
    }
  }
  lock.unlock();
  return reportWait(waitResult, result);
}

int OsWaitForObject(OsHandle h, unsigned ms, unsigned* result) { return OsWaitForObjects(&h, 1, 0, ms, result); }

int OsCloseHandle(OsHandle h) {
  using namespace osdetail;
  std::shared_ptr<OsObject> closing;
  {
    std::lock_guard lock(state().lock);
    auto& handles = table().handles;
    const auto it = handles.find(h);
    if (it == handles.end()) {
      return fail(qel::winerr::invalidHandle);
    }
    // Moving the reference out of the map lets the object's destructor run after the lock has been
    // released, and only if no waiter still holds a copy.
    closing = std::move(it->second);
    handles.erase(it);
  }
  return 1;  // the object goes when its last waiter lets it go, outside the lock
}
