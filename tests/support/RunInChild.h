// Runs a piece of a test in a forked child, for what must not touch the test process
// (dropping privileges, entering namespaces, exiting). Forks only while the test process runs
// no other thread (see ForkedChild.h).
#pragma once

#include <chrono>
#include <functional>

#include "support/ForkedChild.h"

namespace qel::test {

// The child's exit code (body's result), or 128 + the signal that ended it; -1, and a failed
// test, when it cannot fork or the child does not end within limit (it is killed).
int runInChild(const std::function<int()>& body, std::chrono::milliseconds limit = ForkedChild::defaultLimit);

// Runs body in a child with a UTS namespace of its own (so that it may set the host name)
// and expects its result 0; skips the test when no such namespace can be made here.
void expectInOwnUtsNamespace(const std::function<int()>& body);

// In a child: gives up root for the "nobody" account. False when that fails.
bool dropRoot();

}  // namespace qel::test
