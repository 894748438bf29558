/*
 * Builds a QelPkiManager for one test: a unique reader table name, qelpki.conf written into the
 * test's temporary directory and published through a fresh PathInfo instance, and a log callback
 * that appends every line to one process-wide list behind a mutex. The constructor defines the
 * config path before the manager is made and ReadConfig runs. The destructor deletes the manager
 * before it installs an empty PathInfo. All instances share the log list, so each constructor
 * clears it.
 */
#include "support/PkiTestManager.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>

#include "pal/PathInfo.h"

namespace qel::test {

namespace {

std::mutex logMutex;
std::vector<std::string> logLines;

int captureLog(unsigned level, const char* text) {
  std::lock_guard lock(logMutex);
  logLines.push_back(std::to_string(level) + ": " + text);
  return 1;
}

}  // namespace

std::string uniqueObjectName(const std::string& prefix) {
  // The process id plus a counter that each call increments, so names differ between test
  // processes running at once and between calls within one process.
  static std::atomic<int> counter{0};
  return prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

PkiTestManager::PkiTestManager(const std::optional<std::string>& conf, const char* section)
    : tableName_(uniqueObjectName("qeltest-readers")) {
  // The path is defined even when conf is nothing, so the manager is pointed at a file that does
  // not exist.
  const std::string confPath = dir_.file("qelpki.conf");
  if (conf) {
    dir_.write("qelpki.conf", *conf);
  }
  auto* paths = new qel::PathInfo();
  paths->define("qelpki.conf", confPath);
  qel::PathInfo::setInstance(paths);
  clearLog();
  QelPkiManagerOptions options;
  options.readerTableName = tableName_;
  manager_ = std::make_unique<QelPkiManager>(options);
  manager_->SetLogCallback(&captureLog, ~0U);
  manager_->ReadConfig(section);
}

PkiTestManager::~PkiTestManager() {
  manager_.reset();
  qel::PathInfo::setInstance(new qel::PathInfo());
}

std::vector<std::string> PkiTestManager::log() {
  std::lock_guard lock(logMutex);
  return logLines;
}

bool PkiTestManager::logged(const std::string& line) {
  std::lock_guard lock(logMutex);
  return std::find(logLines.begin(), logLines.end(), line) != logLines.end();
}

void PkiTestManager::clearLog() {
  std::lock_guard lock(logMutex);
  logLines.clear();
}

}  // namespace qel::test
