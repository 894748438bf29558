/*
 * Holds a Windows error code and formats its text together with the code.
 */
#include "pal/OsError.h"

#include <cerrno>

#include "pal/Text.h"

namespace qel {

OsError::OsError(WinErrorCode code) : code_(code) {}

std::string OsError::describe() const { return errorText() + " (" + codeText() + ")"; }

std::string OsError::errorText() const { return osErrorText(code_); }

std::string OsError::codeText() const { return toString(code_); }

// The errno value is mapped, stored as the thread's last error, and then thrown.
void raiseErrno(ErrnoContext context) { throw OsError(setLastErrorFromErrno(errno, context)); }

}  // namespace qel
