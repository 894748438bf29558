// A QelPkiManager for one test: a reader table of its own (a unique shared-memory name),
// qelpki.conf in a temporary directory found through PathInfo, and every log line it
// writes captured.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pki/QelPkiManager.h"
#include "support/TempDir.h"

namespace qel::test {

class PkiTestManager {
 public:
  // conf: the text of qelpki.conf (none: the file is missing). ReadConfig runs with section.
  explicit PkiTestManager(const std::optional<std::string>& conf = std::nullopt, const char* section = nullptr);
  PkiTestManager(const PkiTestManager&) = delete;
  PkiTestManager& operator=(const PkiTestManager&) = delete;
  ~PkiTestManager();

  QelPkiManager& manager() { return *manager_; }
  QelPkiManager* operator->() { return manager_.get(); }
  // Deletes the manager early (as the last QelPkiExit does).
  void destroy() { manager_.reset(); }
  const TempDir& dir() const { return dir_; }
  const std::string& readerTableName() const { return tableName_; }

  // "level: text" of every line that reached the manager's log callback.
  static std::vector<std::string> log();
  static bool logged(const std::string& line);
  static void clearLog();

 private:
  TempDir dir_;
  std::string tableName_;
  std::unique_ptr<QelPkiManager> manager_;
};

// A shared-memory name no other test process uses.
std::string uniqueObjectName(const std::string& prefix);

}  // namespace qel::test
