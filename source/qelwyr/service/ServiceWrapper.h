// The server as a systemd service and on the console: status reports to the service
// manager, the stop requests (SIGINT, SIGTERM and SIGHUP, in both modes) and the event log
// (syslog).
//
// As a service the program runs in the foreground. When NOTIFY_SOCKET names the service
// manager's socket, each state change is reported there: "STATUS=Starting" while starting,
// "READY=1" once the server runs, "STOPPING=1" when the stop was asked for, and
// "STATUS=Stopped" when it has stopped. Without NOTIFY_SOCKET nothing is reported.
#pragma once

struct WyrProgram;

enum class ServiceState { startPending, running, stopPending, stopped };

// Reports the state when the program runs as a service with a notify socket; 1 when the
// report went out or there is nothing to report to, 0 when it could not be sent.
int ReportServiceStatus(ServiceState state);

// Asks the server to stop (the program's stop flag). Safe in a signal handler.
void RequestStop();
// The console's handler of SIGINT, SIGTERM and SIGHUP: sets the stop flag. Each handler
// is taken away once it has run, so a second signal ends the program at once.
void SignalHandler(int signal);
// The service's handler of SIGTERM (its STOP control), SIGINT and SIGHUP: reports the stop
// and sets the flag.
void ServiceCtrlHandler(int signal);
// Installs SignalHandler for SIGINT, SIGTERM and SIGHUP.
void InstallConsoleSignalHandlers();
// A write to a pipe or socket whose reader has gone fails instead of ending the program
// (the console echo into "| head", for one).
void IgnoreBrokenPipes();

// Runs the server as a service: connects to the service manager's notify socket (when
// NOTIFY_SOCKET is set), takes SIGTERM (the STOP control), SIGINT and SIGHUP as stop
// requests, reports the start and runs the server until it stops. False when the service manager cannot be reached or the server
// did not start.
bool ServiceMain(const WyrProgram& program);

// Writes the text to the system log as an information line of "Qel Ostrel Server".
void ReportEventLogMessage(const char* text);
