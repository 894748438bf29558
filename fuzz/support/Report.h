// What a fuzz target tells its user besides libFuzzer's findings.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace fuzz {

// FUZZ_TRACE: when it is set, a replayed input shows what the code under test prints and
// logs (the server's traces, the test client's output, the PKI library's log lines).
inline bool traceWanted() { return std::getenv("FUZZ_TRACE") != nullptr; }

// A target that cannot set itself up (no loopback, no temporary directory, no IPC pipe)
// says why and ends, rather than fuzz nothing.
[[noreturn]] inline void setupFailed(const char* what) {
  std::fprintf(stderr, "fuzz: set-up failed: %s\n", what);
  std::abort();
}

}  // namespace fuzz
