// Runs a program of the system (such as the openssl command line) for a test.
#pragma once

#include <string>
#include <vector>

namespace qel::test {

// Runs argv[0] (searched along PATH) with the arguments, without a shell; its standard
// output and error go to the test's. The exit status, or -1 when it could not run or was
// killed.
int runCommand(const std::vector<std::string>& argv);

}  // namespace qel::test
