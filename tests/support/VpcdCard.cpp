/*
 * Plays a card inserted into a vpcd reader: insert connects to the driver's loopback port,
 * retrying until a deadline, and starts a serving thread. serve waits on the socket and an
 * eventfd, reads each length-prefixed message, and answer passes it to the card and writes back a
 * length-prefixed reply. remove signals the eventfd, joins the thread and closes both descriptors.
 * The thread and callers share controls_ under mutex_, and connected_ as an atomic flag.
 */
#include "support/VpcdCard.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace qel::test {

namespace {

// Reads exactly size bytes; false at the end of the stream or on an error.
bool readExactly(int fd, std::uint8_t* out, std::size_t size) {
  while (size > 0) {
    // recv returning 0 means the driver closed the connection.
    const ssize_t n = ::recv(fd, out, size, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool writeAll(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of a SIGPIPE that
    // would end the test process.
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

VpcdCard::VpcdCard(CardEndpoint& card, std::uint16_t port) : card_(card), port_(port) {}

// The thread is joined before members are destroyed; destroying a joinable std::thread would
// terminate the program.
VpcdCard::~VpcdCard() { remove(); }

bool VpcdCard::insert(std::chrono::milliseconds limit) {
  // A second insert first pulls the card, so each insert starts a fresh connection.
  remove();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (;;) {
    // A socket whose connect failed is not reused; each attempt gets a new one.
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
      return false;
    }
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      const int on = 1;
      ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      socket_ = std::move(fd);
      break;
    }
    // The deadline is checked after an attempt, so even a zero limit tries once.
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  wake_.reset(::eventfd(0, EFD_CLOEXEC));
  connected_ = true;
  // The thread starts last, after socket_ and wake_ are set, since serve reads both.
  thread_ = std::thread(&VpcdCard::serve, this);
  return true;
}

void VpcdCard::remove() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    // Writing 1 to the eventfd makes its poll entry readable, which ends serve's loop.
    if (::write(wake_.get(), &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
      ::shutdown(socket_.get(), SHUT_RDWR);  // wakes the thread as well
    }
    thread_.join();
  }
  // These resets run even when no thread was started.
  socket_.reset();
  wake_.reset();
  connected_ = false;
}

std::vector<int> VpcdCard::controls() const {
  std::lock_guard lock(mutex_);
  // A copy is returned under the lock because the serving thread appends concurrently.
  return controls_;
}

void VpcdCard::serve() {
  for (;;) {
    pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    // No timeout: the thread sleeps until data arrives or remove signals.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    // The wake signal is checked first, so a removal wins even when driver data is waiting.
    if ((fds[1].revents & POLLIN) != 0) {
      break;
    }
    std::uint8_t header[2];
    if (!readExactly(socket_.get(), header, sizeof header)) {
      break;
    }
    // Big-endian length: header bytes 01 02 give a 258-byte payload. A zero length yields an empty
    // payload that answer hands to transmit.
    std::vector<std::uint8_t> payload(static_cast<std::size_t>(header[0] << 8 | header[1]));
    if (!readExactly(socket_.get(), payload.data(), payload.size()) || !answer(payload)) {
      break;
    }
  }
  // Leaving the loop for any reason, including the driver closing, makes inserted() report false.
  connected_ = false;
}

bool VpcdCard::answer(const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> response;
  if (payload.size() == 1) {
    {
      std::lock_guard lock(mutex_);
      // Every control code is logged before it is acted on, unknown ones included.
      controls_.push_back(payload[0]);
    }
    switch (payload[0]) {
      // Power and reset codes get no reply message; only the ATR request is answered.
      case powerOffCode:
        card_.powerOff();
        return true;
      case powerOnCode:
        card_.powerOn();
        return true;
      case resetCode:
        card_.reset();
        return true;
      case atrCode:
        response = card_.atr();
        break;
      default:
        return true;
    }
  } else {
    response = card_.transmit(payload);
  }
  // A two-byte response 90 00 goes out as 00 02 90 00; an empty response is sent as length 00 00.
  std::vector<std::uint8_t> message{static_cast<std::uint8_t>(response.size() >> 8),
                                    static_cast<std::uint8_t>(response.size())};
  message.insert(message.end(), response.begin(), response.end());
  return writeAll(socket_.get(), message);
}

}  // namespace qel::test
