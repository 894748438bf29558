/*
 * Implements the datagram socket that the client and server share: opening, single sends, receives
 * that refuse cut datagrams, polling, buffer options and the listener thread's wait loop.
 * startThread runs a body that calls runLoop, which polls in 100 ms steps and counts each step.
 * stop raises stopFlag_, shuts the socket down to wake the poll, joins the thread and then closes
 * the socket. Free functions resolve IPv4 host names and list interface addresses.
 */
#include "util/UdpSocket.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "util/QelIpAddr.h"

void SocketStartup() {}

int SetSocketOptions(int socket, int reuse) {
  // Linger on with 0 seconds makes close discard unsent data instead of waiting.
  const linger hardClose{1, 0};
  bool ok = setsockopt(socket, SOL_SOCKET, SO_LINGER, &hardClose, sizeof hardClose) == 0;
  if (reuse != 0) {
    const int on = 1;
    // setsockopt comes before "&& ok", so it still runs when SO_LINGER failed.
    ok = setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 && ok;
  }
  return ok ? 1 : 0;
}

UdpSocket::~UdpSocket() { stop(); }

bool UdpSocket::open() {
  // The old descriptor is released before the new socket is created.
  closeSocket();
  fd_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  return fd_.valid();
}

void UdpSocket::closeSocket() { fd_.reset(); }

bool UdpSocket::sendOnce(const void* data, std::size_t length, const QelIpAddr& to, int port) const {
  if (!fd_ || (data == nullptr && length != 0)) return false;
  // A v4-mapped address is reduced to its 32-bit IPv4 value, because the socket is AF_INET.
  if (to.length() != QelIpAddr::v4Length && !to.isMapped()) return false;
  sockaddr_in address{};
  const QelIpAddr v4(to.toUint32());
  v4.toSockaddr(reinterpret_cast<sockaddr*>(&address), sizeof address, port);
  const ssize_t sent = ::sendto(fd_.get(), data, length, MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&address), sizeof address);
  // A partial send counts as a failure.
  return sent >= 0 && static_cast<std::size_t>(sent) == length;
}

bool UdpSocket::receive(void* buf, std::size_t& size, int flags, QelIpAddr* from, int* port) const {
  if (!fd_ || buf == nullptr) return false;
  // sockaddr_in6 is large enough for either an IPv4 or an IPv6 sender.
  sockaddr_in6 address{};
  socklen_t addressLength = sizeof address;
  ssize_t received;
  do {
    // Interrupted calls are retried. With MSG_TRUNC the result is the full datagram length, e.g.
    // 1500 for a 1500-byte datagram read into 1024 bytes, which the next check refuses.
    received = ::recvfrom(fd_.get(), buf, size, flags | MSG_TRUNC, reinterpret_cast<sockaddr*>(&address),
                          &addressLength);
  } while (received < 0 && errno == EINTR);
  // MSG_TRUNC reports the datagram's real length: a longer one was cut and is refused.
  if (received <= 0 || static_cast<std::size_t>(received) > size) return false;
  size = static_cast<std::size_t>(received);
  if (from != nullptr) from->fromSockaddr(reinterpret_cast<const sockaddr*>(&address));
  // The family field decides which structure the port is read from.
  if (port != nullptr) {
    *port = address.sin6_family == AF_INET6
                ? ntohs(address.sin6_port)
                : ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
  }
  return true;
}

bool UdpSocket::waitReadable(int timeoutMs) const {
  if (!fd_) return false;
  pollfd p{fd_.get(), POLLIN, 0};
  // A timeout (0), an error (-1) or an event other than POLLIN, such as POLLERR, gives false.
  return ::poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLIN) != 0;
}

int UdpSocket::localPort() const {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  // Anything but a bound AF_INET address gives 0.
  if (!fd_ || ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      address.sin_family != AF_INET) {
    return 0;
  }
  return ntohs(address.sin_port);
}

bool UdpSocket::setBufferSize(int option, int n) const {
  int current = 0;
  socklen_t length = sizeof current;
  // The read only checks that the socket accepts the option. Its value is not used.
  if (!fd_ || getsockopt(fd_.get(), SOL_SOCKET, option, &current, &length) != 0) return false;
  return setsockopt(fd_.get(), SOL_SOCKET, option, &n, sizeof n) == 0;
}

bool UdpSocket::startThread(std::function<void()> body) {
  // A joinable thread blocks a new start until stop joins or detaches it, even if its loop has
  // already ended.
  if (thread_.joinable()) return false;
  try {
    thread_ = std::thread(std::move(body));
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void UdpSocket::runLoop(const std::function<void()>& onReadable) {
  // threadState_ is 2 while the loop runs and 0 once it has ended.
  threadState_ = 2;
  while (!stopFlag_) {
    pollfd p{fd_.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, waitStepMs);
    // EINTR just repeats the step. Any other poll error ends the loop.
    if (ready < 0 && errno != EINTR) break;
    // POLLNVAL means the descriptor is no longer open.
    if (stopFlag_ || (p.revents & POLLNVAL) != 0) break;
    if (ready == 1) onReadable();
    // Every step is counted, readable or not, so isAlive sees progress even when the socket is
    // idle.
    ++loopCount_;
  }
  threadState_ = 0;
}

void UdpSocket::stop() {
  // The flag is set before the wake, so a loop woken by shutdown leaves at its next check.
  stopFlag_ = true;
  // Wakes a thread that waits in poll; an unconnected socket reports ENOTCONN but is woken.
  if (fd_) ::shutdown(fd_.get(), SHUT_RDWR);
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      // Called from a handler: the loop ends when the handler returns.
      thread_.detach();
      return;
    }
    thread_.join();
  }
  // Closing only after the join keeps the descriptor valid while a handler may still use it. After
  // a detach the socket stays open.
  closeSocket();
}

bool ResolveIpV4(const char* host, QelIpAddr& out) {
  if (host == nullptr) return false;
  // A dotted address needs no resolver look-up.
  if (out.parseV4(host)) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &result) != 0 || result == nullptr) return false;
  // Only the first result is used.
  const bool ok = out.fromSockaddr(result->ai_addr);
  freeaddrinfo(result);
  return ok;
}

bool ResolveIpV4(const std::string& host, QelIpAddr& out) { return ResolveIpV4(host.c_str(), out); }

namespace {

// The interfaces' own addresses, or their broadcast addresses.
std::vector<QelIpAddr> interfaceAddresses(bool broadcast) {
  std::vector<QelIpAddr> addresses;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return addresses;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // Interfaces without IFF_BROADCAST are skipped, because their ifa_broadaddr does not hold a
    // broadcast address.
    if (broadcast && (entry->ifa_flags & IFF_BROADCAST) == 0) continue;
    const sockaddr* address = broadcast ? entry->ifa_broadaddr : entry->ifa_addr;
    QelIpAddr value;
    // Only AF_INET entries are kept, and one interface may contribute several.
    if (address != nullptr && address->sa_family == AF_INET && value.fromSockaddr(address)) addresses.push_back(value);
  }
  ::freeifaddrs(list);
  return addresses;
}

}  // namespace

std::vector<QelIpAddr> LocalIpV4Addresses() { return interfaceAddresses(false); }

std::vector<QelIpAddr> LocalIpV4Broadcasts() { return interfaceAddresses(true); }
