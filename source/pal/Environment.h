// The process environment.
#pragma once

#include <string>
#include <vector>

namespace qel {

// False (value emptied, last error 203) when the variable is not set.
bool getEnv(const std::string& name, std::string& value);
// OsError 87 for a name that is empty or holds '='.
void setEnv(const std::string& name, const std::string& value);
void unsetEnv(const std::string& name);

// A snapshot of the whole environment, one "name=value" text per entry.
class EnvironmentBlock {
 public:
  EnvironmentBlock();
  const std::vector<std::string>& entries() const { return entries_; }

 private:
  std::vector<std::string> entries_;
};

}  // namespace qel
