// pcscd for one test: started in the foreground (`pcscd -f`) with a reader configuration of
// the test's (one vpcd reader, "Qel Test PCD", whose card connects to vpcdPort), stopped by
// its process id. pcscd's socket is fixed for the machine, so one such daemon runs at a time:
// the constructor waits for a lock file that every test process takes.
//
//   PcscDaemon daemon;
//   if (const std::string why = daemon.unavailableReason(); !why.empty()) GTEST_SKIP() << why;
//   ASSERT_TRUE(daemon.start()) << daemon.output();
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "pal/UniqueFd.h"
#include "support/TempDir.h"

namespace qel::test {

class PcscDaemon {
 public:
  static constexpr std::uint16_t vpcdPort = 35969;
  static constexpr const char* readerName = "Qel Test PCD 00 00";

  // Takes the machine-wide lock (waiting for it) and writes the reader configuration.
  PcscDaemon();
  // Stops a running daemon.
  ~PcscDaemon();
  PcscDaemon(const PcscDaemon&) = delete;
  PcscDaemon& operator=(const PcscDaemon&) = delete;

  // Why pcscd cannot run for a test here (not root, pcscd or the vpcd driver missing, a
  // pcscd of someone else's running), or empty.
  std::string unavailableReason() const;
  // Starts pcscd and waits until it lists the reader; false when it did not within 30 s.
  bool start();
  // SIGTERM to the daemon's process id, and waits for its end (SIGKILL after 10 s).
  void stop();
  pid_t pid() const { return pid_; }
  // What the daemon wrote.
  std::string output() const;

 private:
  bool serving() const;

  UniqueFd lock_;
  TempDir dir_;
  std::string confDir_;
  std::string logPath_;
  pid_t pid_ = -1;
};

}  // namespace qel::test
