// The log files of a qelwyr server for tests: its message log ("wyr" and the date) in the
// log directory, and waiting for a line to appear there.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qel::test {

// The server's message log in logDir, or nothing when there is none.
std::optional<std::string> messageLogIn(const std::string& logDir);

// Waits (at most 10 s) until the message log in logDir holds the line.
::testing::AssertionResult waitForLogLine(const std::string& logDir, const std::string& line);

}  // namespace qel::test
