/*
 * Connects a datagram socket to the service manager's notify address and sends state messages over
 * it. Open checks and converts the address, connects, and only then publishes the descriptor in
 * the atomic fd_. Close swaps -1 into fd_ and closes what was there. Send and IsOpen read fd_ with
 * a single load, so they can run in a signal handler.
 */
#include "qelwyr/service/ServiceNotifier.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "pal/Text.h"
#include "pal/UniqueFd.h"
#include "pal/WinError.h"

namespace {

// Send and IsOpen read fd_ inside signal handlers, and only lock-free atomics may be touched
// there.
static_assert(std::atomic<int>::is_always_lock_free, "the channel is used from signal handlers");

std::string errnoText(int err) { return qel::osErrorText(qel::winErrorFromErrno(err, qel::ErrnoContext::socket)); }

}  // namespace

ServiceNotifier::~ServiceNotifier() { Close(); }

bool ServiceNotifier::Open(const std::string& address, std::string& error) {
  // Closing first means a repeated Open cannot leak the earlier descriptor, and a failed Open
  // leaves nothing open.
  Close();
  sockaddr_un peer{};
  peer.sun_family = AF_UNIX;
  const bool abstract = !address.empty() && address[0] == '@';
  if (address.empty() || (address[0] != '/' && !abstract)) {
    error = qel::format("%s is neither a path nor an abstract name: %s", addressVariable, address.c_str());
    return false;
  }
  // A path needs its NUL; an abstract name puts a NUL in place of the '@'.
  if (address.size() + (abstract ? 0 : 1) > sizeof peer.sun_path) {
    error = qel::format("%s is too long: %s", addressVariable, address.c_str());
    return false;
  }
  // peer was zero-initialised, so a path finds its terminating NUL in the untouched bytes. For
  // "@x", sun_path becomes "\0x".
  std::memcpy(peer.sun_path, address.data(), address.size());
  if (abstract) peer.sun_path[0] = '\0';
  // "/run/n" (6 characters) counts 7 bytes with its NUL, while "@n" counts just 2, because an
  // abstract name is exactly as long as the length given.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() + (abstract ? 0 : 1));

  qel::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    error = qel::format("Cannot create the socket for %s: %s", address.c_str(), errnoText(errno).c_str());
    return false;
  }
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&peer), length) != 0) {
    error = qel::format("Cannot reach the service manager at %s: %s", address.c_str(), errnoText(errno).c_str());
    return false;
  }
  // The signal handlers read the descriptor: it lives in an atomic from here on.
  fd_.store(fd.release());
  return true;
}

void ServiceNotifier::Close() { const qel::UniqueFd closed(fd_.exchange(-1)); }

bool ServiceNotifier::Send(std::string_view message) const {
  const int fd = fd_.load();
  if (fd < 0) return false;
  const int savedErrno = errno;  // a signal handler must leave errno as it found it
  ssize_t sent;
  do {
    // MSG_NOSIGNAL stops a send to a vanished peer from raising SIGPIPE, and the loop retries a
    // send that a signal interrupted.
    sent = ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  errno = savedErrno;
  // A short send counts as a failure.
  return sent == static_cast<ssize_t>(message.size());
}
