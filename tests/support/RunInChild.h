// Runs a piece of a test in a forked child, for what must not touch the test process
// (dropping privileges, entering namespaces, exiting).
#pragma once

#include <functional>

namespace qel::test {

// The child's exit code (body's result), or 128 + the signal that ended it.
int runInChild(const std::function<int()>& body);

// Runs body in a child with a UTS namespace of its own (so that it may set the host name)
// and expects its result 0; skips the test when no such namespace can be made here.
void expectInOwnUtsNamespace(const std::function<int()>& body);

// In a child: gives up root for the "nobody" account. False when that fails.
bool dropRoot();

}  // namespace qel::test
