#include "qelwyr/service/ProgramEntry.h"

#include <strings.h>

#include <cstdio>

#include "pal/Exception.h"
#include "qelwyr/service/RunServer.h"
#include "qelwyr/service/ServiceInstaller.h"
#include "qelwyr/service/ServiceWrapper.h"
#include "qelwyr/service/WyrProgram.h"

int WyrMain(int argc, char** argv) {
  WyrProgram program;
  try {
    program = WyrProgram::FromMain(argc, argv);
  } catch (const qel::Exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  if (argc < 2) return ServiceMain(program) ? 0 : 1;
  if (::strcasecmp(argv[1], "-install") == 0) return InstallService(ServiceInstallerSettings::FromEnvironment()) ? 0 : 1;
  if (::strcasecmp(argv[1], "-remove") == 0) {
    return RemoveService(argc, argv, ServiceInstallerSettings::FromEnvironment()) ? 0 : 1;
  }
  InstallConsoleSignalHandlers();
  return RunServer(program, false) ? 0 : 1;
}
