/*
 * Implements the event on a non-blocking eventfd, or forwards each call to NamedEvent when the
 * event has a name. Set adds to the counter, while reset and take empty it with one read. Waits
 * poll for readability until the deadline.
 */
#include "pal/Event.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <cerrno>

#include "pal/Clock.h"
#include "pal/OsError.h"

namespace qel {

Event::Event(bool manualReset, bool initialState, const char* name) : manualReset_(manualReset) {
  if (name != nullptr) {
    shared_ = std::make_unique<NamedEvent>(name, NamedEvent::Open::orCreate, manualReset, initialState);
    manualReset_ = shared_->manualReset();
    return;
  }
  // EFD_NONBLOCK turns an empty read or a full counter into EAGAIN instead of blocking, which
  // reset and take rely on.
  fd_.reset(::eventfd(initialState ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd_) {
    raiseErrno();
  }
}

void Event::set() {
  if (shared_) {
    shared_->set();
    return;
  }
  const std::uint64_t one = 1;
  // Repeated sets only raise the counter, and a single read clears all of it, so they still amount
  // to one set.
  while (::write(fd_.get(), &one, sizeof one) < 0) {
    if (errno == EAGAIN) {
      return;  // the counter is at its limit: set already
    }
    if (errno != EINTR) {
      raiseErrno();
    }
  }
}

void Event::reset() {
  if (shared_) {
    shared_->reset();
    return;
  }
  // Reading an eventfd takes its whole count.
  std::uint64_t count = 0;
  while (::read(fd_.get(), &count, sizeof count) < 0) {
    if (errno == EAGAIN) {
      return;  // not set
    }
    if (errno != EINTR) {
      raiseErrno();
    }
  }
}

bool Event::take() {
  std::uint64_t count = 0;
  for (;;) {
    // The read zeroes the counter. Another waiter woken by the same poll gets EAGAIN and returns
    // false.
    if (::read(fd_.get(), &count, sizeof count) >= 0) {
      return true;
    }
    if (errno == EAGAIN) {
      return false;
    }
    if (errno != EINTR) {
      raiseErrno();
    }
  }
}

bool Event::wait(std::int64_t timeoutMs) {
  if (shared_) {
    return shared_->wait(timeoutMs);
  }
  // Example: a 5000 ms timeout at tick 1000 gives deadline 6000.
  const std::int64_t deadline = timeoutMs < 0 ? -1 : time::tickCountMs() + timeoutMs;
  for (;;) {
    int pollTimeout = -1;
    if (deadline >= 0) {
      const std::int64_t remaining = deadline - time::tickCountMs();
      // At tick 7000 the remaining -1000 becomes a 0 ms poll; large values are capped to fit
      // poll's int.
      pollTimeout = static_cast<int>(remaining < 0 ? 0 : remaining > INT32_MAX ? INT32_MAX : remaining);
    }
    pollfd ready{fd_.get(), POLLIN, 0};
    const int rc = ::poll(&ready, 1, pollTimeout);
    if (rc < 0 && errno != EINTR) {
      raiseErrno();
    }
    // A manual-reset event only needs readiness. An auto-reset one must also take the count, and
    // when another waiter took it the loop polls again.
    if (rc > 0 && (manualReset_ || take())) {
      return true;
    }
    // False comes only from a zero-timeout poll that found nothing, so after a timed poll ends the
    // state is checked once more. Any other outcome, EINTR included, loops.
    if (rc == 0 && pollTimeout == 0) {
      return false;
    }
  }
}

}  // namespace qel
