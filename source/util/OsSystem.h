// The computer name and the system-version tests of the older layer.
#pragma once

// buf := the first *size - 1 characters of the computer name (the host name, at most 15
// characters), padded with NULs and terminated; *size := the name's length. 0 for a null
// argument, a zero *size, or when the name cannot be read.
int OsGetComputerName(char* buf, unsigned* size);

// Whether the system offers what the given Windows version (major, minor, service pack)
// offers. This platform stands for Windows 10.0 without service pack: every version up to
// that one is met, later ones are not.
int OsVerifyVersion(unsigned major, unsigned minor, unsigned servicePackMajor);
int OsIsVistaOrLater();
int OsIsWindows10OrLater();
