/*
 * Answers the computer-name and version queries on a POSIX host. The name comes from gethostname,
 * cut to 15 characters, and each version test compares against a fixed 10.0 with no service pack.
 */
#include "util/OsSystem.h"

#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <tuple>

#include "pal/WinError.h"

namespace {

// The longest computer name of the system this layer was written for.
constexpr std::size_t computerNameLength = 15;

}  // namespace

int OsGetComputerName(char* buf, unsigned* size) {
  if (buf == nullptr || size == nullptr || *size == 0) {
    qel::setLastError(qel::winerr::invalidParameter);
    return 0;
  }
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) != 0) {
    qel::setLastErrorFromErrno();
    return 0;
  }
  // strnlen stops at 15, so a longer host name is cut here, and *size below reports at most 15.
  const std::string name(host, strnlen(host, computerNameLength));
  const std::size_t copied = std::min<std::size_t>(name.size(), *size - 1);
  std::memset(buf, 0, *size);
  std::memcpy(buf, name.data(), copied);
  *size = static_cast<unsigned>(name.size());
  return 1;
}

int OsVerifyVersion(unsigned major, unsigned minor, unsigned servicePackMajor) {
  // Tuples compare left to right: (6, 0, 0) and (10, 0, 0) are met, while (10, 0, 1) and (10, 1,
  // 0) are not.
  return std::make_tuple(major, minor, servicePackMajor) <= std::make_tuple(10u, 0u, 0u) ? 1 : 0;
}

int OsIsVistaOrLater() { return OsVerifyVersion(6, 0, 0); }

int OsIsWindows10OrLater() { return OsVerifyVersion(10, 0, 0); }
