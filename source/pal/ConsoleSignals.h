// The console's quit signals (SIGINT for Ctrl+C, SIGQUIT for Ctrl+Break, SIGHUP for a
// closed terminal, SIGTERM for log-off and shut-down) turned into calls on an ordinary
// thread.
//
// The signal handler itself only writes the signal's number into a non-blocking pipe;
// a watcher thread reads it and calls the handler given to install, where locks and any
// other work are allowed. After the handler of SIGHUP or SIGTERM the signal's default
// action ends the process, as the system this was made for ends a program after a close,
// log-off or shut-down event.
#pragma once

namespace qel {

class ConsoleSignals {
 public:
  using Handler = void (*)(int signal);

  // Installs the signal handlers (the dispositions they replace are kept) and starts the
  // watcher; nothing when installed already. OsError when a handler cannot be installed
  // (the ones installed before are removed again).
  static void install(Handler handler);
  // Puts the kept dispositions back and ends the watcher (on the watcher itself: once the
  // handler returns); nothing when not installed.
  static void remove();
  static bool installed();
};

}  // namespace qel
