/*
 * Keeps a case-insensitive table of named paths and serves it through one process-wide object.
 * Each value is expanded against the definitions stored before it. define writes two maps: keys_,
 * from the lower-case key to its current spelling, and paths_, from that spelling to the value.
 * get and relativeTo reach paths_ through keys_. The predefined variables come first, so a loaded
 * file may use them or redefine them.
 */
#include "pal/PathInfo.h"

#include <memory>

#include "pal/FsError.h"
#include "pal/IniReader.h"
#include "pal/OsError.h"
#include "pal/SystemInfo.h"
#include "pal/Text.h"

namespace qel {
namespace {

std::unique_ptr<PathInfo> theInstance;

// Like replaceAll, without regard to case.
void replaceAllNoCase(std::string& text, const std::string& pattern, const std::string& replacement) {
  // Searching resumes after the inserted text, so a replacement that contains the pattern is not
  // expanded again: with pattern %A% and replacement x%A%, the text "%A%" becomes "x%A%" once and
  // stops.
  for (std::size_t pos = findNoCase(text, pattern); pos != std::string::npos;
       pos = findNoCase(text, pattern, pos + replacement.size())) {
    text.replace(pos, pattern.size(), replacement);
  }
}

}  // namespace

PathInfo::Error::Error(const std::string& text) : ExceptionImpl("PathInfo Error: " + text) {}

PathInfo::Error::Error(const std::string& text, const Exception& cause)
    : ExceptionImpl("PathInfo Error: " + text, cause) {}

PathInfo::PathInfo() { definePredefined(); }

PathInfo::PathInfo(const std::string& configPath) {
  definePredefined();
  load(configPath);
}

PathInfo::~PathInfo() = default;

PathInfo& PathInfo::instance() {
  if (!theInstance) {
    // Stored before loadDefault runs, which is why a failed load leaves the predefined-only
    // registry in place.
    theInstance = std::make_unique<PathInfo>();
    theInstance->loadDefault();
  }
  return *theInstance;
}

std::string PathInfo::lookup(const std::string& key, const std::string& subPath) {
  return instance().get(key, subPath);
}

void PathInfo::destroyInstance() { theInstance.reset(); }

void PathInfo::setInstance(PathInfo* registry) { theInstance.reset(registry); }

void PathInfo::loadDefault() {
  std::string directory;
  try {
    directory = getExecutableDir();
  } catch (const OsError& e) {
    throw Error("failed to get path of current executable", e);
  }
  load(directory + "/pathinfo.ini");
}

void PathInfo::load(const std::string& configPath) {
  aux::IniReader reader;
  try {
    reader.load(configPath, false);
  } catch (const FsError& e) {
    throw Error("failed to load config file", e);
  }
  for (const auto& [key, value] : reader.entries()) {
    define(key, value);
  }
}

void PathInfo::define(const std::string& key, const std::string& rawValue) {
  // Drop a definition under an older spelling, or its stale value would still expand.
  auto [it, inserted] = keys_.try_emplace(toLowerCopy(key), key);
  if (!inserted && it->second != key) {
    paths_.erase(it->second);
    it->second = key;
  }
  std::string value = expand(rawValue);
  // size > 1 keeps the root and only one '/' goes: "/opt/" becomes "/opt", "/" stays, and "/opt//"
  // becomes "/opt/".
  if (value.size() > 1 && value.back() == '/') {
    value.pop_back();
  }
  paths_[key] = std::move(value);
}

std::string PathInfo::expand(const std::string& text) const {
  std::string result = text;
  // Keys are taken in the map's byte order, so text substituted for one key can still be expanded
  // by a key that sorts after it.
  for (const auto& [key, value] : paths_) {
    replaceAllNoCase(result, "%" + key + "%", value);
    replaceAllNoCase(result, "${" + key + "}", value);
    replaceAllNoCase(result, "{" + key + "}", value);
  }
  return result;
}

std::string PathInfo::get(const std::string& key, const std::string& subPath) const {
  const auto spelling = keys_.find(toLowerCopy(key));
  if (spelling == keys_.end()) {
    throw Error("key \"" + key + "\" not found (1)");
  }
  const auto value = paths_.find(spelling->second);
  if (value == paths_.end()) {
    throw Error("key \"" + key + "\" not found (2)");
  }
  return subPath.empty() ? value->second : value->second + pathSeparator() + subPath;
}

std::string PathInfo::relativeTo(const std::string& path, const std::string& key) const {
  std::string base = get(key);
  // The added '/' makes only whole components match: with base "/opt/app", "/opt/app/bin" gives
  // "bin", while "/opt/apps/x" and "/opt/app" itself come back unchanged.
  if (base.empty() || base.back() != '/') {
    base += '/';
  }
  return path.starts_with(base) ? path.substr(base.size()) : path;
}

void PathInfo::definePredefined() {
  std::string name;
  try {
    name = getHostName(hostNameDns);
  } catch (const OsError&) {
    // Without a host name, both variables hold the literal text "hostname".
    name = "hostname";
  }
  define("HOSTNAME", name);
  define("COMPUTERNAME", name);
  define("SystemRoot", getSystemDirectory());
  define("WINDIR", getSystemDirectory());
}

}  // namespace qel
