/*
 * Ties the notifier to the process's signals and to the server run. ServiceMain opens the notifier
 * when NOTIFY_SOCKET is set, installs ServiceCtrlHandler for the stop signals, reports the start,
 * runs the server and then reports the stop. A scope guard restores the default handlers and
 * closes the notifier on each return after that point. The console path installs SignalHandler
 * instead, which only sets the stop flag.
 */
#include "qelwyr/service/ServiceWrapper.h"

#include <signal.h>
#include <syslog.h>

#include <cstdio>
#include <cstdlib>

#include "pal/ScopeGuard.h"
#include "qelwyr/WyrStopFlag.h"
#include "qelwyr/service/RunServer.h"
#include "qelwyr/service/ServiceNotifier.h"
#include "qelwyr/service/WyrProgram.h"

namespace {

// Reached from the signal handlers: constant-initialised, so it exists before any signal.
constinit ServiceNotifier notifier;

// Ctrl+C, a closed terminal and the service manager's stop all end in the same clean stop.
constexpr int stopSignals[] = {SIGINT, SIGTERM, SIGHUP};

const char* stateMessage(ServiceState state) {
  switch (state) {
    case ServiceState::startPending:
      return "STATUS=Starting";
    case ServiceState::running:
      return "READY=1";
    case ServiceState::stopPending:
      return "STOPPING=1";
    case ServiceState::stopped:
      break;
  }
  return "STATUS=Stopped";
}

void installHandler(int signal, void (*handler)(int), int flags) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = flags;
  ::sigaction(signal, &action, nullptr);
}

}  // namespace

// With no notifier this still yields 1, so ServiceMain runs the server even without NOTIFY_SOCKET.
int ReportServiceStatus(ServiceState state) {
  if (!notifier.IsOpen()) return 1;
  return notifier.Send(stateMessage(state)) ? 1 : 0;
}

void RequestStop() { SetWyrStopFlag(true); }

void SignalHandler(int) { RequestStop(); }

void ServiceCtrlHandler(int) {
  ReportServiceStatus(ServiceState::stopPending);
  RequestStop();
}

void InstallConsoleSignalHandlers() {
  // SA_RESETHAND restores the default action after the first delivery, so a second signal ends the
  // program.
  for (const int signal : stopSignals) installHandler(signal, SignalHandler, SA_RESTART | SA_RESETHAND);
}

void IgnoreBrokenPipes() { installHandler(SIGPIPE, SIG_IGN, 0); }

bool ServiceMain(const WyrProgram& program) {
  const char* address = std::getenv(ServiceNotifier::addressVariable);
  // An unset or empty NOTIFY_SOCKET leaves the notifier closed, and only an address that is set
  // but cannot be used fails the run.
  if (address != nullptr && *address != '\0') {
    std::string error;
    if (!notifier.Open(address, error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return false;
    }
  }
  // Without SA_RESETHAND, each repeated stop signal reports stopping again and sets the flag
  // again.
  for (const int signal : stopSignals) installHandler(signal, ServiceCtrlHandler, SA_RESTART);
  // The handlers go back to their defaults before the notifier closes, so no handler can send
  // after Close.
  const qel::ScopeGuard unregister([] {
    for (const int signal : stopSignals) installHandler(signal, SIG_DFL, 0);
    notifier.Close();
  });
  bool started = false;
  // If the starting report cannot be sent, the server is never run, yet the stopped report below
  // still goes out.
  if (ReportServiceStatus(ServiceState::startPending) != 0) started = RunServer(program, false);
  ReportServiceStatus(ServiceState::stopped);
  return started;
}

// Opening and closing the log around each line means no syslog connection stays open between
// messages.
void ReportEventLogMessage(const char* text) {
  ::openlog("Qel Ostrel Server", LOG_PID, LOG_DAEMON);
  ::syslog(LOG_INFO, "%s", text != nullptr ? text : "");
  ::closelog();
}
