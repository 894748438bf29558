/*
 * Translates errno values and getaddrinfo results into Windows error numbers and back, keeps a
 * per-thread last error, and turns a code into text. winErrorFromErrno checks the socket switch
 * first, then the directory case of EEXIST, then scans fileMappings, and finally marks an errno it
 * cannot place with errnoFlag. errnoFromWinError undoes these steps in reverse. For the socket
 * range it finds the errno by running the forward mapping over candidate errnos. osErrorText
 * prefers ownTexts and otherwise falls back to the C library's text for the errno behind the code.
 * lastError, setLastError and both setLastErrorFromErrno overloads share the thread_local
 * threadLastError.
 */
#include "pal/WinError.h"

#include <netdb.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <string_view>

namespace qel {
namespace {

// One row of the errno table. Several rows may share an errno or a code, so the order of the rows
// decides both directions.
struct ErrnoMapping {
  int err;
  WinErrorCode code;
};

// errno -> Windows code for files and general system calls. The first entry for an errno
// wins; the reverse direction takes the first entry for a code.
constexpr std::array fileMappings{
    ErrnoMapping{ENOENT, winerr::fileNotFound},
    ErrnoMapping{ENOTDIR, winerr::pathNotFound},
    ErrnoMapping{EMFILE, winerr::tooManyOpenFiles},
    ErrnoMapping{ENFILE, winerr::tooManyOpenFiles},
    ErrnoMapping{EACCES, winerr::accessDenied},
    ErrnoMapping{EPERM, winerr::accessDenied},
    ErrnoMapping{EROFS, winerr::writeProtect},
    ErrnoMapping{EBADF, winerr::invalidHandle},
    ErrnoMapping{ENOMEM, winerr::notEnoughMemory},
    ErrnoMapping{EXDEV, winerr::notSameDevice},
    ErrnoMapping{EWOULDBLOCK, winerr::lockViolation},
    ErrnoMapping{ENOTSUP, winerr::notSupported},
    ErrnoMapping{EEXIST, winerr::fileExists},
    ErrnoMapping{EINVAL, winerr::invalidParameter},
    ErrnoMapping{EPIPE, winerr::brokenPipe},
    ErrnoMapping{ENAMETOOLONG, winerr::bufferOverflow},
    ErrnoMapping{ENOSPC, winerr::diskFull},
    ErrnoMapping{EDQUOT, winerr::diskFull},
    ErrnoMapping{ENOSYS, winerr::callNotImplemented},
    ErrnoMapping{ERANGE, winerr::insufficientBuffer},
    ErrnoMapping{ECHILD, winerr::waitNoChildren},
    ErrnoMapping{ENOTEMPTY, winerr::dirNotEmpty},
    ErrnoMapping{EBUSY, winerr::busy},
    ErrnoMapping{EFBIG, winerr::fileTooLarge},
    ErrnoMapping{EISDIR, winerr::directory},
    ErrnoMapping{ETIMEDOUT, winerr::timeout},
    ErrnoMapping{ECANCELED, winerr::operationAborted},
    ErrnoMapping{EDEADLK, winerr::possibleDeadlock},
    ErrnoMapping{EFAULT, winerr::noAccess},
    ErrnoMapping{ESRCH, winerr::invalidParameter},
    ErrnoMapping{ELOOP, winerr::invalidName},
    ErrnoMapping{EIO, winerr::openFailed},
};

// Codes without an errno of their own, with the system's texts.
struct OwnText {
  WinErrorCode code;
  std::string_view text;
};
// osErrorText searches this table before any errno text, so an entry here wins even for codes that
// also come from an errno. For example, pathNotFound (3) comes from ENOTDIR, but its text is the
// one written here and not the C library's text for ENOTDIR.
constexpr std::array ownTexts{
    OwnText{winerr::success, "The operation completed successfully."},
    OwnText{winerr::invalidFunction, "Incorrect function."},
    OwnText{winerr::pathNotFound, "The system cannot find the path specified."},
    OwnText{winerr::invalidData, "The data is invalid."},
    OwnText{winerr::outOfMemory, "Not enough storage is available to complete this operation."},
    OwnText{winerr::noMoreFiles, "There are no more files."},
    OwnText{winerr::notReady, "The device is not ready."},
    OwnText{winerr::sharingViolation,
            "The process cannot access the file because it is being used by another process."},
    OwnText{winerr::lockViolation,
            "The process cannot access the file because another process has locked a portion of the file."},
    OwnText{winerr::handleEof, "Reached the end of the file."},
    OwnText{winerr::handleDiskFull, "The disk is full."},
    OwnText{winerr::alreadyExists, "Cannot create a file when that file already exists."},
    OwnText{winerr::semTimeout, "The semaphore timeout period has expired."},
    OwnText{winerr::invalidName, "The filename, directory name, or volume label syntax is incorrect."},
    OwnText{winerr::modNotFound, "The specified module could not be found."},
    OwnText{winerr::procNotFound, "The specified procedure could not be found."},
    OwnText{winerr::negativeSeek, "An attempt was made to move the file pointer before the beginning of the file."},
    OwnText{winerr::envVarNotFound, "The system could not find the environment option that was entered."},
    OwnText{winerr::filenameExceedsRange, "The filename or extension is too long."},
    OwnText{winerr::pipeBusy, "All pipe instances are busy."},
    OwnText{winerr::noData, "The pipe is being closed."},
    OwnText{winerr::pipeNotConnected, "No process is on the other end of the pipe."},
    OwnText{winerr::moreData, "More data is available."},
    OwnText{winerr::waitTimeout, "The wait operation timed out."},
    OwnText{winerr::notOwner, "Attempt to release mutex not owned by caller."},
    OwnText{winerr::tooManyPosts, "Too many posts were made to a semaphore."},
    OwnText{winerr::pipeConnected, "There is a process on other end of the pipe."},
    OwnText{winerr::pipeListening, "Waiting for a process to open the other end of the pipe."},
    OwnText{winerr::ioPending, "Overlapped I/O operation is in progress."},
    OwnText{winerr::fileInvalid, "The volume for a file has been externally altered so that the opened file is no longer valid."},
    OwnText{winerr::possibleDeadlock, "A potential deadlock condition has been detected."},
    OwnText{winerr::notFound, "Element not found."},
    OwnText{winerr::cancelled, "The operation was canceled by the user."},
    OwnText{winerr::privilegeNotHeld, "A required privilege is not held by the client."},
    OwnText{winerr::invalidSecurityDescriptor, "The security descriptor structure is invalid."},
    OwnText{winerr::noSystemResources, "Insufficient system resources exist to complete the requested service."},
    OwnText{winerr::notAReparsePoint, "The file or directory is not a reparse point."},
    OwnText{winerr::wsaHostNotFound, "No such host is known."},
    OwnText{winerr::wsaTryAgain, "This is usually a temporary error during hostname resolution."},
    OwnText{winerr::wsaNoRecovery, "A non-recoverable error occurred during a database lookup."},
    OwnText{winerr::wsaNoData, "The requested name is valid, but no data of the requested type was found."},
};

// Each thread has its own value, starting at success. A code set on one thread is never seen by
// lastError on another thread.
thread_local WinErrorCode threadLastError = winerr::success;

// Returns the C library's text for err with any trailing CR and LF characters removed, so the text
// ends at its last character.
std::string errnoText(int err) {
  char buffer[256];
  // GNU strerror_r returns the text (maybe a static one) rather than filling buffer.
  const char* text = strerror_r(err, buffer, sizeof buffer);
  // A null result becomes an empty string rather than undefined behaviour in the std::string
  // constructor.
  std::string result = text != nullptr ? text : "";
  while (!result.empty() && (result.back() == '\n' || result.back() == '\r')) {
    result.pop_back();
  }
  return result;
}

}  // namespace

// The checks run in a fixed order, and the context changes the result only at two steps. ETIMEDOUT
// gives 10060 for a socket but timeout (1460) otherwise. EEXIST gives 183 for a directory but 80
// for a file or a socket, because the socket switch does not name it.
WinErrorCode winErrorFromErrno(int err, ErrnoContext context) {
  // Zero is success in every context, before any table is consulted.
  if (err == 0) {
    return winerr::success;
  }
  // Socket errnos that this switch does not name fall through to the file table. For example,
  // ENOMEM on a socket still gives notEnoughMemory (8).
  if (context == ErrnoContext::socket) {
    // Winsock numbers the BSD socket errors from 10000 up; the Linux values differ from
    // the BSD ones, so name each one.
    switch (err) {
      case EINTR: return 10004;
      case EBADF: return 10009;
      case EACCES: return 10013;
      case EFAULT: return 10014;
      case EINVAL: return 10022;
      case EMFILE: return 10024;
      case EWOULDBLOCK: return 10035;
      case EINPROGRESS: return 10036;
      case EALREADY: return 10037;
      case ENOTSOCK: return 10038;
      case EDESTADDRREQ: return 10039;
      case EMSGSIZE: return 10040;
      case EPROTOTYPE: return 10041;
      case ENOPROTOOPT: return 10042;
      case EPROTONOSUPPORT: return 10043;
      case ESOCKTNOSUPPORT: return 10044;
      case EOPNOTSUPP: return 10045;
      case EPFNOSUPPORT: return 10046;
      case EAFNOSUPPORT: return 10047;
      case EADDRINUSE: return 10048;
      case EADDRNOTAVAIL: return 10049;
      case ENETDOWN: return 10050;
      case ENETUNREACH: return 10051;
      case ENETRESET: return 10052;
      case ECONNABORTED: return 10053;
      case ECONNRESET: return 10054;
      case ENOBUFS: return 10055;
      case EISCONN: return 10056;
      case ENOTCONN: return 10057;
      case ESHUTDOWN: return 10058;
      case ETOOMANYREFS: return 10059;
      case ETIMEDOUT: return 10060;
      case ECONNREFUSED: return 10061;
      case ELOOP: return 10062;
      case ENAMETOOLONG: return 10063;
      case EHOSTDOWN: return 10064;
      case EHOSTUNREACH: return 10065;
      default: break;
    }
  }
  // The directory context affects only EEXIST. Every other errno is handled as it is for a file.
  if (err == EEXIST && context == ErrnoContext::directory) {
    return winerr::alreadyExists;
  }
  // A linear scan where the first matching row wins. Rows that share a code make the mapping
  // many-to-one: EMFILE and ENFILE both give 4, and ENOSPC and EDQUOT both give 112.
  for (const auto& mapping : fileMappings) {
    if (mapping.err == err) {
      return mapping.code;
    }
  }
  // An errno with no row keeps its number under the flag bit. For example, err 71 gives
  // 0x20000047, and errnoFromWinError recovers 71 from it.
  return winerr::errnoFlag | static_cast<WinErrorCode>(err);
}

// EAI_SYSTEM reads errno at the moment of the call, so the caller must call this before anything
// else can change errno. Every result not named here, including EAI_NONAME, becomes
// wsaHostNotFound (11001). EAI_MEMORY, EAI_FAMILY and EAI_SOCKTYPE share their numbers with the
// socket errors ENOBUFS, EAFNOSUPPORT and ESOCKTNOSUPPORT.
WinErrorCode winErrorFromGai(int gaiResult) {
  switch (gaiResult) {
    case 0: return winerr::success;
    case EAI_AGAIN: return winerr::wsaTryAgain;
    case EAI_FAIL: return winerr::wsaNoRecovery;
    case EAI_NODATA: return winerr::wsaNoData;
    case EAI_MEMORY: return 10055;
    case EAI_FAMILY: return 10047;
    case EAI_SOCKTYPE: return 10044;
    case EAI_SYSTEM: return winErrorFromErrno(errno, ErrnoContext::socket);
    default: return winerr::wsaHostNotFound;
  }
}

// Tries the flagged form first, then alreadyExists, then the socket range, then the file table. A
// code that none of these place gives 0.
int errnoFromWinError(WinErrorCode code) {
  // The flag alone carries no errno and is rejected here; it then reaches no table and yields 0.
  // Any other code with the flag bit set is read as a flagged errno: 0x20000047 gives 71.
  if ((code & winerr::errnoFlag) != 0 && code != winerr::errnoFlag) {
    return static_cast<int>(code & ~winerr::errnoFlag);
  }
  // alreadyExists comes only from the directory case and has no row in fileMappings, so it is
  // mapped back by hand.
  if (code == winerr::alreadyExists) {
    return EEXIST;
  }
  // Only the socket switch produces codes strictly between 10000 and 11001. The file rows are all
  // below 10000 and flagged codes are far above. So this search through errno 1 to 255 can only
  // hit a switch case, and a code in the range that no case produces gives 0.
  if (code > winerr::wsaBase && code < winerr::wsaHostNotFound) {
    for (int err = 1; err < 256; ++err) {
      if (winErrorFromErrno(err, ErrnoContext::socket) == code) {
        return err;
      }
    }
    return 0;
  }
  // The first row with the code wins. For example, accessDenied gives EACCES rather than EPERM,
  // and invalidParameter gives EINVAL rather than ESRCH. Codes that appear only in ownTexts give
  // 0.
  for (const auto& mapping : fileMappings) {
    if (mapping.code == code) {
      return mapping.err;
    }
  }
  return 0;
}

WinErrorCode lastError() { return threadLastError; }

void setLastError(WinErrorCode code) { threadLastError = code; }

// Reads errno when called, so it must come right after the failing call and before anything that
// may overwrite errno. The two-argument overload takes no default context, so a lone int cannot
// select it.
WinErrorCode setLastErrorFromErrno(ErrnoContext context) {
  return setLastErrorFromErrno(errno, context);
}

// Returns the same value it stores, so a caller can store and test the code in one expression.
WinErrorCode setLastErrorFromErrno(int err, ErrnoContext context) {
  threadLastError = winErrorFromErrno(err, context);
  return threadLastError;
}

// Codes resolve in this order: success and the other ownTexts codes take their own text; a code 2
// finds ENOENT and the C library's text for it; a flagged code finds its bare errno's text. A code
// such as serviceDoesNotExist (1060) is in neither table and ends at the placeholder.
std::string osErrorText(WinErrorCode code) {
  for (const auto& own : ownTexts) {
    if (own.code == code) {
      return std::string(own.text);
    }
  }
  if (const int err = errnoFromWinError(code); err != 0) {
    return errnoText(err);
  }
  // Every unknown code writes one line to the standard error stream, so repeated lookups repeat
  // the line.
  std::cerr << "qel::osErrorText" << ": error getting error text from FormatMessage!\n";
  return "<unknown-error>";
}

}  // namespace qel
