/*
 * Tests QelPal, whose lifetime sets up process-wide handling: one signal handler for SIGINT,
 * SIGQUIT, SIGHUP and SIGTERM that runs quit handlers, SIGPIPE ignored, the null files, the
 * child-process watcher, and a terminate handler that reports what ended the program. inChild runs
 * each body in a forked child with core dumps off and standard error sent to a file, and returns
 * the exit status with that text. Quit handlers run asynchronously to the kill call, so tests wait
 * on a Calls record with eventually before checking order.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pal/Child.h"
#include "pal/Exception.h"
#include "pal/File.h"
#include "pal/OsError.h"
#include "pal/ProcessControl.h"
#include "pal/QelPal.h"
#include "pal/UniqueFd.h"
#include "support/Eventually.h"
#include "support/RunInChild.h"
#include "support/TempDir.h"

// Every test runs its QelPal in a forked child: signal handlers, SIGPIPE and the terminate
// handler are the whole process's.
namespace qel {
namespace {

using test::eventually;

struct Outcome {
  int status;          // exit code, or 128 + the signal that ended the child
  std::string errors;  // what the child wrote to its standard error stream
};

// The TempDir outlives the child, so the parent reads the stderr file after the child has ended;
// exit code 100 means the redirect failed.
Outcome inChild(const std::function<int()>& body) {
  const test::TempDir dir;
  const std::string errors = dir.file("stderr");
  const int status = test::runInChild([&] {
    // Children ended by SIGABRT write no core file.
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    const int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::dup2(fd, STDERR_FILENO) != STDERR_FILENO) {
      return 100;
    }
    return body();
  });
  return {status, test::TempDir::read(errors)};
}

// Records the order in which quit handlers are called.
class Calls {
 public:
  // add and list take the same mutex, so list() returns a consistent copy while handlers append.
  void add(const void* handler) {
    std::lock_guard lock(lock_);
    calls_.push_back(handler);
  }
  std::vector<const void*> list() {
    std::lock_guard lock(lock_);
    return calls_;
  }
  // Waits for at least count calls, as long as eventually allows, and reports whether they
  // arrived.
  bool reach(std::size_t count) {
    return eventually([&] { return list().size() >= count; });
  }

 private:
  std::mutex lock_;
  std::vector<const void*> calls_;
};

class Handler : public QelPal::QuitHandler {
 public:
  void onQuit() override {
    calls->add(this);
    // action lets a case make the handler fail or write output after the call is recorded.
    if (action) {
      action();
    }
  }

  Calls* calls = nullptr;
  std::function<void()> action;
};

// A null new action only reads the installed handler and leaves it unchanged.
void (*installedHandler(int signal))(int) {
  struct sigaction current {};
  ::sigaction(signal, nullptr, &current);
  return current.sa_handler;
}

TEST(QelPal, CtrlCCallsEveryQuitHandlerOnceInAddressOrderAndTheProcessGoesOn) {
  const Outcome outcome = inChild([] {
    Calls calls;
    Handler handlers[2];
    QelPal pal(true);
    // handlers[1] is added first and twice, yet each walk calls every handler once, in ascending
    // address order.
    for (Handler* h : {&handlers[1], &handlers[0], &handlers[1]}) {  // added twice: kept once
      h->calls = &calls;
      pal.addQuitHandler(h);
    }
    ::kill(::getpid(), SIGINT);
    if (!calls.reach(2)) {
      return 1;
    }
    ::kill(::getpid(), SIGINT);  // the first walk is over once the second has called both
    if (!calls.reach(4)) {
      return 2;
    }
    // Two walks, each with the lower-addressed handlers[0] first.
    const std::vector<const void*> expected = {&handlers[0], &handlers[1], &handlers[0], &handlers[1]};
    return calls.list() == expected ? 0 : 3;
  });
  EXPECT_EQ(outcome.status, 0) << outcome.errors;
  // Nothing is written to standard error, and the process carries on after SIGINT.
  EXPECT_EQ(outcome.errors, "");
}

TEST(QelPal, AFailingQuitHandlerIsReportedAndEndsTheWalk) {
  // handlers[0] fails in one of three ways: a qel RuntimeError, re-adding itself during the walk
  // (reported as possibleDeadlock), or a standard exception. report is the text expected after the
  // fixed header.
  const struct {
    const char* name;
    std::function<void(QelPal&, QelPal::QuitHandler&)> fail;
    std::string report;
  } cases[] = {
      {"raises", [](QelPal&, QelPal::QuitHandler&) { throw RuntimeError("quit failed"); }, "quit failed\n"},
      {"re-enters", [](QelPal& pal, QelPal::QuitHandler& h) { pal.addQuitHandler(&h); },
       OsError(winerr::possibleDeadlock).fullDescription()},
      {"raises a std::exception", [](QelPal&, QelPal::QuitHandler&) { throw std::logic_error("broken"); },
       "broken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = inChild([&] {
      Calls calls;
      Handler handlers[2];
      QelPal pal(true);
      handlers[0].action = [&] { c.fail(pal, handlers[0]); };
      for (Handler& h : handlers) {
        h.calls = &calls;
        pal.addQuitHandler(&h);
      }
      ::kill(::getpid(), SIGINT);
      if (!calls.reach(1)) {
        return 1;
      }
      // Without removal, the second walk would fail again at handlers[0].
      pal.removeQuitHandler(&handlers[0]);
      ::kill(::getpid(), SIGINT);
      if (!calls.reach(2)) {
        return 2;
      }
      // handlers[1] was called by the second walk only.
      return calls.list() == std::vector<const void*>{&handlers[0], &handlers[1]} ? 0 : 3;
    });
    EXPECT_EQ(outcome.status, 0) << outcome.errors;
    // Each failure is reported once: a blank line after the header, then the report and a newline.
    EXPECT_EQ(outcome.errors, "Error processing quit event:\n\n" + c.report + "\n");
  }
}

TEST(QelPal, HangUpAndTerminateEndTheProcessAfterTheQuitHandlers) {
  for (const int signal : {SIGHUP, SIGTERM}) {
    SCOPED_TRACE(signal);
    const Outcome outcome = inChild([signal] {
      Calls calls;
      Handler handler;
      handler.calls = &calls;
      handler.action = [] { std::fputs("quit handler ran\n", stderr); };
      QelPal pal(true);
      pal.addQuitHandler(&handler);
      ::kill(::getpid(), signal);
      calls.reach(1);
      std::this_thread::sleep_for(std::chrono::seconds(10));  // the signal ends the process first
      return 1;
    });
    // 128 + signal shows the signal itself ended the child, after the handler had written its
    // line.
    EXPECT_EQ(outcome.status, 128 + signal);
    EXPECT_EQ(outcome.errors, "quit handler ran\n");
  }
}

TEST(QelPal, SignalHandlersAreInstalledOnceAndRemovedWithTheLastObject) {
  const Outcome outcome = inChild([] {
    if (installedHandler(SIGINT) != SIG_DFL) {
      return 1;
    }
    {
      // Without quit handling, no SIGINT handler is installed, but SIGPIPE is still ignored.
      QelPal quiet(false);
      if (installedHandler(SIGINT) != SIG_DFL || installedHandler(SIGPIPE) != SIG_IGN) {
        return 2;
      }
    }
    auto first = std::make_unique<QelPal>(true);
    // All four quit signals share one handler.
    const auto handler = installedHandler(SIGTERM);
    if (handler == SIG_DFL || installedHandler(SIGINT) != handler || installedHandler(SIGHUP) != handler ||
        installedHandler(SIGQUIT) != handler) {
      return 3;
    }
    auto second = std::make_unique<QelPal>(true);
    // The latest object becomes instance(), and the handler stays the same.
    if (QelPal::instance() != second.get() || installedHandler(SIGINT) != handler) {
      return 4;
    }
    second.reset();
    // instance() is null once second goes, even with first alive, but the handlers stay until the
    // last object goes.
    if (QelPal::instance() != nullptr || installedHandler(SIGINT) != handler) {
      return 5;
    }
    first.reset();
    for (const int signal : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) {
      if (installedHandler(signal) != SIG_DFL) {
        return 6;
      }
    }
    return 0;
  });
  EXPECT_EQ(outcome.status, 0) << outcome.errors;
}

TEST(QelPal, LifetimeOpensAndClosesTheSharedState) {
  const Outcome outcome = inChild([] {
    {
      QelPal pal(false);
      // The null files exist while a QelPal lives.
      if (fs::nullInput() == nullptr || fs::nullOutput() == nullptr) {
        return 1;
      }
      proc::Child child;
      child.setExecutable("/bin/sleep");
      child.setArguments({"60"});
      child.start();
      // The watcher must reap the killed child and report it as killed.
      proc::kill(child.pid());
      if (!child.wait().killed) {
        return 2;
      }
    }  // stops the child-process watcher
    // Leaving the scope closes the null files and clears the instance.
    if (fs::nullInput() != nullptr || QelPal::instance() != nullptr) {
      return 3;
    }
    // A broken pipe is an error now, not the end of the process.
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      return 4;
    }
    UniqueFd(ends[0]).reset();  // the reader goes
    const UniqueFd writer(ends[1]);
    // Status 0 needs the child to survive the write, so SIGPIPE stays ignored after the object is
    // gone.
    return ::write(writer.get(), "x", 1) < 0 && errno == EPIPE ? 0 : 5;
  });
  EXPECT_EQ(outcome.status, 0) << outcome.errors;
}

TEST(QelPal, TerminateHandlerReportsWhatEndedTheProgram) {
  const std::string header = ">>> unhandled exception occured <<<\n\n";
  const std::string trailer = "Terminating program\n\n";
  // A qel exception escaping a thread, a standard exception and a non-class exception each reach
  // std::terminate, the last two from inside a catch, and so does terminate with nothing in
  // flight; each report names the kind of exception.
  const struct {
    const char* name;
    std::function<void()> end;
    std::string report;
  } cases[] = {
      {"qel exception escaping a thread",
       [] { std::thread([] { throw UsageError("no device"); }).join(); },
       header + "qel::Exception:\nUsage error: no device\n\n" + trailer},
      {"standard exception",
       [] {
         try {
           throw std::runtime_error("bad state");
         } catch (...) {
           std::terminate();
         }
       },
       header + "std::exception:\n\nbad state\n" + trailer},
      {"other exception",
       [] {
         try {
           throw 7;
         } catch (...) {
           std::terminate();
         }
       },
       header + "unknown exception type\n" + trailer},
      {"no exception", [] { std::terminate(); },
       "Program terminated for an unknown reason (e.g. pure virtual method call)\n" + trailer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = inChild([&] {
      QelPal pal(false);
      c.end();
      return 1;
    });
    // Every case ends by SIGABRT after its report.
    EXPECT_EQ(outcome.status, 128 + SIGABRT);
    EXPECT_EQ(outcome.errors, c.report);
  }
}

TEST(QelPal, NoTerminateHandlerWhenTheEnvironmentSaysSo) {
  const Outcome outcome = inChild([] {
    ::setenv("QELPAL_NO_TERMINATE_HANDLER", "", 1);
    QelPal pal(false);
    // The uncaught exception still aborts, but nothing is reported.
    std::thread([] { throw UsageError("no device"); }).join();
    return 1;
  });
  EXPECT_EQ(outcome.status, 128 + SIGABRT);
  EXPECT_EQ(outcome.errors.find("unhandled exception occured"), std::string::npos) << outcome.errors;
  EXPECT_EQ(outcome.errors.find("Terminating program"), std::string::npos) << outcome.errors;
}

TEST(QelPal, ExceptionActiveWhileThrowingOrHandling) {
  // exceptionActive is true inside a catch block and during unwinding, as Probe's destructor sees
  // it, and false once the handler has finished.
  EXPECT_FALSE(exceptionActive());
  try {
    throw RuntimeError("x");
  } catch (const RuntimeError&) {
    EXPECT_TRUE(exceptionActive());
  }
  struct Probe {
    bool* seen;
    ~Probe() { *seen = exceptionActive(); }
  };
  bool duringUnwinding = false;
  try {
    Probe probe{&duringUnwinding};
    throw RuntimeError("y");
  } catch (const RuntimeError&) {
  }
  EXPECT_TRUE(duringUnwinding);
  EXPECT_FALSE(exceptionActive());
}

}  // namespace
}  // namespace qel
