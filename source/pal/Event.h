// An event object over an eventfd: set, reset, and waits that an auto-reset event ends by
// resetting it (one waiter per set). Its descriptor can be polled together with others
// (the child-process watcher waits on it beside the children's pidfds); it reads as ready
// while the event is set.
#pragma once

#include <cstdint>

#include "pal/UniqueFd.h"

namespace qel {

class Event {
 public:
  // name: a named event would be shared between processes; there is no such event here,
  // and a name raises OsError 50. Other failures raise OsError with the errno's code.
  Event(bool manualReset, bool initialState, const char* name = nullptr);
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void set();
  void reset();
  // Waits until the event is set, at most timeoutMs milliseconds (negative: no limit);
  // false on time-out. An auto-reset event is reset by the wait that returns true.
  bool wait(std::int64_t timeoutMs = -1);

  bool manualReset() const { return manualReset_; }
  // For poll(): readable while the event is set.
  int handle() const { return fd_.get(); }

 private:
  // Takes the set state (auto-reset); false when another waiter took it first.
  bool take();

  UniqueFd fd_;
  bool manualReset_;
};

}  // namespace qel
