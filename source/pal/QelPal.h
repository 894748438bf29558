// The process-wide initialisation of the platform layer.
//
// One object, created early in main and destroyed at its end, sets up what the layer's
// services share (null files, clocks, colour of the console streams, SIGPIPE ignored so
// that a write to a pipe or socket whose reader has gone is an error and not the end of
// the program, a terminate handler that reports unhandled exceptions) and, when asked to,
// turns the console's quit signals (SIGINT, SIGQUIT, SIGHUP, SIGTERM) into calls of the
// registered quit handlers. After the handlers of SIGHUP and SIGTERM the process ends by
// the signal's default action; after SIGINT and SIGQUIT it goes on.
//
// Quit handlers run on the signal watcher's thread, one at a time per object, in the
// order of their addresses. A handler must not add or remove handlers of the same object
// (the object's lock detects that: OsError 1131, reported, which ends the walk), and must
// not wait for a thread that is destroying a QelPal.
//
// With the environment variable QELPAL_NO_TERMINATE_HANDLER set (to any value) the
// terminate handler is left as it is.
#pragma once

#include <set>

#include "pal/CriticalSection.h"
#include "pal/QelPalInit.h"

namespace qel {

class QelPal : public QelPalInit {
 public:
  class QuitHandler {
   public:
    virtual ~QuitHandler() = default;
    virtual void onQuit() = 0;
  };

  // registerCtrlHandler: this object's quit runs on the console's quit signals. Raises
  // OsError when the signal handlers cannot be installed, and what the start-up steps
  // raise; the object then takes no signals and is no longer the instance.
  explicit QelPal(bool registerCtrlHandler = true);
  // Stops the child-process watcher and closes the null files; never raises.
  ~QelPal() override;

  // The object created last (none after any QelPal has been destroyed).
  static QelPal* instance();
  static void setInstance(QelPal* pal);

  // A handler present already stays once.
  void addQuitHandler(QuitHandler* handler);
  void removeQuitHandler(QuitHandler* handler);
  // Calls every handler's onQuit; an exception from one ends the walk and is reported on
  // the standard error stream ("Error processing quit event:"). Never raises.
  void quit() override;

  // Processes are never forked behind the layer's back here.
  static bool hasForked() { return false; }

 private:
  // Takes this object out of the console's quit signals.
  void unregister() noexcept;

  CriticalSection mutex_{true};
  std::set<QuitHandler*> quitHandlers_;
};

// True while an exception is being thrown or handled.
bool exceptionActive();

}  // namespace qel
