// How a child process ended.
#pragma once

#include <cstdint>
#include <ostream>

namespace qel::proc {

// The exit code of a child ended by kill (SIGKILL).
inline constexpr std::uint32_t killedExitCode = 37125;

struct ChildResult {
  // The exit status; killedExitCode after SIGKILL, 128 + the signal after another signal.
  std::uint32_t exitCode = 0;
  bool killed = false;    // exitCode is killedExitCode
  bool finished = false;  // an end was collected (false after a wait that timed out)
};

// "finished: 0|1\nkilled: 0|1", then "\ncode: <exitCode>" for a child that finished and was
// not killed.
std::ostream& operator<<(std::ostream& out, const ChildResult& result);

}  // namespace qel::proc
