/*
 * Finds a qelwyr server's message log by its file-name prefix and polls it until a given line
 * appears; on failure it reports the whole log.
 */
#include "support/ServerLogs.h"

#include <filesystem>

#include "support/Eventually.h"
#include "support/TempDir.h"

namespace qel::test {

std::optional<std::string> messageLogIn(const std::string& logDir) {
  if (!std::filesystem::is_directory(logDir)) return std::nullopt;
  for (const auto& entry : std::filesystem::directory_iterator(logDir)) {
    // The first entry whose name begins with "wyr" is used; directory order is unspecified, so
    // with several such files any one of them may be read.
    if (entry.path().filename().string().rfind("wyr", 0) == 0) return TempDir::read(entry.path().string());
  }
  return std::nullopt;
}

::testing::AssertionResult waitForLogLine(const std::string& logDir, const std::string& line) {
  // The line must follow a space and end in a newline, so it matches the end of a log line after
  // its prefix, not a fragment in the middle.
  if (eventually([&] { return messageLogIn(logDir).value_or("").find(" " + line + "\n") != std::string::npos; })) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "no line \"" << line << "\" in:\n" << messageLogIn(logDir).value_or("");
}

}  // namespace qel::test
