// One run of the server: start the libraries, configure and start the server, wait for the
// stop flag while expiring sessions, and shut everything down again.
#pragma once

#include <cstdint>
#include <functional>

class WyrSrv;
struct WyrProgram;

// Reports the service as running, starts OpenSSL and the PKI library, creates the server
// (echoing its log lines when logToConsole is set or an argument asks for it), starts it
// from the configuration file and runs MainLoop; then reports the service as stopped and
// shuts down in reverse order: the server, the PKI session, the PKI library, OpenSSL. True
// when the server started.
bool RunServer(const WyrProgram& program, bool logToConsole);

// Until the program's stop flag is set: sleeps 500 ms at a time and asks the server to
// delete expired sessions, to look a syslog host that was not found up again and to write
// the summary of the log lines it left out, every 10 seconds of its clock. At the end the
// last summary and "Stop WYR Listener". Tests give their own sleep.
using WyrSleep = std::function<void(std::uint32_t milliseconds)>;
void MainLoop(WyrSrv& server, const WyrSleep& sleep = {});
