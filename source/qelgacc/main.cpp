// qelgacc: the IPC dispatcher a service starts in the name of a logged-on user, so that the
// service reaches that user's tokens (the PKI library's IPC interface starts it).
//
//   qelgacc StartIpcDispatcher <user number of the service>
//
// The pipes lie in the IPC directory (QEL_IPC_DIR, else /run/qel). It serves until the
// service ends the use, or SIGTERM, SIGINT or SIGHUP. Exit code 0 then, 1 when its pipe
// cannot be created, 2 for a wrong command line.
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "qelgacc/IpcDispatcher.h"

namespace {

// The service's user number; false when the text is none.
bool parseUid(const char* text, uid_t* uid) {
  if (text == nullptr || *text < '0' || *text > '9') {
    return false;
  }
  errno = 0;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (errno != 0 || *end != '\0' || value >= static_cast<unsigned long>(static_cast<uid_t>(-1))) {
    return false;
  }
  *uid = static_cast<uid_t>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  uid_t serviceUid = 0;
  if (argc != 3 || std::strcmp(argv[1], "StartIpcDispatcher") != 0 || !parseUid(argv[2], &serviceUid)) {
    return 2;
  }
  // Every thread blocks the stop signals; one waits for them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) {
    sigaddset(&stopSignals, signal);
  }
  ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  IpcDispatcher dispatcher(serviceUid);
  std::thread signalWaiter([&] {
    int signal = 0;
    while (::sigwait(&stopSignals, &signal) == 0 && signal != SIGUSR1) {
      dispatcher.stop();
    }
  });
  const bool served = dispatcher.run();
  ::pthread_kill(signalWaiter.native_handle(), SIGUSR1);  // the waiter's own end
  signalWaiter.join();
  return served ? 0 : 1;
}
