/*
 * Reads, sets and removes process environment variables, and copies environ into a list of
 * strings.
 */
#include "pal/Environment.h"

#include <unistd.h>

#include <cstdlib>

#include "pal/OsError.h"

extern char** environ;

namespace qel {

bool getEnv(const std::string& name, std::string& value) {
  // An empty name or a name holding '=' counts as unset without asking getenv.
  const char* found = name.empty() || name.find('=') != std::string::npos ? nullptr : std::getenv(name.c_str());
  if (found == nullptr) {
    value.clear();
    setLastError(winerr::envVarNotFound);
    return false;
  }
  value = found;
  return true;
}

void setEnv(const std::string& name, const std::string& value) {
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) {
    raiseErrno();
  }
}

void unsetEnv(const std::string& name) {
  if (::unsetenv(name.c_str()) != 0) {
    raiseErrno();
  }
}

EnvironmentBlock::EnvironmentBlock() {
  // A null environ gives an empty snapshot.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    entries_.emplace_back(*entry);
  }
}

}  // namespace qel
