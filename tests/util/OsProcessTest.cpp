/*
 * Runs child processes through OsProcess in four ways: command lines split without a shell,
 * argv-style runs that capture output, runs that return without waiting, and handles that are
 * waited on or terminated. For the run calls, a child killed by a signal reports 128 plus the
 * signal number. Failures return 0 with a Windows-style code in qel::lastError(). hasZombie, or an
 * eventual check of it, confirms at the end of each test that every child was collected.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

#include "pal/WinError.h"
#include "support/Eventually.h"
#include "support/TempDir.h"
#include "util/OsFile.h"
#include "util/OsHandle.h"
#include "util/OsProcess.h"

namespace {

using qel::test::eventually;
using qel::test::TempDir;

// True when this process has a child that ended and was not collected.
bool hasZombie() {
  // WNOWAIT peeks without collecting and WNOHANG does not block. With no children at all, waitid
  // fails, so the function gives false.
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

TEST(OsProcess, RunWaitsAndGivesTheExitCode) {
  unsigned code = 0;
  EXPECT_EQ(OsRunProcess("/bin/sh -c \"exit 3\"", 0, &code), 1);
  EXPECT_EQ(code, 3u);
  EXPECT_EQ(OsRunProcess("sh -c \"kill -TERM $$\"", 0, &code), 1);  // found along PATH
  EXPECT_EQ(code, 128u + SIGTERM);
  EXPECT_EQ(OsRunProcessMinimized("true"), 1);
  EXPECT_EQ(OsRunProcessShown("true", 0x10005), 1);  // waits whatever the high bits say
  EXPECT_FALSE(hasZombie());
}

TEST(OsProcess, RunProgramTakesAnArgvAndGivesItsOutput) {
  std::string output;
  unsigned code = 0;
  // Each argument arrives whole: blanks, quotes and shell characters are plain text.
  ASSERT_EQ(OsRunProgram("/bin/sh", {"-c", "printf '<%s>' \"$@\"; exit 4", "sh", "a b", "\"q\"", "$HOME;x"}, &output,
                         &code),
            1);
  // Each argument stayed whole, and printf wrapped each one in angle brackets.
  EXPECT_EQ(output, "<a b><\"q\"><$HOME;x>");
  EXPECT_EQ(code, 4u);
  EXPECT_EQ(OsRunProgram("/bin/sh", {"-c", "kill -TERM $$"}, nullptr, &code), 1);
  EXPECT_EQ(code, 128u + SIGTERM);

  output = "kept";
  // A failed run leaves output as it was.
  EXPECT_EQ(OsRunProgram("sh", {"-c", "true"}, &output, &code), 0);  // never searched along PATH
  EXPECT_EQ(qel::lastError(), qel::winerr::invalidParameter);
  EXPECT_EQ(OsRunProgram("/nonexistent/program", {}, &output, &code), 0);
  EXPECT_EQ(qel::lastError(), qel::winerr::fileNotFound);
  EXPECT_EQ(output, "kept");
  EXPECT_FALSE(hasZombie());
}

TEST(OsProcess, RunWithoutWaitingReturnsAtOnceAndTheChildIsReaped) {
  const TempDir dir;
  const std::string done = dir.file("done");
  const std::string command = "/bin/sh -c \"sleep 0.3; echo x > " + done + "\"";
  unsigned code = 77;
  // OS_RUN_NO_WAIT returns at once and does not write the exit code.
  ASSERT_EQ(OsRunProcess(command.c_str(), OS_RUN_NO_WAIT | 1, &code), 1);
  EXPECT_EQ(code, 77u) << "no exit code without waiting";
  EXPECT_EQ(OsFileExists(done.c_str()), 0) << "returned only after the child ended";
  EXPECT_TRUE(eventually([&] { return OsFileExists(done.c_str()) == 1; }));
  // The child is collected without the test waiting for it.
  EXPECT_TRUE(eventually([] { return !hasZombie(); }));
}

TEST(OsProcess, CommandLineIsSplitWithoutAShell) {
  const TempDir dir;
  const std::string out = dir.file("args");
  // sh prints the arguments it was given, each followed by '|'.
  const std::string command =
      "/bin/sh -c \"printf '%s|' \\\"$@\\\" > " + out + "\" sh \"a b\" \"\"  c\\\"d e\\\\f g\\h";
  unsigned code = 1;
  ASSERT_EQ(OsRunProcess(command.c_str(), 0, &code), 1);
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(TempDir::read(out), "a b||c\"d|e\\f|g\\h|");

  EXPECT_EQ(OsRunProcess("/bin/sh -c \"exit 1", 0, &code), 0);  // unterminated quote
  EXPECT_EQ(qel::lastError(), qel::winerr::invalidParameter);
  // A command of blanks or a null command is refused.
  EXPECT_EQ(OsRunProcess("   ", 0, &code), 0);
  EXPECT_EQ(OsRunProcess(nullptr, 0, &code), 0);
  EXPECT_EQ(OsRunProcess("/no/such/program", 0, &code), 0);
  EXPECT_EQ(qel::lastError(), qel::winerr::fileNotFound);
}

TEST(OsProcess, HandleWaitsAndTerminates) {
  OsHandle child = nullptr;
  ASSERT_EQ(OsStartProcess("sleep 30", 1, &child), 1);
  EXPECT_EQ(OsIsProcessRunning(child), 1);
  unsigned result = 0;
  // A zero timeout does not block and reports OS_WAIT_TIMEOUT while the child runs.
  EXPECT_EQ(OsWaitForObject(child, 0, &result), 1);
  EXPECT_EQ(result, OS_WAIT_TIMEOUT);

  EXPECT_EQ(OsTerminateProcess(child), 1);
  EXPECT_EQ(OsWaitForObject(child, OS_INFINITE, &result), 1);
  EXPECT_EQ(result, OS_WAIT_OBJECT_0);
  EXPECT_EQ(OsIsProcessRunning(child), 0);
  // Terminating a process that has already ended fails with accessDenied.
  EXPECT_EQ(OsTerminateProcess(child), 0);
  EXPECT_EQ(qel::lastError(), qel::winerr::accessDenied);
  int code = -1;
  EXPECT_EQ(OsWaitProcess(child, &code), 1);
  EXPECT_EQ(code, 0);                       // a terminated child exits with 0
  EXPECT_EQ(OsWaitProcess(child, &code), 0);  // closed by the wait
  EXPECT_EQ(OsIsProcessRunning(nullptr), 0);

  ASSERT_EQ(OsStartProcess("/bin/sh -c \"exit 5\"", 1, &child), 1);
  EXPECT_EQ(OsWaitProcess(child, &code), 1);
  EXPECT_EQ(code, 5);
  EXPECT_EQ(OsStartProcess("true", 1, nullptr), 1);  // handle closed at once
  EXPECT_TRUE(eventually([] { return !hasZombie(); }));
}

}  // namespace
