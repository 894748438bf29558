// What the kernel counts for a process (all its threads): CPU time from /proc/PID/stat and
// resident memory from /proc/PID/status.
#pragma once

#include <sys/types.h>

#include <optional>

namespace wyrload {

// User plus system time in seconds; none when the process is gone.
std::optional<double> ProcessCpuSeconds(pid_t pid);
// VmRSS in KiB; none when the process is gone.
std::optional<long> ProcessRssKiB(pid_t pid);

}  // namespace wyrload
