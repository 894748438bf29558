/*
 * Starts real programs (the shell, sleep and a probe program) through Child, run, ExecPlan and the
 * path search, and checks what the programs see and what the parent gets back. Output goes to a
 * file in a temporary directory that is read after wait. Failed starts are shown to leave no
 * process by listing this process's children under /proc. Exits are collected by a Shepherd
 * watcher thread, so tests that fork stop it first through runInChildAlone. One test fills every
 * child place and another installs notify callbacks that the watcher runs. PathSearch saves and
 * restores PATH around each test.
 */
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "pal/Child.h"
#include "pal/Environment.h"
#include "pal/Exception.h"
#include "pal/ExecPlan.h"
#include "pal/OsError.h"
#include "pal/ProcessControl.h"
#include "pal/Shepherd.h"
#include "pal/SystemInfo.h"
#include "pal/UniqueCHandle.h"
#include "pal/UniqueFd.h"
#include "support/Eventually.h"
#include "support/Raised.h"
#include "support/RunInChild.h"
#include "support/TempDir.h"

namespace qel::proc {
namespace {

using test::eventually;
using test::TempDir;

// The tests expect the probe to write each argument, its own path first, followed by a NUL byte,
// and to print nothing for --fds when only the standard descriptors reach it.
const std::string probe = QEL_CHILD_PROBE;
const std::string shell = "/bin/sh";

// Uses ChildResult's stream operator, whose lines the tests compare verbatim.
std::string text(const ChildResult& result) {
  std::ostringstream out;
  out << result;
  return out.str();
}

UniqueFd createFile(const std::string& path) {
  // O_TRUNC empties the file when a test runs outputOf twice on the same path; O_CLOEXEC means the
  // descriptor reaches a child only through an explicit stream setting.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  EXPECT_TRUE(fd.valid()) << path;
  return fd;
}

// Runs the program and returns what it wrote to its standard output.
std::string outputOf(Child& child, const TempDir& dir, ChildResult* result = nullptr) {
  const std::string path = dir.file("out");
  {
    // The scope drops the parent's descriptor as soon as the child has started; the child keeps
    // its own copy.
    const UniqueFd out = createFile(path);
    child.setStdout(out.get());
    child.start();
  }
  const ChildResult ended = child.wait();
  if (result != nullptr) {
    *result = ended;
  }
  // The file is read only after wait, when the program can no longer write to it.
  return TempDir::read(path);
}

// Runs body in a forked child once the Shepherd that earlier tests of this process started
// has stopped: a child forked beside its thread could inherit its locks held.
int runInChildAlone(const std::function<int()>& body) {
  stopShepherd();
  return test::runInChild(body);
}

void runsShell(Child& child, const std::string& script) {
  child.setExecutable(shell);
  child.setArguments({"-c", script});
}

// The processes whose parent is this one (running or not yet collected).
std::vector<pid_t> childrenOfThisProcess() {
  std::vector<pid_t> children;
  const qel::UniqueDir proc(::opendir("/proc"));
  while (const dirent* entry = ::readdir(proc.get())) {
    // Names such as "self" or "." parse to 0 and are skipped by the pid check.
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
    std::string line;
    // A process that ended between readdir and the open has no stat file left, so the failed
    // getline skips it.
    if (pid <= 0 || !std::getline(stat, line)) {
      continue;
    }
    // The command name in parentheses may itself hold spaces or ')', so the last ')' marks its
    // end; +2 skips ") ". For "42 (sh) S 7 ..." this leaves "S 7 ...", so state and parent are
    // read next.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    char state = 0;
    pid_t parent = 0;
    // Zombies still have this process as their parent, so a child left unreaped shows up here too.
    if (rest >> state >> parent && parent == ::getpid()) {
      children.push_back(pid);
    }
  }
  return children;
}

TEST(Child, ResultTexts) {
  const struct {
    std::string script;
    std::uint32_t code;
    bool killed;
    const char* text;
  } cases[] = {
      {"exit 3", 3, false, "finished: 1\nkilled: 0\ncode: 3"},
      {"exit 0", 0, false, "finished: 1\nkilled: 0\ncode: 0"},
      {"kill -KILL $$", killedExitCode, true, "finished: 1\nkilled: 1"},
      {"kill -TERM $$", 128 + 15, false, "finished: 1\nkilled: 0\ncode: 143"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Child child;
    runsShell(child, c.script);
    child.start();
    EXPECT_TRUE(child.isRunning());
    EXPECT_NE(child.pid(), 0u);
    const ChildResult result = child.wait();
    EXPECT_EQ(result.exitCode, c.code);
    EXPECT_EQ(result.killed, c.killed);
    EXPECT_TRUE(result.finished);
    EXPECT_EQ(text(result), c.text);
    EXPECT_FALSE(child.isRunning());
  }
  // A default result is unfinished, and the text omits the code of an unfinished result.
  EXPECT_EQ(text(ChildResult{}), "finished: 0\nkilled: 0");
}

TEST(Child, ArgumentsReachTheProgramUnchanged) {
  const TempDir dir;
  // Empty strings, quotes, backslashes and shell syntax can only arrive unchanged if no shell
  // reparses the list.
  const std::vector<std::string> arguments = {"a", "b c", "d\"e", "", "\"", "x\\y", "$HOME", "; exit 1"};
  Child child;
  child.setExecutable(probe);
  child.setArguments(arguments);
  // The probe echoes element 0 as well, which here is the executable path Child puts there.
  std::string expected = probe + '\0';
  for (const std::string& argument : arguments) {
    expected += argument + '\0';
  }
  EXPECT_EQ(outputOf(child, dir), expected);

  // With the executable in the list, element 0 is replaced too; an empty list leaves one
  // empty argument, which no program can be started as.
  child.setArguments({probe, "only"}, true);
  EXPECT_EQ(outputOf(child, dir), probe + '\0' + "only" + '\0');
  child.setArguments({}, true);
  EXPECT_EQ(child.arguments(), std::vector<std::string>{""});
}

TEST(Child, OnlyTheStandardDescriptorsAreInherited) {
  const TempDir dir;
  // The probe with --fds printing nothing shows the child did not receive this inheritable
  // descriptor.
  const UniqueFd inheritable(::dup(STDERR_FILENO));  // dup leaves close-on-exec off
  ASSERT_TRUE(inheritable.valid());
  Child child;
  child.setExecutable(probe);
  child.setArguments({"--fds"});
  EXPECT_EQ(outputOf(child, dir), "");
}

TEST(Child, EnvironmentWorkingDirectoryAndAffinity) {
  const TempDir dir;
  const TempDir work;
  Child child;
  runsShell(child, "echo \"$ONLY:$HOME\"; pwd; grep Cpus_allowed_list /proc/self/status");
  // HOME prints empty because the environment given replaces the inherited one rather than adding
  // to it.
  child.setEnvironment({"ONLY=1"});
  child.setWorkingDirectory(work.path());
  // One true entry allows only CPU 0, so the kernel reports the allowed list as "0".
  child.setAffinity({true});
  EXPECT_EQ(outputOf(child, dir), "1:\n" + work.path() + "\nCpus_allowed_list:\t0\n");
}

// As root the program runs as the other user with that user's groups; without the right to
// switch the start fails and leaves no process.
TEST(Child, RunsAsAnotherUserOnlyWithTheRightToSwitch) {
  const TempDir dir;
  Child child;
  runsShell(child, "id -u; id -g; id -G");
  child.setUser(65534, 65534, "nobody");
  if (::geteuid() != 0) {
    // Without root the user switch fails inside start, which throws and reaps what it made, so no
    // child is left.
    EXPECT_THROW(child.start(), OsError);
    EXPECT_FALSE(child.isRunning());
    EXPECT_TRUE(childrenOfThisProcess().empty());
    return;
  }
  EXPECT_EQ(outputOf(child, dir), "65534\n65534\n65534\n");
}

TEST(Child, StreamsOnTheNullDevice) {
  const TempDir dir;
  const UniqueFd file = createFile(dir.file("stream"));
  const struct {
    int fd;
    void (Child::*toNull)();
    unsigned runFlag;
  } cases[] = {
      {0, &Child::emptyStdin, runEmptyStdin},
      {1, &Child::silenceStdout, runSilenceStdout},
      {2, &Child::silenceStderr, runSilenceStderr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fd);
    // `[` exits 0 when the descriptor points to /dev/null and 1 otherwise, so the exit code shows
    // where the stream went.
    const std::string script = "[ \"$(readlink /proc/$$/fd/" + std::to_string(c.fd) + ")\" = /dev/null ]";
    for (const bool toNull : {false, true}) {
      Child child;
      runsShell(child, script);
      child.setStdin(file.get());
      child.setStdout(file.get());
      child.setStderr(file.get());
      if (toNull) {
        (child.*c.toNull)();
      }
      child.start();
      // Without the null call all three streams go to the file, so the check exits 1.
      EXPECT_EQ(child.wait().exitCode, toNull ? 0u : 1u) << toNull;
    }
    // The run flag gives the same redirection as the matching Child method.
    EXPECT_EQ(run(shell, {"-c", script}, c.runFlag).exitCode, 0u);
  }
}

TEST(Child, StartFailuresLeaveNoProcessBehind) {
  const TempDir dir;
  // The file has a shebang but no execute bit, so exec refuses it with access denied rather than
  // not found.
  const std::string notExecutable = dir.write("plain", "#!/bin/sh\n");
  const struct {
    std::string executable;
    WinErrorCode code;
  } cases[] = {
      {dir.file("missing"), winerr::fileNotFound},
      {"no-such-program-on-path", winerr::fileNotFound},
      {notExecutable, winerr::accessDenied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.executable);
    Child child;
    child.setExecutable(c.executable);
    try {
      child.start();
      ADD_FAILURE() << "started";
    } catch (const OsError& e) {
      // The OS failure arrives as the Windows-style code from winerr.
      EXPECT_EQ(e.code(), c.code);
    }
    EXPECT_FALSE(child.isRunning());
    EXPECT_TRUE(childrenOfThisProcess().empty());
  }
  Child child;
  EXPECT_EQ(test::raisedText<UsageError>([&] { child.start(); }), "Usage error: No executable specified");
  EXPECT_EQ(test::raisedText<UsageError>([&] { child.wait(); }), "Usage error: tried to wait on non-existant child");
  child.setExecutable(shell);
  // 33 entries are more than start accepts, so it fails before any process is made.
  child.setAffinity(std::vector<bool>(33, true));
  EXPECT_EQ(test::raisedText<RuntimeError>([&] { child.start(); }), "Too many CPU affinity settings");
  EXPECT_TRUE(childrenOfThisProcess().empty());
}

TEST(Child, TimedWaitThenTheRealResult) {
  Child child;
  child.setExecutable("sleep");  // found along PATH
  child.setArguments({"60"});
  child.start();
  // The timed wait returns while sleep still runs: not finished, not killed, code 0.
  const ChildResult early = child.wait(true, 20);
  EXPECT_FALSE(early.finished);
  EXPECT_FALSE(early.killed);
  EXPECT_EQ(early.exitCode, 0u);
  EXPECT_TRUE(child.isRunning());

  const std::uint32_t pid = child.pid();
  kill(pid);
  // After the kill the long wait returns the real result, killed with killedExitCode.
  const ChildResult late = child.wait(true, 60000);
  EXPECT_TRUE(late.finished);
  EXPECT_TRUE(late.killed);
  EXPECT_EQ(late.exitCode, killedExitCode);
  // The pid has been reaped, so kill finds no process and does nothing.
  EXPECT_NO_THROW(kill(pid)) << "the process is gone: nothing to do";
}

TEST(Child, InterruptSignalsTheChildsGroup) {
  Child child;
  child.setExecutable("/bin/sleep");
  child.setArguments({"60"});
  child.start();
  interrupt(child.pid());
  // The interrupt arrives as signal 2, which the program reports as 128 + 2 = 130.
  EXPECT_EQ(child.wait().exitCode, 128u + 2);

  // As a pid_t, 0 and 0x80000000 are not positive, and for kill(2) such values address groups
  // rather than one process, so both are refused; interrupt refuses 1 as well.
  for (const std::uint32_t pid : {0u, 0x80000000u}) {
    EXPECT_EQ(test::raisedText<OsError>([&] { kill(pid); }), OsError(winerr::invalidParameter).what()) << pid;
  }
  for (const std::uint32_t pid : {0u, 1u, 0x80000000u}) {
    EXPECT_EQ(test::raisedText<OsError>([&] { interrupt(pid); }), OsError(winerr::invalidParameter).what()) << pid;
  }
}

TEST(Child, TheSixtyFourthChildIsRefusedBeforeItStarts) {
  std::vector<std::unique_ptr<Child>> children;
  // Fills every place the Shepherd has, each with a long sleep.
  for (std::size_t i = 0; i < Shepherd::maxChildren; ++i) {
    auto child = std::make_unique<Child>();
    child->setExecutable("/bin/sleep");
    child->setArguments({"60"});
    child->start();
    children.push_back(std::move(child));
  }
  Child extra;
  extra.setExecutable("/bin/sleep");
  extra.setArguments({"60"});
  EXPECT_EQ(test::raisedText<RuntimeError>([&] { extra.start(); }), "Maximum number of child processes reached");
  EXPECT_FALSE(extra.isRunning());
  // The refused start added no process, so exactly maxChildren remain.
  EXPECT_EQ(childrenOfThisProcess().size(), Shepherd::maxChildren);

  for (const auto& child : children) {
    // Every child is killed and then waited for, which gives its place back.
    kill(child->pid());
  }
  for (const auto& child : children) {
    EXPECT_TRUE(child->wait().killed);
  }
  extra.setExecutable("/bin/true");
  extra.start();
  // Once the places are free again, a fresh start succeeds.
  EXPECT_EQ(extra.wait().exitCode, 0u) << "the places were not given back";
}

class RecordingCallback : public ChildCallback {
 public:
  void childExited(Child& child) override {
    result = child.wait();  // the result is there already
    called = true;
    if (raise) {
      throw RuntimeError("callback failed");
    }
  }

  bool raise = false;
  ChildResult result;
  // Atomic because the watcher thread sets it while the test thread polls.
  std::atomic<bool> called{false};
};

TEST(Child, NotifyCallbackRunsOnceTheResultIsThereAndMayRaise) {
  RecordingCallback callback;
  Child child;
  // The child ends when its standard input closes: it surely runs while the callback is
  // changed.
  int hold[2];
  // The write end is close-on-exec, so the child holds no write end of its own and sees end of
  // file once the parent closes its copy.
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  UniqueFd holdRead(hold[0]);
  UniqueFd holdWrite(hold[1]);
  runsShell(child, "read line; exit 5");
  child.setStdin(holdRead.get());
  child.setNotifyCallback(&callback);
  child.start();
  // The parent drops its read end; only the child's copy keeps the pipe readable.
  holdRead.reset();
  // The child is still blocked in read, so the callback cannot be changed.
  EXPECT_EQ(test::raisedText<RuntimeError>([&] { child.setNotifyCallback(nullptr); }),
            "Can't set notify callback if child is already running");
  // Closing the last write end ends the child's read, and the shell exits 5.
  holdWrite.reset();
  ASSERT_TRUE(eventually([&] { return callback.called.load(); }));
  EXPECT_EQ(text(callback.result), "finished: 1\nkilled: 0\ncode: 5");
  EXPECT_FALSE(child.isRunning());

  RecordingCallback raising;
  raising.raise = true;
  // Captures stderr so the watcher's report of the throwing callback can be compared.
  testing::internal::CaptureStderr();
  Child failing;
    runsShell(failing, "exit 1");
  failing.setNotifyCallback(&raising);
  failing.start();
  ASSERT_TRUE(eventually([&] { return raising.called.load(); }));
  // The watcher reports, then goes on: it still collects the next child.
  EXPECT_EQ(run("/bin/true", {}).exitCode, 0u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "qel::proc::Shepherd::notifyChildExited: callback has thrown an exception:\ncallback failed\n\n");
}

TEST(Child, ReplaceCurrentRunsTheProgramInThisProcess) {
  const int replaced = runInChildAlone([] {
    Child child;
    runsShell(child, "exit 9");
    // With true the shell replaces this forked process, so the process exits with the shell's 9.
    child.start(true);
    return 1;  // not reached
  });
  EXPECT_EQ(replaced, 9);

  // A failed exec leaves the process as it was, its standard output included.
  const int failed = runInChildAlone([] {
    struct stat before {};
    ::fstat(STDOUT_FILENO, &before);
    Child child;
    child.setExecutable("/nonexistent/program");
    // Asks for stdout on the null device before the exec fails, so the check below sees whether
    // that change stayed.
    child.silenceStdout();
    try {
      child.start(true);
    } catch (const OsError& e) {
      struct stat after {};
      ::fstat(STDOUT_FILENO, &after);
      // The same inode means stdout was left as it was; 2 and 3 tell the two wrong outcomes apart.
      return e.code() == winerr::fileNotFound && before.st_ino == after.st_ino ? 0 : 2;
    }
    return 3;
  });
  EXPECT_EQ(failed, 0);
}

// A program started with a parent-death signal ends with its starter, also as another user:
// switching the user clears the signal, so it must be set after the switch.
TEST(Child, TheParentDeathSignalEndsAProgramWhoseStarterEnds) {
  std::vector<bool> asNobody = {false};
  // The user switch needs root, so the nobody run is added only then.
  if (::geteuid() == 0) asNobody.push_back(true);
  for (const bool nobody : asNobody) {
    SCOPED_TRACE(nobody ? "as nobody" : "as this user");
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);
    // The starter: a process of its own that starts the program and ends.
    const int started = runInChildAlone([&] {
      ExecPlan plan("sleep", {"sleep", "60"}, {}, "/", {-1, -1, -1}, 0);
      if (nobody) plan.setUser({65534, 65534, {}});
      plan.setParentDeathSignal(SIGKILL);
      UniqueFd pidfd;
      // The starter returns right after writing the pid, so it ends while sleep still runs.
      const pid_t pid = plan.spawn(pidfd);
      return ::write(writeEnd.get(), &pid, sizeof pid) == sizeof pid ? 0 : 1;
    });
    ASSERT_EQ(started, 0);
    // Closing the parent's write end makes the read return 0 instead of blocking if the starter
    // wrote nothing.
    writeEnd.reset();
    pid_t pid = 0;
    ASSERT_EQ(::read(readEnd.get(), &pid, sizeof pid), static_cast<ssize_t>(sizeof pid));
    // The sleep should end once its starter has ended; the test polls until it has.
    EXPECT_TRUE(eventually([&] { return !isProcessRunning(pid); }));
    ::kill(pid, SIGKILL);  // a failed test leaves nothing behind
  }
}

class PathSearch : public testing::Test {
 protected:
  // Remembers PATH and whether it existed, so TearDown can restore or remove it.
  void SetUp() override { hadPath_ = getEnv("PATH", savedPath_); }
  void TearDown() override {
    if (hadPath_) {
      setEnv("PATH", savedPath_);
    } else {
      unsetEnv("PATH");
    }
  }

  std::string executable(const std::string& directory, const std::string& name) const {
    dir_.makeDir(directory);
    // The file gets a shebang and mode 0755, so it counts as an executable file.
    const std::string path = dir_.write(directory + "/" + name, "#!/bin/sh\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }

  TempDir dir_;

 private:
  bool hadPath_ = false;
  std::string savedPath_;
};

TEST_F(PathSearch, FirstExecutableAlongPath) {
  dir_.makeDir("a");
  dir_.write("a/tool", "not executable\n");
  dir_.makeDir("b/tool");  // a directory is no executable
  const std::string found = executable("c", "tool");
  executable("d", "tool");
  const std::string a = dir_.file("a");
  const std::string c = dir_.file("c");
  // The list has an empty entry, a with a plain non-executable file, b with a directory named
  // tool, then c and d both with executables; the search has to pass a and b and stop at c.
  setEnv("PATH", a + "::" + dir_.file("b") + ":" + c + ":" + dir_.file("d"));

  EXPECT_EQ(findExecutable("tool"), found);
  // With true the directory where the program was found is returned instead of the full path.
  EXPECT_EQ(findExecutable("tool", true), c);
  EXPECT_EQ(findExecutable("missing"), "");
  EXPECT_EQ(findExecutable(found), found) << "an absolute path is taken as it is";
  EXPECT_EQ(findExecutable(found, true), c);
  // An absolute path to a file without the execute bit is not found.
  EXPECT_EQ(findExecutable(dir_.file("a/tool")), "");
  EXPECT_TRUE(isExecutableFile(found));
  EXPECT_FALSE(isExecutableFile(dir_.file("a/tool")));
  EXPECT_FALSE(isExecutableFile(dir_.file("b/tool")));
  // /dev/null is not a regular file, so it does not count as executable.
  EXPECT_FALSE(isExecutableFile("/dev/null"));

  unsetEnv("PATH");
  // Without PATH nothing is searched, so a bare name gives an empty result.
  EXPECT_EQ(findExecutable("tool"), "");
}

}  // namespace
}  // namespace qel::proc
