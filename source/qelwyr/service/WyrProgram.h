// What the program entry hands to the server run: where the program lies (its
// configuration file and the base of relative paths in it) and its command-line arguments.
#pragma once

#include <string>
#include <vector>

struct WyrProgram {
  static constexpr const char* configFileName = "qelwyr.conf";
  static constexpr const char* consoleEchoArgument = "-logtoconsole";

  // The executable's directory, without trailing '/'.
  std::string executableDir;
  // The arguments after the program name.
  std::vector<std::string> arguments;

  // The running executable's directory and argv[1] ... argv[argc - 1]; OsError when the
  // executable's path cannot be read.
  static WyrProgram FromMain(int argc, const char* const* argv);

  std::string ConfigPath() const { return executableDir + "/" + configFileName; }
  // A configured path with a leading '.' stands for the executable's directory: "./logs"
  // is the folder logs beside the executable. Other paths are taken as they are.
  std::string ResolvePath(const std::string& configured) const;
  // Whether some argument is "-logtoconsole" (without regard to case).
  bool AsksForConsoleEcho() const;
};
