#include "support/ServerLogs.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/TempDir.h"

namespace qel::test {

std::optional<std::string> messageLogIn(const std::string& logDir) {
  if (!std::filesystem::is_directory(logDir)) return std::nullopt;
  for (const auto& entry : std::filesystem::directory_iterator(logDir)) {
    if (entry.path().filename().string().rfind("wyr", 0) == 0) return TempDir::read(entry.path().string());
  }
  return std::nullopt;
}

::testing::AssertionResult waitForLogLine(const std::string& logDir, const std::string& line) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (messageLogIn(logDir).value_or("").find(" " + line + "\n") == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) {
      return ::testing::AssertionFailure() << "no line \"" << line << "\" in:\n" << messageLogIn(logDir).value_or("");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return ::testing::AssertionSuccess();
}

}  // namespace qel::test
