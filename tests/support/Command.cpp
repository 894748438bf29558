/*
 * Starts a program with posix_spawnp and waits for it, turning a failed start, a failed wait and
 * any end other than a normal exit into -1.
 */
#include "support/Command.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

extern char** environ;

namespace qel::test {

int runCommand(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);
  pid_t pid = 0;
  // An empty argv leaves only the null terminator, so fewer than two entries means there is no
  // program to run.
  if (args.size() < 2 || posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
    return -1;
  }
  int status = 0;
  // A wait cut short by a signal is retried; any other error gives up with -1.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace qel::test
