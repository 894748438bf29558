/*
 * Turns an object name into its global POSIX form and picks the file mode for named shared
 * objects.
 */
#include "util/OsNamedObject.h"

#include "pal/NamedObject.h"
#include "pal/WinError.h"
#include "util/OsSecurity.h"
#include "util/OsSync.h"

namespace osdetail {

std::string posixObjectName(const char* name) {
  char global[128];
  // The global name must fit into 128 bytes; a null result from OsGlobalObjectName gives an empty
  // string with invalidName set.
  const char* globalName = OsGlobalObjectName(name, global, sizeof global);
  if (globalName == nullptr) {
    qel::setLastError(qel::winerr::invalidName);
    return {};
  }
  return qel::posixObjectName(globalName);
}

mode_t objectMode(int flags) {
  constexpr mode_t ownerOnly = 0600;
  if ((flags & OS_FLAG_DEFAULT_SECURITY) == 0) {
    return ownerOnly;
  }
  const OsSecurityAttributes* attributes = OsDefaultSecurityAttributes();
  if (attributes == nullptr || !attributes->descriptor) {
    return ownerOnly;
  }
  // Only the read and write bits of the default descriptor's mode are kept: 0755 becomes 0644.
  return static_cast<mode_t>(attributes->descriptor->mode() & 0666);  // objects are never executed
}

}  // namespace osdetail
