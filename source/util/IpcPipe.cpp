/*
 * Carries length-prefixed messages between a server and a client over a Unix-domain SOCK_SEQPACKET
 * socket whose file lives under the IPC directory. The server binds and listens in Init.
 * MasterLoop then accepts one client at a time, reads frames with Recv and hands each one to the
 * callback. The client connects on its first Send. Every connection is checked against the
 * expected peer user, and the expected process when one is set, before use. Blocking waits poll
 * the connection together with cancelEvent_, so Cancel from another thread ends them; busy_ is
 * held by the I/O thread, so Close takes it only after Cancel and then releases descriptors.
 */
#include "util/IpcPipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "pal/SecurityAttributes.h"
#include "pal/Text.h"
#include "pal/WinError.h"

namespace qel {

namespace {

// Used only when neither setDefaultDirectory nor a non-empty QEL_IPC_DIR gives a directory.
constexpr char builtInDirectory[] = "/run/qel";
// Mode of the server's socket file when no security attributes set one.
constexpr mode_t ownerOnly = 0600;
// Bytes of the length header, which travels ahead of each payload in a socket message of its own.
constexpr std::size_t headerLength = 4;
// Room above the largest payload for the kernel's bookkeeping of one socket message.
constexpr int sendBufferReserve = 4096;

// Guards the override string that setDefaultDirectory writes and defaultDirectory reads, from any
// thread.
std::mutex directoryLock;
// A function-local static, so the string exists before its first use.
std::string& directoryOverride() {
  static std::string directory;
  return directory;
}

// A relative name of components other than "." and "..".
bool isPipeName(const std::string& name) {
  if (name.empty() || name.front() == '/') {
    return false;
  }
  std::size_t start = 0;
  for (;;) {
    // find returns npos for the last component, and min turns that into the end of the string.
    // Example: "1000/NAME" yields "1000" then "NAME" and passes, while "a//b" and "a/" each yield
    // an empty component and fail.
    const std::size_t end = std::min(name.find('/', start), name.size());
    const std::string_view component = std::string_view(name).substr(start, end - start);
    if (component.empty() || component == "." || component == "..") {
      return false;
    }
    if (end == name.size()) {
      return true;
    }
    start = end + 1;
  }
}

bool socketAddress(const std::string& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  // The path must leave one byte for the terminating NUL that memcpy copies with it; a longer path
  // is refused, not truncated.
  if (path.size() >= sizeof(address.sun_path)) {
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

UniqueFd seqpacketSocket() { return UniqueFd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0)); }

// A socket to connect with: its connect fails with EAGAIN, rather than waiting without limit,
// when the server takes no more connections. Its I/O waits in poll anyway.
UniqueFd connectingSocket() {
  return UniqueFd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
}

bool connectTo(int fd, const sockaddr_un& address) {
  int result;
  do {
    // Retried on EINTR only; any other failure is left in errno for the caller.
    result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

// Whether a server listens on the socket file.
bool someoneListens(const sockaddr_un& address) {
  const UniqueFd probe = connectingSocket();
  // A refused connection is the only outcome read as nobody listening; a probe socket that cannot
  // be created also reads as no listener.
  return probe && (connectTo(probe.get(), address) || errno != ECONNREFUSED);
}

// Gives the socket file just bound at path its mode. The directory may be the peer's (a user's
// directory of pipes, served by root), who may have put something else in the socket's place
// meanwhile: only a socket of this user with no other name is changed, never what a link
// points at.
bool setSocketFileMode(const std::string& path, mode_t mode) {
  // O_PATH with O_NOFOLLOW opens the name itself, so a symbolic link put in its place is examined
  // rather than followed.
  const UniqueFd file(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat status {};
  if (!file || ::fstat(file.get(), &status) != 0) {
    return false;
  }
  if (!S_ISSOCK(status.st_mode) || status.st_uid != ::geteuid() || status.st_nlink != 1) {
    errno = EACCES;
    return false;
  }
  // chmod through the descriptor's /proc entry changes exactly the inode that was checked, even if
  // the name is replaced after fstat.
  return ::chmod(("/proc/self/fd/" + std::to_string(file.get())).c_str(), mode) == 0;
}

// Room for the largest message in one socket message; the kernel caps what it grants.
void growSendBuffer(int fd, std::size_t maxMessage) {
  // Clamped because setsockopt takes an int; its result is ignored, since the kernel may grant
  // less anyway.
  const int size = static_cast<int>(std::min<std::size_t>(maxMessage + sendBufferReserve, INT32_MAX));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
}

WinErrorCode openError(int err) {
  // ENOENT and ECONNREFUSED both mean no server is there; EAGAIN comes from the non-blocking
  // connect when the listen backlog is full.
  switch (err) {
    case ENOENT:
    case ECONNREFUSED:
      return winerr::fileNotFound;
    case EAGAIN:
      return winerr::pipeBusy;
    default:
      return winErrorFromErrno(err, ErrnoContext::file);
  }
}

}  // namespace

// peerUid_ starts as this process's effective user. If the eventfd cannot be made, cancelEvent_
// stays empty and Init fails with noSystemResources.
IpcPipe::IpcPipe(bool server, IpcCallback* callback)
    : IpcInterface(server, callback),
      cancelEvent_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      peerUid_(::geteuid()) {}

IpcPipe::~IpcPipe() = default;

std::string IpcPipe::defaultDirectory() {
  {
    // The lock covers only the override; the environment is read after the lock is released.
    std::lock_guard lock(directoryLock);
    if (!directoryOverride().empty()) {
      return directoryOverride();
    }
  }
  const char* fromEnvironment = std::getenv("QEL_IPC_DIR");
  // An empty QEL_IPC_DIR counts as unset.
  return fromEnvironment != nullptr && fromEnvironment[0] != '\0' ? fromEnvironment : builtInDirectory;
}

bool IpcPipe::isServed(const std::string& path) {
  sockaddr_un address;
  return socketAddress(path, address) && someoneListens(address);
}

void IpcPipe::setDefaultDirectory(std::string directory) {
  std::lock_guard lock(directoryLock);
  directoryOverride() = std::move(directory);
}

bool IpcPipe::Init(const std::string& name, const SecurityAttributes* attributes) {
  // A recursive lock, held across initServer so that Init does not run alongside I/O on this
  // object.
  std::lock_guard lock(busy_);
  if (!isPipeName(name) || !cancelEvent_) {
    // An invalid name is reported ahead of a missing eventfd.
    setLastError(isPipeName(name) ? winerr::noSystemResources : winerr::invalidName);
    if (isServer()) {
      log(logFailure, format("IpcPipe::Init: CreateNamedPipe failed err=%u", lastError()));
    }
    return false;
  }
  name_ = defaultDirectory() + '/' + name;
  // The client end only records the path; openPipe connects on the first Send.
  return !isServer() || initServer(attributes);
}

bool IpcPipe::InitWithSddl(const std::string& name, const std::string& sddl) {
  SecurityAttributes attributes;
  try {
    attributes.setFromSddl(sddl);
  } catch (const std::exception&) {
    // A parse failure returns false without setting the last error and before any file is created.
    return false;
  }
  return Init(name, &attributes);
}

bool IpcPipe::initServer(const SecurityAttributes* attributes) {
  sockaddr_un address;
  UniqueFd fd = seqpacketSocket();
  // Captures fd and address by reference, so the retry after unlink binds the same socket again.
  const auto bindTo = [&] {
    return ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  };
  bool bound = false;
  if (!socketAddress(name_, address)) {
    setLastError(winerr::filenameExceedsRange);
  } else if (!fd) {
    setLastErrorFromErrno(ErrnoContext::socket);
  } else if (bindTo()) {
    bound = true;
  } else if (errno != EADDRINUSE) {
    setLastErrorFromErrno(ErrnoContext::file);
  } else {
    // First instance only: a live name is refused, a socket file nobody serves is taken over.
    struct stat status;
    // lstat does not follow links, so only a real socket file with no listener is unlinked and
    // bound again. Anything else at the name is left alone and reported as access denied.
    if (::lstat(name_.c_str(), &status) == 0 && S_ISSOCK(status.st_mode) && !someoneListens(address) &&
        ::unlink(name_.c_str()) == 0 && bindTo()) {
      bound = true;
    } else {
      setLastError(winerr::accessDenied);
    }
  }
  // Only the permission bits of the attributes' mode are used.
  const mode_t mode = attributes != nullptr && attributes->isSet() ? attributes->mode() & 0777 : ownerOnly;
  // A backlog of 1, since the server serves one client at a time. On failure, the file just bound
  // is unlinked so that no dead socket file stays behind.
  if (bound && (!setSocketFileMode(name_, mode) || ::listen(fd.get(), 1) != 0)) {
    setLastErrorFromErrno(ErrnoContext::file);
    ::unlink(name_.c_str());
    bound = false;
  }
  if (!bound) {
    log(logFailure, format("IpcPipe::Init: CreateNamedPipe failed err=%u", lastError()));
    return false;
  }
  // handle_ is set only after bind, mode and listen have all succeeded, so a failed Init leaves
  // the object without a listening socket.
  handle_ = std::move(fd);
  return true;
}

bool IpcPipe::MasterLoop() {
  if (!isServer()) {
    return false;
  }
  // Held for the whole loop; Close on another thread gets it only after Cancel has made the loop
  // return.
  std::lock_guard lock(busy_);
  std::vector<std::uint8_t> message;
  while (!stop_) {
    // acceptClient waits without limit until a client arrives or Cancel comes. After a refused or
    // failed client, the loop retries once retryDelayMs has passed.
    if (!connected_ && !acceptClient()) {
      if (stop_) {
        return true;
      }
      log(logConnection, format("IpcPipe::MasterLoop: ConnectNamedPipe failed err=%u", lastError()));
      disconnect();
      pause(retryDelayMs);
      continue;
    }
    // On an open connection the 10 does not bound the wait; it only limits retries while no client
    // is connected.
    const int received = Recv(message, 10);
    if (stop_) {
      return true;
    }
    // Any read failure drops the client, including the peer ending the connection and a frame that
    // could not be read whole.
    if (received < 0) {
      disconnect();
      if (oneConnection_) {
        Close();  // nobody may connect to a server that no longer serves
        return true;
      }
      pause(retryDelayMs);
      continue;
    }
    log(logMessage, format("IpcPipe::MasterLoop: received a message: size=%d", received));
    if (callback() != nullptr) {
      callback()->dataRcvd(message);
    }
    // A request may have carried a secret (a PIN). An empty one may have no storage at all.
    if (!message.empty()) ::explicit_bzero(message.data(), message.size());
  }
  return true;
}

bool IpcPipe::acceptClient() {
  if (!handle_) {
    setLastError(winerr::invalidHandle);
    return false;
  }
  // -1 means no timeout: only a client or Cancel ends the wait.
  const Wait wait = waitFor(handle_.get(), POLLIN, -1);
  if (wait != Wait::ready) {
    return false;
  }
  UniqueFd client(::accept4(handle_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!client) {
    setLastErrorFromErrno(ErrnoContext::socket);
    return false;
  }
  // A refused peer never becomes connected_, so the loop logs and retries.
  if (!peerAllowed(client.get(), "MasterLoop")) {
    return false;
  }
  // Sized so that a message of maxMessageSize_ fits in one socket message.
  growSendBuffer(client.get(), maxMessageSize_);
  connected_ = std::move(client);
  return true;
}

bool IpcPipe::peerAllowed(int fd, const char* where) {
  ucred peer{};
  socklen_t length = sizeof(peer);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
    setLastErrorFromErrno(ErrnoContext::socket);
    return false;
  }
  // A peerPid_ of 0 accepts any process of the expected user.
  if (peer.uid == peerUid_ && (peerPid_ == 0 || peer.pid == peerPid_)) {
    return true;
  }
  log(logConnection, format("IpcPipe::%s: refused a peer of user %u (process %d), expected user %u (process %d)", where,
                static_cast<unsigned>(peer.uid), static_cast<int>(peer.pid), static_cast<unsigned>(peerUid_),
                static_cast<int>(peerPid_)));
  setLastError(winerr::accessDenied);
  return false;
}

void IpcPipe::Cancel() {
  // stop_ is set before the event is written, so a waiter that wakes sees it. The eventfd is never
  // read, so every later wait also ends at once.
  stop_ = true;
  if (cancelEvent_) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(cancelEvent_.get(), &one, sizeof(one));
  }
}

bool IpcPipe::Close() {
  // Cancel runs before the lock because a thread blocked in I/O holds busy_; the lock being
  // recursive also lets MasterLoop call Close itself.
  Cancel();
  // The thread blocked in a wait has seen the event and let go once this lock is ours.
  std::lock_guard lock(busy_);
  // A second Close, or a Close before Init, does nothing more.
  if (!handle_ && !connected_) {
    return true;
  }
  Flush();
  disconnect();
  // Only a server that still holds its listening socket removes the socket file.
  if (isServer() && handle_) {
    ::unlink(name_.c_str());
  }
  closeHandle();
  return true;
}

bool IpcPipe::Flush() {
  // Nothing is buffered in user space; this only reports whether a connection exists.
  if (connection() < 0) {
    setLastError(winerr::invalidHandle);
    return false;
  }
  return true;
}

int IpcPipe::Send(const std::uint8_t* data, std::size_t length, int timeout) {
  std::lock_guard lock(busy_);
  // On the client end, the first Send connects within timeout, as does the first Send after a
  // disconnect.
  if (!isServer() && !openPipe(timeout)) {
    return -1;
  }
  if (length > maxMessageSize_) {
    log(logMessage, format("IpcPipe::Send: message too long: size=%zu", length));
    setLastError(winerr::invalidParameter);
    return -1;
  }
  log(logMessage, format("IpcPipe::Send: sending a message: size=%zu", length));
  const auto size = static_cast<std::uint32_t>(length);
  // The length goes out little-endian. Example: 300 (0x12C) is sent as 0x2C 0x01 0x00 0x00.
  const std::uint8_t header[headerLength] = {static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(size >> 8),
                                             static_cast<std::uint8_t>(size >> 16),
                                             static_cast<std::uint8_t>(size >> 24)};
  const bool headerSent = writeMessage(header, headerLength);
  // An empty payload sends only the header.
  if (!headerSent || (length > 0 && !writeMessage(data, length))) {
    // Logs 1 when the header failed and 2 when the payload did.
    log(logMessage, format("IpcPipe::Send: WriteFile %d failed err=%u", headerSent ? 2 : 1, lastError()));
    if (!isServer()) {
      // The client drops its connection so that nothing follows a half-sent frame on it; the next
      // Send reconnects.
      closeHandle();
    }
    return -1;
  }
  return static_cast<int>(length);
}

int IpcPipe::Recv(std::vector<std::uint8_t>& data, int timeout) {
  std::lock_guard lock(busy_);
  // Each read is retried while no client or server is connected, until the timeout.
  const auto readWithRetry = [&](int step, void* buf, std::size_t expected, std::size_t* got) {
    for (;;) {
      if (readMessage(buf, expected, got)) {
        return true;
      }
      const WinErrorCode err = lastError();
      // Only the two "no connection yet" errors are retried. A timeout of 0 fails at once and a
      // negative one retries until Cancel. Each retry costs one retryDelayMs wait and one unit of
      // timeout, so 10 allows ten waits.
      if ((err != winerr::pipeListening && err != winerr::pipeNotConnected) || stop_ || timeout == 0) {
        return false;
      }
      log(logMessage, format("IpcPipe::Recv: ReadFile %d failed timeout=%d err=%u", step, timeout, err));
      if (!pause(retryDelayMs)) {
        return false;
      }
      if (timeout > 0) {
        --timeout;
      }
    }
  };
  // A frame not read whole leaves the rest of it on the connection, where the next call would
  // take it for its answer: the client end ends the connection (the next Send opens a new one).
  const auto dropFrame = [&](WinErrorCode err) {
    if (!isServer()) {
      closeHandle();
    }
    setLastError(err);
    return -1;
  };
  std::uint8_t header[headerLength];
  std::size_t got = 0;
  if (!readWithRetry(1, header, headerLength, &got)) {
    // moreData here means a longer message stood where the header was expected, so the frame is
    // out of step.
    return lastError() == winerr::moreData ? dropFrame(winerr::moreData) : -1;
  }
  if (got != headerLength) {
    return dropFrame(winerr::invalidData);
  }
  // The top byte is widened first, because a byte promoted to int and shifted by 24 could overflow
  // a signed int. Example: 0x2C 0x01 0x00 0x00 gives 300.
  const std::uint32_t length = header[0] | header[1] << 8 | header[2] << 16 | static_cast<std::uint32_t>(header[3]) << 24;
  // Checked before resize, so a bad header cannot make the buffer grow past the limit.
  if (length > maxMessageSize_) {
    log(logConnection, format("IpcPipe::Recv: message too long: size=%u", length));
    return dropFrame(winerr::invalidData);
  }
  data.resize(length);
  if (length > 0 && !readWithRetry(2, data.data(), length, &got)) {
    return dropFrame(lastError());
  }
  // got never exceeds length, because readMessage fails on a longer message.
  data.resize(length > 0 ? got : 0);
  return static_cast<int>(data.size());
}

bool IpcPipe::openPipe(int timeout) {
  // Attempts come every openStepMs (100 ms), so timeout counts roughly in seconds. A timeout of 3
  // allows 30 attempts and 0 allows one; a negative timeout skips the limit check.
  const long long attemptLimit = std::max(1LL, static_cast<long long>(timeout) * 10);
  for (long long attempts = 0; !handle_;) {
    if (stop_) {
      return false;
    }
    if (connectOnce()) {
      return true;
    }
    const WinErrorCode err = lastError();
    // Logs about once a second rather than on every attempt.
    if (attempts % 10 == 0) {
      const long long remaining = timeout < 0 ? timeout : timeout - attempts / 10;
      log(logMessage, format("IpcPipe::openPipe: CreateFile failed timeout=%lld err=%u", remaining, err));
    }
    ++attempts;
    // A server of the wrong user stays: waiting for it to change would only wait longer.
    if (err == winerr::accessDenied || (timeout >= 0 && attempts >= attemptLimit) || !pause(openStepMs)) {
      return false;
    }
  }
  return true;
}

bool IpcPipe::connectOnce() {
  sockaddr_un address;
  if (!socketAddress(name_, address)) {
    // An empty name_ means Init never set one.
    setLastError(name_.empty() ? winerr::invalidHandle : winerr::filenameExceedsRange);
    return false;
  }
  UniqueFd fd = connectingSocket();
  if (!fd) {
    setLastErrorFromErrno(ErrnoContext::socket);
    return false;
  }
  // Because the socket is non-blocking, a full backlog fails with EAGAIN (pipeBusy) and is retried
  // rather than blocking the thread.
  if (!connectTo(fd.get(), address)) {
    setLastError(openError(errno));
    return false;
  }
  // A failed check returns before handle_ is set, so the connection is not kept.
  if (!peerAllowed(fd.get(), "openPipe")) {
    return false;
  }
  growSendBuffer(fd.get(), maxMessageSize_);
  handle_ = std::move(fd);
  return true;
}

// Negative when the current end has no connection.
int IpcPipe::connection() const { return isServer() ? connected_.get() : handle_.get(); }

void IpcPipe::disconnect() {
  // The client end closes through closeHandle instead, so this never touches anything on the
  // client end.
  if (isServer()) {
    connected_.reset();
  }
}

void IpcPipe::closeHandle() { handle_.reset(); }

bool IpcPipe::readMessage(void* buf, std::size_t expected, std::size_t* got) {
  const int fd = connection();
  if (fd < 0) {
    // A server that is listening without a client reports pipeListening, which Recv may retry;
    // every other case reports invalidHandle.
    setLastError(isServer() && handle_ ? winerr::pipeListening : winerr::invalidHandle);
    return false;
  }
  for (;;) {
    // No timeout: only data, the end of the connection, an error or Cancel ends this wait.
    switch (waitFor(fd, POLLIN, -1)) {
      case Wait::ready:
        break;
      case Wait::stopped:
        setLastError(winerr::operationAborted);
        return false;
      default:
        return false;
    }
    // MSG_TRUNC reports the whole length of a longer message, which is then dropped.
    const ssize_t n = ::recv(fd, buf, expected, MSG_TRUNC | MSG_DONTWAIT);
    // EAGAIN after poll reported readiness goes back to waiting rather than failing.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    }
    if (n < 0) {
      setLastError(errno == ECONNRESET ? winerr::brokenPipe : winErrorFromErrno(errno, ErrnoContext::socket));
      return false;
    }
    if (n == 0) {
      // No empty message is ever sent, so this is the end of the connection.
      setLastError(winerr::brokenPipe);
      return false;
    }
    // With MSG_TRUNC, an n larger than expected means the message was longer than the buffer; its
    // tail is lost, so the read fails.
    if (static_cast<std::size_t>(n) > expected) {
      setLastError(winerr::moreData);
      return false;
    }
    *got = static_cast<std::size_t>(n);
    return true;
  }
}

bool IpcPipe::writeMessage(const void* data, std::size_t length) {
  const int fd = connection();
  if (fd < 0) {
    setLastError(isServer() ? winerr::pipeNotConnected : winerr::invalidHandle);
    return false;
  }
  for (;;) {
    // MSG_NOSIGNAL turns a closed peer into EPIPE rather than a SIGPIPE signal, and MSG_DONTWAIT
    // lets the wait below observe Cancel.
    const ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      // A seqpacket message is sent whole or not at all, so a short count is treated as a failure.
      if (static_cast<std::size_t>(n) == length) {
        return true;
      }
      setLastError(winerr::noData);
      return false;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EAGAIN) {
      setLastError(errno == EPIPE || errno == ECONNRESET ? winerr::noData : winErrorFromErrno(errno, ErrnoContext::socket));
      return false;
    }
    // The peer's queue is full: wait in short steps, as the room may come back piecemeal.
    if (waitFor(fd, POLLOUT, openStepMs) == Wait::stopped) {
      setLastError(winerr::operationAborted);
      return false;
    }
  }
}

IpcPipe::Wait IpcPipe::waitFor(int fd, short events, int timeoutMs) const {
  // The second slot is the cancel event, so Cancel wakes any wait on the connection.
  pollfd fds[2] = {{fd, events, 0}, {cancelEvent_.get(), POLLIN, 0}};
  for (;;) {
    // A stop that was already requested returns without polling.
    if (stop_) {
      return Wait::stopped;
    }
    const int ready = ::poll(fds, 2, timeoutMs);
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready < 0) {
      setLastErrorFromErrno(ErrnoContext::socket);
      return Wait::failed;
    }
    // The cancel event wins over readiness, so data that arrives together with Cancel is not read.
    if (stop_ || (fds[1].revents & POLLIN) != 0) {
      return Wait::stopped;
    }
    // Reached only with a finite timeoutMs; callers that pass -1 never see it.
    if (ready == 0) {
      setLastError(winerr::semTimeout);
      return Wait::timedOut;
    }
    return Wait::ready;
  }
}

bool IpcPipe::pause(int delayMs) const {
  pollfd event{cancelEvent_.get(), POLLIN, 0};
  // Restarts only after EINTR; a timeout, the cancel event or any other result ends the pause.
  while (!stop_ && ::poll(&event, 1, delayMs) < 0 && errno == EINTR) {
  }
  return !stop_;
}

void IpcPipe::log(int level, const std::string& text) const {
  // Without a callback, the log text is dropped.
  if (callback() != nullptr) {
    callback()->writeTransportLog(level, text);
  }
}

}  // namespace qel
