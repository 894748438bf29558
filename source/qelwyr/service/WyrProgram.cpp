/*
 * Builds the program's description from main's arguments and answers path and option questions
 * from it.
 */
#include "qelwyr/service/WyrProgram.h"

#include <strings.h>

#include <algorithm>

#include "pal/SystemInfo.h"

WyrProgram WyrProgram::FromMain(int argc, const char* const* argv) {
  WyrProgram program;
  program.executableDir = qel::getExecutableDir();
  // argv[0], the program name, is skipped.
  for (int i = 1; i < argc; ++i) program.arguments.emplace_back(argv[i]);
  return program;
}

std::string WyrProgram::ResolvePath(const std::string& configured) const {
  // Only the leading '.' is replaced: "./logs" becomes the directory plus "/logs", and ".logs"
  // becomes the directory plus "logs".
  if (configured.empty() || configured[0] != '.') return configured;
  return executableDir + configured.substr(1);
}

bool WyrProgram::AsksForConsoleEcho() const {
  return std::any_of(arguments.begin(), arguments.end(),
                     [](const std::string& argument) { return ::strcasecmp(argument.c_str(), consoleEchoArgument) == 0; });
}
