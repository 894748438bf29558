// FUZZ_TRACE: when it is set, a replayed input shows what the code under test prints and
// logs (the server's traces, the test client's output, the PKI library's log lines).
#pragma once

#include <cstdlib>

namespace fuzz {

inline bool traceWanted() { return std::getenv("FUZZ_TRACE") != nullptr; }

}  // namespace fuzz
