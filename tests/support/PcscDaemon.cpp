/*
 * Runs one pcscd per test under a machine-wide flock. The constructor takes the lock and writes a
 * single vpcd reader configuration into a temporary directory. start forks pcscd in the foreground
 * with that configuration and its output appended to a log, then polls PC/SC until the reader
 * appears. stop sends SIGTERM and escalates to SIGKILL, and the destructor calls it. runningPcscd
 * reads the system pid file to find a daemon that this object did not start.
 */
#include "support/PcscDaemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <winscard.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string_view>
#include <thread>
#include <vector>

namespace qel::test {

namespace {

using namespace std::chrono_literals;

constexpr const char* pcscdPath = "/usr/sbin/pcscd";
constexpr const char* vpcdDriver = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so";
constexpr const char* pidFile = "/run/pcscd/pcscd.pid";
// The lock of the one pcscd on the machine, in the first of these directories that exists.
constexpr const char* lockPaths[] = {"/run/lock/qel-pcscd-tests.lock", "/tmp/qel-pcscd-tests.lock"};

// Signal 0 only checks that the process exists; EPERM means it exists but belongs to another user.
bool processRuns(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

// The process id in pcscd's pid file when that process is a running pcscd.
pid_t runningPcscd() {
  std::ifstream in(pidFile);
  long pid = 0;
  if (!(in >> pid) || !processRuns(static_cast<pid_t>(pid))) {
    return -1;
  }
  // The comm check rejects a stale pid file whose number now belongs to another process.
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  return std::getline(comm, name) && name == "pcscd" ? static_cast<pid_t>(pid) : -1;
}

}  // namespace

std::string PcscDaemon::unavailableReason() const {
  if (::geteuid() != 0) {
    return "pcscd needs root to run here";
  }
  if (::access(pcscdPath, X_OK) != 0) {
    return std::string(pcscdPath) + " is not installed (package pcscd)";
  }
  if (::access(vpcdDriver, R_OK) != 0) {
    return std::string(vpcdDriver) + " is not installed (package vsmartcard-vpcd)";
  }
  if (const pid_t other = runningPcscd(); other > 0 && other != pid_) {
    return "a pcscd that this test did not start runs (pid " + std::to_string(other) + ")";
  }
  return {};
}

PcscDaemon::PcscDaemon() {
  for (const char* path : lockPaths) {
    // The first path that opens wins; if neither opens, the constructor goes on without a lock.
    lock_.reset(::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (lock_) {
      break;
    }
  }
  if (lock_) {
    // flock blocks until other test processes release the lock, and retries when a signal
    // interrupts the wait.
    while (::flock(lock_.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  confDir_ = dir_.makeDir("reader.conf.d");
  dir_.write("reader.conf.d/qel-vpcd", "FRIENDLYNAME \"Qel Test PCD\"\nDEVICENAME /dev/null:" + std::to_string(vpcdPort) +
                                            "\nLIBPATH " + vpcdDriver + "\nCHANNELID " + std::to_string(vpcdPort) + "\n");
  logPath_ = dir_.file("pcscd.log");
}

PcscDaemon::~PcscDaemon() { stop(); }

bool PcscDaemon::start() {
  // Stopping first means a second start replaces the daemon instead of leaving the earlier one
  // running untracked.
  stop();
  const UniqueFd log(::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  std::vector<std::string> arguments{"pcscd", "--foreground", "--config", confDir_};
  // argv is built before fork, so the child does no allocation before exec.
  std::vector<char*> argv;
  for (std::string& a : arguments) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The daemon ends with the test process, whatever ends that.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (log) {
      ::dup2(log.get(), STDOUT_FILENO);
      ::dup2(log.get(), STDERR_FILENO);
    }
    ::execv(pcscdPath, argv.data());
    ::_exit(127);
  }
  if (pid < 0) {
    return false;
  }
  pid_ = pid;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    // A child that has already exited, for example with status 127 after execv failed, is reaped
    // and counts as a failed start.
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;  // ended at once
      return false;
    }
    if (serving()) {
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

bool PcscDaemon::serving() const {
  SCARDCONTEXT context = 0;
  if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS) {
    return false;
  }
  std::vector<char> names(4096);
  DWORD length = static_cast<DWORD>(names.size());
  // The reader list holds NUL-separated names, so searching the whole returned buffer finds the
  // reader among any others.
  const bool listed = SCardListReaders(context, nullptr, names.data(), &length) == SCARD_S_SUCCESS &&
                      std::string_view(names.data(), std::min<std::size_t>(length, names.size()))
                              .find(readerName) != std::string_view::npos;
  SCardReleaseContext(context);
  return listed;
}

void PcscDaemon::stop() {
  if (pid_ <= 0) {
    return;
  }
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Polls every 5 ms so the child is reaped; after 10 s, SIGKILL and a blocking wait end it.
  while (::waitpid(pid_, nullptr, WNOHANG) != pid_) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  pid_ = -1;
}

std::string PcscDaemon::output() const { return TempDir::read(logPath_); }

}  // namespace qel::test
