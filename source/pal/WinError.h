// Windows error codes of the system and their mapping from errno.
//
// The system reports OS failures with Windows error numbers (file not found is 2, a
// possible deadlock 1131, ...), and callers and log lines rely on those numbers. On Linux
// every errno is translated through one table here, so each code keeps its number.
#pragma once

#include <cstdint>
#include <string>

namespace qel {

using WinErrorCode = std::uint32_t;

namespace winerr {
inline constexpr WinErrorCode success = 0;
inline constexpr WinErrorCode invalidFunction = 1;
inline constexpr WinErrorCode fileNotFound = 2;
inline constexpr WinErrorCode pathNotFound = 3;
inline constexpr WinErrorCode tooManyOpenFiles = 4;
inline constexpr WinErrorCode accessDenied = 5;
inline constexpr WinErrorCode invalidHandle = 6;
inline constexpr WinErrorCode notEnoughMemory = 8;
inline constexpr WinErrorCode invalidData = 13;
inline constexpr WinErrorCode outOfMemory = 14;
inline constexpr WinErrorCode notSameDevice = 17;
inline constexpr WinErrorCode noMoreFiles = 18;
inline constexpr WinErrorCode writeProtect = 19;
inline constexpr WinErrorCode notReady = 21;
inline constexpr WinErrorCode sharingViolation = 32;
inline constexpr WinErrorCode lockViolation = 33;
inline constexpr WinErrorCode handleEof = 38;
inline constexpr WinErrorCode handleDiskFull = 39;
inline constexpr WinErrorCode notSupported = 50;
inline constexpr WinErrorCode fileExists = 80;
inline constexpr WinErrorCode invalidParameter = 87;
inline constexpr WinErrorCode brokenPipe = 109;
inline constexpr WinErrorCode openFailed = 110;
inline constexpr WinErrorCode bufferOverflow = 111;
inline constexpr WinErrorCode diskFull = 112;
inline constexpr WinErrorCode callNotImplemented = 120;
inline constexpr WinErrorCode semTimeout = 121;
inline constexpr WinErrorCode insufficientBuffer = 122;
inline constexpr WinErrorCode invalidName = 123;
inline constexpr WinErrorCode modNotFound = 126;
inline constexpr WinErrorCode procNotFound = 127;
inline constexpr WinErrorCode waitNoChildren = 128;
inline constexpr WinErrorCode negativeSeek = 131;
inline constexpr WinErrorCode dirNotEmpty = 145;
inline constexpr WinErrorCode busy = 170;
inline constexpr WinErrorCode alreadyExists = 183;
inline constexpr WinErrorCode envVarNotFound = 203;
inline constexpr WinErrorCode filenameExceedsRange = 206;
inline constexpr WinErrorCode pipeBusy = 231;
inline constexpr WinErrorCode noData = 232;
inline constexpr WinErrorCode pipeNotConnected = 233;
inline constexpr WinErrorCode moreData = 234;
inline constexpr WinErrorCode waitTimeout = 258;
inline constexpr WinErrorCode directory = 267;
inline constexpr WinErrorCode notOwner = 288;
inline constexpr WinErrorCode tooManyPosts = 298;
inline constexpr WinErrorCode pipeConnected = 535;
inline constexpr WinErrorCode pipeListening = 536;
inline constexpr WinErrorCode operationAborted = 995;
inline constexpr WinErrorCode ioPending = 997;
inline constexpr WinErrorCode noAccess = 998;
inline constexpr WinErrorCode serviceDoesNotExist = 1060;
inline constexpr WinErrorCode serviceExists = 1073;
inline constexpr WinErrorCode possibleDeadlock = 1131;
inline constexpr WinErrorCode notFound = 1168;
inline constexpr WinErrorCode cancelled = 1223;
inline constexpr WinErrorCode privilegeNotHeld = 1314;
inline constexpr WinErrorCode invalidSecurityDescriptor = 1338;
inline constexpr WinErrorCode noSystemResources = 1450;
inline constexpr WinErrorCode timeout = 1460;
inline constexpr WinErrorCode fileTooLarge = 223;
inline constexpr WinErrorCode fileInvalid = 1006;
inline constexpr WinErrorCode notAReparsePoint = 4390;

// Winsock codes are the BSD socket errno numbers plus 10000 on the system's side.
inline constexpr WinErrorCode wsaBase = 10000;
inline constexpr WinErrorCode wsaHostNotFound = 11001;
inline constexpr WinErrorCode wsaTryAgain = 11002;
inline constexpr WinErrorCode wsaNoRecovery = 11003;
inline constexpr WinErrorCode wsaNoData = 11004;

// An errno without a Windows counterpart becomes this bit (the "customer code" bit of
// Windows error numbers) or-ed with the errno.
inline constexpr WinErrorCode errnoFlag = 0x20000000;
}  // namespace winerr

// What an errno is translated for: the same errno means different Windows codes for a
// plain file and for a directory (EEXIST: 80 or 183), or for a socket (WSA codes).
enum class ErrnoContext { file, directory, socket };

// Windows code for an errno. ENOENT is 2 for files; callers that know the parent
// directory is missing pass pathNotFound themselves.
WinErrorCode winErrorFromErrno(int err, ErrnoContext context = ErrnoContext::file);

// Windows code for an EAI_* result of getaddrinfo (the Winsock host-lookup codes).
WinErrorCode winErrorFromGai(int gaiResult);

// The errno a Windows code stands for, or 0 when it has none.
int errnoFromWinError(WinErrorCode code);

// The thread's last Windows error, as the system's GetLastError/SetLastError keep it.
WinErrorCode lastError();
void setLastError(WinErrorCode code);
// Translates errno (or the given errno) into the thread's last error and returns it.
WinErrorCode setLastErrorFromErrno(ErrnoContext context = ErrnoContext::file);
WinErrorCode setLastErrorFromErrno(int err, ErrnoContext context);

// Text of a Windows code: the C library's text of its errno, own texts for codes without
// one, "<unknown-error>" (with a line on the standard error stream) for unknown codes.
std::string osErrorText(WinErrorCode code);

}  // namespace qel
