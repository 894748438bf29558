// An event object: set, reset, and waits that an auto-reset event ends by resetting it (one
// waiter per set).
//
// An event without a name belongs to this process: an eventfd, whose descriptor can be
// polled together with others (the child-process watcher waits on it beside the children's
// pidfds); it reads as ready while the event is set. An event with a name is shared with
// every process of the machine that names it (NamedEvent): the first one makes it with the
// kind and state it asks for, the others get it as it is.
#pragma once

#include <cstdint>
#include <memory>

#include "pal/NamedEvent.h"
#include "pal/UniqueFd.h"

namespace qel {

class Event {
 public:
  // name: null for an event of this process only; otherwise see NamedEvent, whose OsError
  // the constructor passes on. Other failures raise OsError with the errno's code.
  Event(bool manualReset, bool initialState, const char* name = nullptr);
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void set();
  void reset();
  // Waits until the event is set, at most timeoutMs milliseconds (negative: no limit);
  // false on time-out. An auto-reset event is reset by the wait that returns true.
  bool wait(std::int64_t timeoutMs = -1);

  // The kind of the event; for a named event the kind its creator gave it.
  bool manualReset() const { return manualReset_; }
  // For poll(): readable while the event is set. -1 for a named event, which other
  // processes set: wait() is the way to wait for it.
  int handle() const { return fd_.get(); }

 private:
  // Takes the set state (auto-reset); false when another waiter took it first.
  bool take();

  std::unique_ptr<NamedEvent> shared_;
  UniqueFd fd_;
  bool manualReset_;
};

}  // namespace qel
