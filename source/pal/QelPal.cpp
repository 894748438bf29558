/*
 * Sets up and tears down the platform layer's shared services, and relays the console's quit
 * signals to registered QelPal objects. Registered objects sit in one process-wide set. The signal
 * handler is installed while the set is non-empty. Each signal walks a copy of the set on the
 * watcher's thread, and unregister waits for running walks so that an object is not called after
 * it has left.
 */
#include "pal/QelPal.h"

#include <signal.h>

#include <atomic>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "pal/Clock.h"
#include "pal/ConditionVariable.h"
#include "pal/Console.h"
#include "pal/ConsoleSignals.h"
#include "pal/Environment.h"
#include "pal/Exception.h"
#include "pal/File.h"
#include "pal/ScopedLock.h"
#include "pal/SecurityAttributes.h"
#include "pal/Shepherd.h"
#include "pal/SyncApi.h"

namespace qel {
namespace {

// The objects that take the console's quit signals, and the walks over them under way.
struct Instances {
  CriticalSection lock{true};
  ConditionVariable walkEnded{lock};
  std::set<QelPal*> members;
  // Counts walks between copying the set and finishing; unregister waits on walkEnded until it is
  // zero.
  int walks = 0;
};

Instances& instances() {
  static Instances all;
  return all;
}

// Keeps the signal handlers installed exactly while some object asks for them.
CriticalSection& signalsLock() {
  static CriticalSection lock(true);
  return lock;
}

std::atomic<QelPal*> currentInstance{nullptr};
// Set on the thread running a walk, so that unregister called from a quit handler does not wait
// for its own walk.
thread_local bool inWalk = false;

// Runs on the signal watcher's thread.
void onConsoleSignal(int /*signal*/) {
  Instances& all = instances();
  std::vector<QelPal*> walk;
  {
    ScopedLock lock(all.lock);
    // The copy lets handlers run without the set's lock held, so a handler may create or destroy
    // QelPal objects.
    walk.assign(all.members.begin(), all.members.end());
    ++all.walks;
  }
  inWalk = true;
  for (QelPal* pal : walk) {
    {
      // A quit handler may have destroyed a later object of the walk.
      ScopedLock lock(all.lock);
      if (all.members.count(pal) == 0) {
        continue;
      }
    }
    pal->quit();
  }
  inWalk = false;
  ScopedLock lock(all.lock);
  --all.walks;
  all.walkEnded.notifyAll();
}

void syncConsoleSignals() {
  // signalsLock is taken before the set's lock and held across install or remove, so two threads
  // syncing at once cannot leave the handler out of step with the set. Callers must release the
  // set's lock first.
  ScopedLock lock(signalsLock());
  bool wanted = false;
  {
    ScopedLock members(instances().lock);
    wanted = !instances().members.empty();
  }
  if (wanted) {
    ConsoleSignals::install(&onConsoleSignal);
  } else {
    ConsoleSignals::remove();
  }
}

void ignoreBrokenPipes() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

void reportTermination() {
  std::string text;
  if (exceptionActive()) {
    text = ">>> unhandled exception occured <<<\n\n";
    // The exception is rethrown only to tell its type. A null pointer while one is in flight, as
    // during unwinding, reports an unknown type.
    const std::exception_ptr current = std::current_exception();
    try {
      if (current) {
        std::rethrow_exception(current);
      }
      text += "unknown exception type\n";
    } catch (const Exception& e) {
      text += "qel::Exception:\n" + e.fullDescription() + "\n";
    } catch (const std::exception& e) {
      text += std::string("std::exception:\n\n") + e.what() + "\n";
    } catch (...) {
      text += "unknown exception type\n";
    }
  } else {
    text = "Program terminated for an unknown reason (e.g. pure virtual method call)\n";
  }
  text += "Terminating program\n\n";
  std::cerr << text << std::flush;
  // Returning lets the runtime end the process (abort).
}

}  // namespace

QelPal::QelPal(bool registerCtrlHandler) : QelPalInit(registerCtrlHandler) {
  currentInstance.store(this);
  try {
    if (registerCtrlHandler_) {
      {
        ScopedLock lock(instances().lock);
        instances().members.insert(this);
      }
      syncConsoleSignals();
    }
    ensureConditionVariableApi();
    ensureSrwLockApi();
    fs::openNullFiles();
    time::initClocks();
    time::initProcessStart();
    startWinsock();
    ignoreBrokenPipes();
    initColor();
    std::string ignored;
    if (!getEnv("QELPAL_NO_TERMINATE_HANDLER", ignored)) {
      std::set_terminate(&reportTermination);
    }
  } catch (...) {
    // No signal may reach an object that was never made.
    unregister();
    QelPal* self = this;
    // Clears the instance only if it still points here, keeping any object another thread set
    // meanwhile.
    currentInstance.compare_exchange_strong(self, nullptr);
    throw;
  }
}

QelPal::~QelPal() {
  // Unregistering first means no signal walk can call quit on an object being destroyed.
  unregister();
  proc::stopShepherd();
  fs::closeNullFiles();
  resetConditionVariableApi();
  currentInstance.store(nullptr);
}

void QelPal::unregister() noexcept {
  if (!registerCtrlHandler_) {
    return;
  }
  Instances& all = instances();
  {
    ScopedLock lock(all.lock);
    // There is nothing to wait for or sync when this object was not in the set.
    if (all.members.erase(this) == 0) {
      return;
    }
    // A walk that copied this object before it left may be about to call it; the walk on
    // this very thread checks membership again instead.
    while (all.walks > 0 && !inWalk) {
      all.walkEnded.wait();
    }
  }
  // Called after the set's lock is released, keeping the lock order of syncConsoleSignals.
  syncConsoleSignals();
}

QelPal* QelPal::instance() { return currentInstance.load(); }

void QelPal::setInstance(QelPal* pal) { currentInstance.store(pal); }

void QelPal::addQuitHandler(QuitHandler* handler) {
  ScopedLock lock(mutex_);
  quitHandlers_.insert(handler);
}

void QelPal::removeQuitHandler(QuitHandler* handler) {
  ScopedLock lock(mutex_);
  quitHandlers_.erase(handler);
}

void QelPal::quit() {
  const std::string header = "Error processing quit event:\n\n";
  try {
    ScopedLock lock(mutex_);
    for (QuitHandler* handler : quitHandlers_) {
      handler->onQuit();
    }
  } catch (const Exception& e) {
    std::cerr << header + e.fullDescription() + "\n" << std::flush;
  } catch (const std::exception& e) {
    std::cerr << header + e.what() + "\n" << std::flush;
  } catch (...) {
    std::cerr << header + "unknown exception type\n" << std::flush;
  }
}

// uncaught_exceptions covers unwinding, and current_exception covers the time inside a catch
// block.
bool exceptionActive() { return std::uncaught_exceptions() > 0 || std::current_exception() != nullptr; }

}  // namespace qel
