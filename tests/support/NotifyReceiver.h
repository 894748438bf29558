// The service manager's side of the readiness protocol for tests: an AF_UNIX datagram
// socket bound to a path or to an abstract name, whose address goes into NOTIFY_SOCKET.
#pragma once

#include <optional>
#include <string>

#include "pal/UniqueFd.h"

namespace qel::test {

class NotifyReceiver {
 public:
  // Bound to path; with an empty path, to an abstract name unique to this process and
  // object.
  explicit NotifyReceiver(const std::string& path = "");
  NotifyReceiver(const NotifyReceiver&) = delete;
  NotifyReceiver& operator=(const NotifyReceiver&) = delete;
  ~NotifyReceiver();

  bool bound() const { return bound_; }
  // The NOTIFY_SOCKET text: the path, or '@' and the abstract name.
  const std::string& address() const { return address_; }
  // The next datagram, or nothing within the time-out.
  std::optional<std::string> receive(int timeoutMs = 5000) const;

 private:
  qel::UniqueFd fd_;
  std::string address_;
  bool bound_ = false;
};

}  // namespace qel::test
