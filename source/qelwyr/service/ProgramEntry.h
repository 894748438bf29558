// The program entry of qelwyr, behind main:
// - no argument: run as a service (see ServiceMain);
// - "-install" / "-remove" (without regard to case): install or remove the service;
// - any other first argument: run on the console until SIGINT, SIGTERM or SIGHUP; the
//   argument "-logtoconsole" anywhere echoes every log line to standard output.
// In every mode SIGPIPE is ignored. The exit status is 0 after a run that started and was
// stopped, and after a successful install or remove; 1 otherwise.
#pragma once

int WyrMain(int argc, char** argv);
