// An event that processes share by name: set, reset, and waits that an auto-reset event ends
// by resetting it (one waiter per set), across every process of the machine that opens the
// name.
//
// The state lies in named shared memory ("/event.<name>") together with the event's kind;
// waiters sleep on it as a futex, so a set wakes them in any process. The first opener makes
// the event with the kind and state it asks for; a later opener gets the event as it is. The
// event lasts while a process holds it: the last one to let it go removes the name, and one
// left behind by processes that ended without closing it is made afresh (NamedObject.h).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "pal/UniqueFd.h"

namespace qel {

class NamedEvent {
 public:
  enum class Open { orCreate, existingOnly };

  // name: a "Global\" or "Local\" prefix is dropped (one namespace for the machine). mode:
  // the file mode of a new event (0600: its creator's user only). Raises OsError: 123 for a
  // name that cannot be one, 2 with existingOnly when there is no such event, 6 when the
  // name holds something that is not such an event; else the code of the errno.
  NamedEvent(std::string_view name, Open open, bool manualReset, bool initialState, mode_t mode = 0600);
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;
  ~NamedEvent();

  // True when this object made the event, false when it opened an existing one.
  bool created() const { return created_; }
  bool manualReset() const;

  void set();
  void reset();
  bool isSet() const;
  // A wait that returns at once: true when the event was set (an auto-reset event is reset).
  bool tryTake();
  // Waits until the event is set, at most timeoutMs milliseconds (negative: no limit); false
  // on time-out. An auto-reset event is reset by the wait that returns true.
  bool wait(std::int64_t timeoutMs = -1);

 private:
  struct State;

  void attach();
  // Unmaps the state and gives up this process's hold; the last holder removes the name.
  void leave() noexcept;

  std::string posixName_;
  UniqueFd fd_;  // holds this process's share of the event
  State* state_ = nullptr;
  bool created_ = false;
};

}  // namespace qel
