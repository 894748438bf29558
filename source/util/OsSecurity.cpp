/*
 * Builds the process-wide default security attributes once, from a fixed SDDL descriptor. The SID
 * and ACL entry points fail and set callNotImplemented as the last error.
 */
#include "util/OsSecurity.h"

#include "pal/Exception.h"
#include "pal/WinError.h"

namespace {

constexpr const char* defaultSddl = "D:(D;OICI;GA;;;BG)(D;OICI;GA;;;AN)(A;OICI;GA;;;AU)(A;OICI;GA;;;BA)";

// Sizes of the system's SID and ACL records.
constexpr unsigned sidHeaderBytes = 8;
constexpr unsigned subAuthorityBytes = 4;
constexpr unsigned aclHeaderBytes = 8;
constexpr unsigned aceHeaderBytes = 8;

// Example: two sub-authorities need 8 + 2 × 4 = 16 bytes.
constexpr unsigned sidLengthRequired(unsigned subAuthorities) {
  return sidHeaderBytes + subAuthorities * subAuthorityBytes;
}

template <class T>
T* notImplemented() {
  qel::setLastError(qel::winerr::callNotImplemented);
  return nullptr;
}

OsSecurityAttributes* makeDefault() {
  // Any exception from allocation or setFromSddl yields null instead of escaping; the unique_ptr
  // frees a partly built record.
  try {
    auto attributes = std::make_unique<OsSecurityAttributes>();
    attributes->descriptor = std::make_unique<qel::SecurityAttributes>();
    attributes->descriptor->setFromSddl(defaultSddl);
    return attributes.release();
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

OsSecurityAttributes* OsDefaultSecurityAttributes() {
  // This function-local static is initialized once, even under concurrent first calls, so a null
  // from a failed build is also kept for the process.
  static OsSecurityAttributes* const attributes = makeDefault();
  return attributes;
}

void OsFreeSecurityAttributes(OsSecurityAttributes* sa) {
  // This comparison may itself build the default on first use; deleting null does nothing.
  if (sa != OsDefaultSecurityAttributes()) {
    delete sa;
  }
}

OsSid* OsLookupAccountSid(const char* /*account*/) { return notImplemented<OsSid>(); }

OsSid* OsCreatorOwnerSid() { return notImplemented<OsSid>(); }

OsSid* OsEveryoneSid() { return notImplemented<OsSid>(); }

int OsInitAcl(OsAcl* /*acl*/, unsigned* size, unsigned aceCount) {
  if (size == nullptr) {
    return 0;
  }
  *size = aceCount * (sidLengthRequired(2) + aceHeaderBytes) + aclHeaderBytes;
  qel::setLastError(qel::winerr::callNotImplemented);
  return 0;
}

int OsAddAllowedAce(OsAcl* /*acl*/, unsigned /*accessMask*/, OsSid* /*sid*/) {
  qel::setLastError(qel::winerr::callNotImplemented);
  return 0;
}
