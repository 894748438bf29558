/*
 * Checks system queries: the executable's path and name, host names of each kind, process liveness
 * and lookup by name, folder locations taken from environment variables, and the clocks with their
 * FILETIME conversion. Host names are changed only inside a child in its own UTS namespace, where
 * each failed step exits with a distinct code. The folder tests change environment variables that
 * later calls in the same process see.
 */
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "pal/Clock.h"
#include "pal/Environment.h"
#include "pal/OsError.h"
#include "pal/SystemInfo.h"
#include "pal/Text.h"
#include "support/RunInChild.h"

namespace qel {
namespace {

TEST(SystemInfo, Executable) {
  const std::string path = getExecutablePath();
  EXPECT_EQ(path.front(), '/');
  EXPECT_EQ(getExecutableDir() + "/pal_SystemInfoTest", path);
  EXPECT_EQ(getExecutableName(), "pal_SystemInfoTest");
  utsname names {};
  ASSERT_EQ(::uname(&names), 0);
  if (std::string(names.machine) == "x86_64") {
    // The architecture number is checked only on an x86_64 machine.
    EXPECT_EQ(nativeArchitecture(), 62);
  }
  const SystemDescription description = getSystemDescription();
  EXPECT_EQ(description.manufacturer.find('\n'), std::string::npos);
  EXPECT_EQ(description.product.find('\n'), std::string::npos);
}

int setHost(const std::string& name) { return ::sethostname(name.c_str(), name.size()); }

TEST(SystemInfo, HostNameKinds) {
  // The child gets its own UTS namespace, so sethostname does not change the machine's name; each
  // failed step returns its own exit code.
  test::expectInOwnUtsNamespace([] {
    if (setHost("PC1") != 0) {
      return 10;
    }
    if (getHostName(hostNameNetBios) != "PC1" || getHostName(hostNameDns) != "PC1") {
      return 11;
    }
    // A 20-character name comes back whole as the DNS name, but the NetBIOS kind refuses it with
    // moreData.
    const std::string longName = "a-twenty-char-name-x";
    setHost(longName);
    if (getHostName(hostNameDns) != longName) {
      return 12;
    }
    try {
      getHostName(hostNameNetBios);
      return 13;
    } catch (const OsError& e) {
      if (e.code() != winerr::moreData) {
        return 14;
      }
    }
    setHost("node.example.test");
    // The NetBIOS kind takes the part before the first dot, while the DNS kind keeps the whole
    // name.
    if (getHostName(hostNameNetBios) != "node" || getHostName(hostNameDns) != "node.example.test") {
      return 15;
    }
    setHost("localhost");
    return getHostName(hostNameFullyQualified) == "localhost" ? 0 : 16;
  });
  try {
    getHostName(5);
    ADD_FAILURE() << "kind 5 accepted";
  } catch (const UsageError& e) {
    // An invalid kind is rejected inside windowsFormatFromType with a UsageError.
    EXPECT_STREQ(e.what(), "Usage error: windowsFormatFromType: Invalid type: 5");
  }
  EXPECT_EQ(windowsFormatFromType(hostNameNetBios), 0);
}

TEST(SystemInfo, Processes) {
  EXPECT_TRUE(isProcessRunning(::getpid()));
  EXPECT_TRUE(isProcessRunning(1));
  // Process 0 is never reported as running.
  EXPECT_FALSE(isProcessRunning(0));

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::_exit(0);
  }
  // An ended child that nobody has waited for yet still has an entry: it is not running.
  siginfo_t info {};
  // WNOWAIT leaves the ended child unreaped, so isProcessRunning is checked both before and after
  // waitpid removes it.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(isProcessRunning(child));
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(isProcessRunning(child));

  std::string name = "Pal_SystemInfoTEST";
  // Matching ignores case but takes the whole name: a prefix of the name finds nothing.
  EXPECT_EQ(findProcessesByName(name).count(::getpid()), 1u);
  EXPECT_EQ(findProcessesByName("pal_SystemInfoTes").count(::getpid()), 0u);
}

TEST(SystemInfo, Folders) {
  // Trailing and doubled slashes are trimmed from the results. Documents falls back to HOME plus
  // "/Documents", and a relative XDG_CONFIG_HOME is ignored in favour of HOME plus "/.config".
  setEnv("HOME", "/home/someone/");
  unsetEnv("XDG_DOCUMENTS_DIR");
  setEnv("XDG_CONFIG_HOME", "/cfg/");
  setEnv("TMPDIR", "/scratch//");
  EXPECT_EQ(getProfileDirectory(), "/home/someone");
  EXPECT_EQ(getDocumentsDirectory(), "/home/someone/Documents");
  EXPECT_EQ(getAppDataDirectory(), "/cfg");
  EXPECT_EQ(getCommonAppDataDirectory(), "/var/lib");
  EXPECT_EQ(getTempDirectory(), "/scratch");
  setEnv("XDG_CONFIG_HOME", "relative");
  EXPECT_EQ(getAppDataDirectory(), "/home/someone/.config");
  unsetEnv("TMPDIR");
  EXPECT_EQ(getTempDirectory(), "/tmp");
  setEnv("QEL_SYSTEM_DIR", "/srv/system/");
  EXPECT_EQ(getSystemDirectory(), "/srv/system");
  setEnv("QEL_SYSTEM_DIR", "");
  // An empty QEL_SYSTEM_DIR falls back to the build-time QEL_SYSTEM_DIR, exactly as when the
  // variable is unset.
  EXPECT_EQ(getSystemDirectory(), QEL_SYSTEM_DIR) << "an empty setting is no setting";
  unsetEnv("QEL_SYSTEM_DIR");
  EXPECT_EQ(getSystemDirectory(), QEL_SYSTEM_DIR);
  try {
    getSpecialFolder(0x99);
    ADD_FAILURE() << "unknown folder";
  } catch (const OsError& e) {
    EXPECT_EQ(e.code(), winerr::invalidParameter);
  }
}

TEST(Clock, MonotonicAndWallClocks) {
  // Built with false, the clock takes no sample, so its reading is 0.
  time::MonotonicClock unsampled(false);
  EXPECT_EQ(unsampled.reading(), 0);
  const time::MonotonicClock first;
  time::InitClock sinceStart;
  time::MonotonicClock second;
  // Before initProcessStart, InitClock counts from the same origin as MonotonicClock, so its
  // reading lies between the two monotonic samples.
  EXPECT_LE(first.reading(), sinceStart.reading()) << "without a process start the origins agree";
  EXPECT_LE(sinceStart.reading(), second.reading());
  EXPECT_GE(second - first, 0);

  // After initProcessStart, a fresh InitClock reading is counted from process start: not negative,
  // and below the raw monotonic reading.
  time::initProcessStart();
  sinceStart.now();
  EXPECT_GE(sinceStart.reading(), 0);
  EXPECT_LT(sinceStart.reading(), second.reading());

  // The wall clock reads in milliseconds, so dividing by 1000 must land within 60 seconds before
  // time().
  time::ClockBase wall(time::ClockBase::wallClock, true);
  const std::int64_t seconds = std::time(nullptr);
  EXPECT_LE(wall.reading() / 1000, seconds);
  EXPECT_GE(wall.reading() / 1000, seconds - 60);

  // An unknown clock kind yields 0 from now() instead of raising.
  time::ClockBase unknown(7, true);
  EXPECT_EQ(unknown.now(), 0);

  // The Unix epoch maps to a fixed FILETIME value, and the round trip keeps every millisecond.
  EXPECT_EQ(time::unixMsToFileTime(0), 116444736000000000);
  EXPECT_EQ(time::fileTimeToUnixMs(time::unixMsToFileTime(1700000000123)), 1700000000123);
}

}  // namespace
}  // namespace qel
