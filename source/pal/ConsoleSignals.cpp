#include "pal/ConsoleSignals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <thread>

#include "pal/OsError.h"
#include "pal/UniqueFd.h"

namespace qel {
namespace {

constexpr std::array<int, 4> quitSignals = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};
constexpr unsigned char stopByte = 0;

// The pipe lives as long as the process: a handler that runs late never writes into a
// descriptor that was closed, or reused for something else.
struct SignalPipe {
  UniqueFd readEnd;
  UniqueFd writeEnd;
};
std::atomic<int> pipeWriteFd{-1};

struct State {
  std::mutex lock;
  SignalPipe pipe;
  std::array<struct sigaction, quitSignals.size()> kept{};
  bool installed = false;
  std::thread watcher;
  std::shared_ptr<std::atomic<bool>> stopWatcher;
};

State& state() {
  static State s;
  return s;
}

extern "C" void onQuitSignal(int signal) {
  const int savedErrno = errno;
  const auto number = static_cast<unsigned char>(signal);
  [[maybe_unused]] const ssize_t ignored = ::write(pipeWriteFd.load(std::memory_order_relaxed), &number, 1);
  errno = savedErrno;
}

void createPipe(SignalPipe& pipe) {
  if (pipe.readEnd) {
    return;
  }
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    raiseErrno();
  }
  pipe.readEnd.reset(ends[0]);
  pipe.writeEnd.reset(ends[1]);
  pipeWriteFd.store(ends[1]);
}

// Bytes of signals that the last watcher left behind.
void drain(int fd) {
  unsigned char bytes[64];
  while (::read(fd, bytes, sizeof bytes) > 0) {
  }
}

// The next byte from the pipe; false when it cannot be read any more.
bool readByte(int fd, unsigned char& byte) {
  for (;;) {
    const ssize_t n = ::read(fd, &byte, 1);
    if (n == 1) {
      return true;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      return false;
    }
    pollfd readable{fd, POLLIN, 0};
    ::poll(&readable, 1, -1);
  }
}

// The end that the signal's default action brings.
void endByDefault(int signal) {
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  ::sigaction(signal, &byDefault, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
}

void watch(int fd, ConsoleSignals::Handler handler, std::shared_ptr<std::atomic<bool>> stop) {
  unsigned char number = 0;
  while (!stop->load() && readByte(fd, number) && number != stopByte) {
    handler(number);
    if (number == SIGHUP || number == SIGTERM) {
      endByDefault(number);
    }
  }
}

void restore(State& s, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    ::sigaction(quitSignals[i], &s.kept[i], nullptr);
  }
}

}  // namespace

void ConsoleSignals::install(Handler handler) {
  State& s = state();
  std::lock_guard lock(s.lock);
  if (s.installed) {
    return;
  }
  createPipe(s.pipe);
  if (s.watcher.joinable()) {
    // A watcher that removed the handlers itself ends once its handler returns.
    if (s.watcher.get_id() == std::this_thread::get_id()) {
      s.watcher.detach();
    } else {
      s.watcher.join();
    }
  }
  drain(s.pipe.readEnd.get());

  struct sigaction action {};
  action.sa_handler = onQuitSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < quitSignals.size(); ++i) {
    if (::sigaction(quitSignals[i], &action, &s.kept[i]) != 0) {
      const int err = errno;
      restore(s, i);
      throw OsError(winErrorFromErrno(err));
    }
  }
  s.stopWatcher = std::make_shared<std::atomic<bool>>(false);
  try {
    s.watcher = std::thread(watch, s.pipe.readEnd.get(), handler, s.stopWatcher);
  } catch (...) {
    restore(s, quitSignals.size());
    throw;
  }
  s.installed = true;
}

void ConsoleSignals::remove() {
  State& s = state();
  std::lock_guard lock(s.lock);
  if (!s.installed) {
    return;
  }
  s.installed = false;
  restore(s, quitSignals.size());
  s.stopWatcher->store(true);
  if (s.watcher.get_id() == std::this_thread::get_id()) {
    return;  // called from the handler: the watcher ends when it returns
  }
  // Wakes the watcher; a full pipe (EAGAIN) wakes it as well.
  const unsigned char stop = stopByte;
  while (::write(s.pipe.writeEnd.get(), &stop, 1) < 0 && errno == EINTR) {
  }
  s.watcher.join();
}

bool ConsoleSignals::installed() {
  State& s = state();
  std::lock_guard lock(s.lock);
  return s.installed;
}

}  // namespace qel
