/*
 * Chooses the run mode from the first argument and turns its boolean result, or any standard
 * exception, into the process exit status.
 */
#include "qelwyr/service/ProgramEntry.h"

#include <strings.h>

#include <cstdio>
#include <exception>

#include "qelwyr/service/RunServer.h"
#include "qelwyr/service/ServiceInstaller.h"
#include "qelwyr/service/ServiceWrapper.h"
#include "qelwyr/service/WyrProgram.h"

namespace {

bool dispatch(int argc, char** argv) {
  IgnoreBrokenPipes();
  const WyrProgram program = WyrProgram::FromMain(argc, argv);
  if (argc < 2) return ServiceMain(program);
  if (::strcasecmp(argv[1], "-install") == 0) return InstallService(ServiceInstallerSettings::FromEnvironment());
  if (::strcasecmp(argv[1], "-remove") == 0) {
    return RemoveService(argc, argv, ServiceInstallerSettings::FromEnvironment());
  }
  // Signal handlers are installed only for a console run, just before the server starts.
  InstallConsoleSignalHandlers();
  return RunServer(program, false);
}

}  // namespace

int WyrMain(int argc, char** argv) {
  try {
    return dispatch(argc, argv) ? 0 : 1;
  } catch (const std::exception& e) {
    // The exception's message goes to standard error and the status becomes 1.
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
