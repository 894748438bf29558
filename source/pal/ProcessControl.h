// Processes by id, and programs along PATH.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pal/ChildResult.h"

namespace qel::proc {

// Flags of run.
enum RunFlags : unsigned { runSilenceStdout = 1, runSilenceStderr = 2, runEmptyStdin = 4 };

// Starts the executable with the arguments (element 0 is the executable itself) and waits
// for its end.
ChildResult run(const std::string& executable, const std::vector<std::string>& arguments, unsigned flags = 0);

// Ends the process with SIGKILL (its exit code then reads killedExitCode). Nothing happens
// for a process that is gone already; OsError when the signal is refused, and OsError 87
// for an id that is not one process's (0, or above the largest pid).
void kill(std::uint32_t pid);
// Sends SIGINT to the process group pid (each child leads a group of its own); OsError when
// that fails, OsError 87 for an id that names no single group.
void interrupt(std::uint32_t pid);

// The executable's path: name itself when it is absolute, else the first directory of PATH
// (split at ':', empty elements skipped) that holds an executable file of that name.
// directoryOnly: that directory instead. Empty when nothing is found.
std::string findExecutable(const std::string& name, bool directoryOnly = false);
// A file (neither directory nor device) that may be executed; false for any error.
bool isExecutableFile(const std::string& path);

}  // namespace qel::proc
