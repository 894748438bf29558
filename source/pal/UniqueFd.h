// An owned file descriptor: closed once, by its owner, when the owner goes (or on reset).
// Every descriptor the tree opens is held in one of these, so no path forgets a close and
// none closes twice.
#pragma once

#include <unistd.h>

#include <utility>

namespace qel {

class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset(other.release());
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }

  // Gives the descriptor up without closing it.
  int release() noexcept { return std::exchange(fd_, -1); }

  // Closes now, for an owner that reports a failed close: ::close's result (-1 with errno
  // set), 0 when nothing was held. Holds nothing afterwards, also after a failure.
  int close() noexcept {
    const int old = release();
    return old >= 0 ? ::close(old) : 0;
  }

  // Closes the held descriptor (a failed close is not retried: on Linux the descriptor is
  // gone even after EINTR) and holds fd instead.
  void reset(int fd = -1) noexcept {
    const int old = std::exchange(fd_, fd);
    if (old >= 0) {
      ::close(old);
    }
  }

 private:
  int fd_ = -1;
};

}  // namespace qel
