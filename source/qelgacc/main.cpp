// qelgacc: the IPC dispatcher a service starts in the name of a logged-on user, so that the
// service reaches that user's tokens (the PKI library's IPC interface starts it).
//
//   qelgacc StartIpcDispatcher <user number of the service> <process id of the service>
//
// The service must be its parent. The pipes lie in the IPC directory (QEL_IPC_DIR, else
// /run/qel). It serves until the service ends the use, the service's connection ends, the
// service ends, or SIGTERM, SIGINT or SIGHUP. Exit code 0 then, 1 when it cannot start (its
// reason on standard error and in the system log), 2 for a wrong command line (with the
// usage on standard error).
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "pki/interfaces/IpcMessage.h"
#include "qelgacc/IpcDispatcher.h"

namespace {

// The signal the signal waiter ends on.
constexpr int ownEnd = SIGUSR1;

// A decimal number below limit; false when the text is none.
bool parseNumber(const char* text, unsigned long limit, unsigned long* number) {
  if (text == nullptr || *text < '0' || *text > '9') {
    return false;
  }
  errno = 0;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (errno != 0 || *end != '\0' || value >= limit) {
    return false;
  }
  *number = value;
  return true;
}

void printUsage() {
  std::fprintf(stderr,
               "usage: qelgacc %s <user number of the service> <process id of the service>\n"
               "The IPC dispatcher: the PKI library's IPC interface starts it in a user's name, as a child\n"
               "of the service, which it serves over the pipes of the IPC directory (QEL_IPC_DIR, else\n"
               "/run/qel).\n",
               ipcStartEntry);
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long uid = 0;
  unsigned long pid = 0;
  if (argc != 4 || std::strcmp(argv[1], ipcStartEntry) != 0 ||
      !parseNumber(argv[2], static_cast<unsigned long>(static_cast<uid_t>(-1)), &uid) ||
      !parseNumber(argv[3], 1UL << 22, &pid) || pid == 0) {
    printUsage();
    return 2;
  }
  const auto serviceUid = static_cast<uid_t>(uid);
  const auto servicePid = static_cast<pid_t>(pid);
  // Every thread blocks the stop signals and the parent's death; one thread waits for them.
  sigset_t signals;
  sigemptyset(&signals);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP, ipcParentDeathSignal, ownEnd}) {
    sigaddset(&signals, signal);
  }
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  // Checked once the death signal can no longer be missed: one sent before ended the process.
  if (::getppid() != servicePid) {
    std::fprintf(stderr, "qelgacc: process %d, the service, is not its parent\n", static_cast<int>(servicePid));
    return 1;
  }

  IpcDispatcher dispatcher(serviceUid, servicePid);
  std::thread signalWaiter([&] {
    int signal = 0;
    while (::sigwait(&signals, &signal) == 0 && signal != ownEnd) {
      // The death signal also comes when only the thread of the service that started this
      // process ends; the service's end shows as another parent.
      if (signal != ipcParentDeathSignal || ::getppid() != servicePid) {
        dispatcher.stop();
      }
    }
  });
  const bool served = dispatcher.run();
  ::pthread_kill(signalWaiter.native_handle(), ownEnd);
  signalWaiter.join();
  return served ? 0 : 1;
}
