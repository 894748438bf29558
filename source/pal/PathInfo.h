// A process-wide registry of named paths, read from pathinfo.ini next to the executable.
//
// Each line of the file defines a variable (key = value); a value may name variables
// defined before it as %NAME%, ${NAME} or {NAME}. HOSTNAME, COMPUTERNAME, SystemRoot and
// WINDIR are predefined (the last two are the system directory). Keys are matched
// without regard to case.
#pragma once

#include <map>
#include <string>

#include "pal/Exception.h"

namespace qel {

class PathInfo {
 public:
  // Message "PathInfo Error: " + text.
  class Error : public ExceptionImpl<Error, Exception> {
   public:
    explicit Error(const std::string& text);
    Error(const std::string& text, const Exception& cause);
  };

  // The predefined variables only.
  PathInfo();
  // The predefined variables, then the file's.
  explicit PathInfo(const std::string& configPath);
  PathInfo(const PathInfo&) = delete;
  PathInfo& operator=(const PathInfo&) = delete;
  virtual ~PathInfo();

  // The process-wide registry, created (and loadDefault run) on first use. When that
  // loading fails, the error passes on once; later calls return the registry as it is.
  static PathInfo& instance();
  // instance().get(key, subPath).
  static std::string lookup(const std::string& key, const std::string& subPath = "");
  static void destroyInstance();
  // Replaces the process-wide registry (takes ownership; may be null).
  static void setInstance(PathInfo* registry);

  // Loads pathinfo.ini from the executable's directory.
  void loadDefault();
  // Error "failed to load config file" (with the file error as cause) when it cannot be read.
  void load(const std::string& configPath);
  // Expands the value and stores it without one trailing '/'; a key defined again, also in
  // another spelling, takes the new value.
  void define(const std::string& key, const std::string& rawValue);
  // Replaces the markers of every defined variable; unknown markers stay.
  std::string expand(const std::string& text) const;
  // The value, or value + '/' + subPath. Error "key \"K\" not found (1)" for an unknown key.
  std::string get(const std::string& key, const std::string& subPath = "") const;
  // path without the key's value and the '/' after it in front; path itself when it does
  // not lie below that value.
  std::string relativeTo(const std::string& path, const std::string& key) const;

  static char pathSeparator() { return '/'; }

 private:
  void definePredefined();

  // Key as last defined -> expanded value.
  std::map<std::string, std::string> paths_;
  // Lower-cased key -> its spelling in paths_.
  std::map<std::string, std::string> keys_;
};

}  // namespace qel
