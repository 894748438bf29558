// A program started by a test as a child process, with arguments, extra environment
// variables and its standard output and error collected in files.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "pal/UniqueFd.h"

namespace qel::test {

class ChildProgram {
 public:
  // Starts path with the arguments; environment = the test's own (without the variables
  // named in unset) plus the "NAME=value" entries of env. Output goes to files in
  // outputDir. started() tells whether that worked.
  ChildProgram(const std::string& path, const std::vector<std::string>& arguments,
               const std::vector<std::string>& env, const std::string& outputDir,
               const std::vector<std::string>& unset = {});
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;
  // Kills a child that still runs and collects it.
  ~ChildProgram();

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  bool signal(int number) const;
  // The exit status, 128 + the signal that ended it, or nothing when the child has not
  // ended within the time-out (it is then left running).
  std::optional<int> wait(int timeoutMs = 10000);

  std::string output() const;
  std::string errors() const;

 private:
  pid_t pid_ = -1;
  qel::UniqueFd pidfd_;
  std::optional<int> status_;
  std::string outPath_;
  std::string errPath_;
};

}  // namespace qel::test
