// Child processes of the older layer.
//
// A command line is split into the program and its arguments, and the program is started
// directly (searched along PATH when it has no '/'), never through a shell:
// - arguments are separated by blanks (spaces and tabs);
// - a part between double quotes belongs to one argument, blanks included, and the quotes
//   are dropped ("" alone is an empty argument);
// - a backslash before a double quote or a backslash stands for that character; any other
//   backslash is kept as it is;
// - an empty command line or an unterminated quote fails with error 87.
// The child gets the caller's environment, directory and standard streams, and no other
// descriptor. A child whose handle is closed before it ended is reaped when it ends.
//
// Exit codes: the child's exit status; 0 after OsTerminateProcess; 128 + the signal for a
// child that another signal ended.
#pragma once

#include <string>
#include <vector>

#include "util/OsHandle.h"

// The exit code that tells a child is still running.
inline constexpr unsigned OS_STILL_ACTIVE = 259;
// OsRunProcess flags: bits 0-15 are the window mode (no meaning here); this bit starts the
// program without waiting for it.
inline constexpr unsigned OS_RUN_NO_WAIT = 0x10000;

// Starts without waiting; *process (when given) := its handle, which the caller closes.
int OsStartProcess(const char* commandLine, int showWindow, OsHandle* process);
// Starts and, unless flags has OS_RUN_NO_WAIT, waits for the end; *exitCode (when given)
// := the exit code.
int OsRunProcess(const char* commandLine, unsigned flags, unsigned* exitCode);
int OsRunProcessMinimized(const char* commandLine);
int OsRunProcessShown(const char* commandLine, unsigned showWindow);
// 1 while the child runs.
int OsIsProcessRunning(OsHandle process);
// Waits for the end, *exitCode (when given) := the exit code, and closes the handle. 0 for
// a handle that is not a process.
int OsWaitProcess(OsHandle process, int* exitCode);
// Kills the child; its exit code is 0. 0 (error 5) when it has ended already.
int OsTerminateProcess(OsHandle process);

// Runs the program at path, which must be absolute, with argv[0] = path and the arguments
// behind it, and waits for its end; *exitCode (when given) := its exit code, output (when
// given) := what it wrote to its standard output. 0 with error 87 for a relative path, or
// with the error of the start.
int OsRunProgram(const std::string& path, const std::vector<std::string>& arguments, std::string* output,
                 unsigned* exitCode);
