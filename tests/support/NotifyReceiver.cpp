/*
 * Binds an AF_UNIX datagram socket to a filesystem path, or to a Linux abstract name when the
 * address starts with '@'. Reads datagrams with a poll-bounded wait.
 */
#include "support/NotifyReceiver.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>

namespace qel::test {

NotifyReceiver::NotifyReceiver(const std::string& path) {
  // The pid plus this counter makes each default abstract name differ across objects and
  // processes.
  static std::atomic<unsigned> counter{0};
  address_ = !path.empty() ? path
                           : "@qel-test-notify-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  sockaddr_un local{};
  local.sun_family = AF_UNIX;
  if (address_.size() >= sizeof local.sun_path) return;
  std::memcpy(local.sun_path, address_.data(), address_.size());
  const bool abstract = address_[0] == '@';
  // An abstract name starts with a NUL byte and has no terminator, so its length leaves out the
  // extra byte that a path name counts.
  if (abstract) local.sun_path[0] = '\0';
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size() + (abstract ? 0 : 1));
  fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  bound_ = fd_.valid() && ::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&local), length) == 0;
}

NotifyReceiver::~NotifyReceiver() {
  // Only path sockets leave a file behind; abstract names vanish with the socket.
  if (bound_ && address_[0] == '/') ::unlink(address_.c_str());
}

std::optional<std::string> NotifyReceiver::receive(int timeoutMs) const {
  pollfd p{fd_.get(), POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) != 1) return std::nullopt;
  std::string data(4096, '\0');
  const ssize_t n = ::recv(fd_.get(), data.data(), data.size(), 0);
  if (n < 0) return std::nullopt;
  data.resize(static_cast<std::size_t>(n));
  return data;
}

}  // namespace qel::test
