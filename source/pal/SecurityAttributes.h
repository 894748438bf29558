// Access rules for the files and objects the platform layer creates, given as a security
// descriptor in SDDL text and mapped to permission bits.
//
// Only the discretionary ACL is read. The creating user always keeps full access; group
// and others get what allow entries for authenticated users, users or everyone grant,
// less what deny entries for them take away. Entries for administrators and the system
// (root has access anyway) and denials for guests and anonymous logons (not "others" of a
// local system) change nothing. Anything else that parses but has no meaning here, and a
// descriptor without ACL, gives owner-only access.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

namespace qel {

class SecurityAttributes {
 public:
  // Replaces what is held. Text that is no valid SDDL raises OsError 87 and leaves the
  // object unset.
  void setFromSddl(const std::string& sddl);

  bool isSet() const { return parsed_.has_value(); }
  // The ACL part as SDDL ("D:..."); empty when unset.
  std::string sddl() const;
  // Permission bits (rwx for directories and objects; files drop the x bits); 0777 when unset.
  unsigned mode() const;
  // "attributes not set", or len=12 sddl="..." inherit=0 for diagnosis.
  std::string toString() const;

 private:
  struct Parsed {
    std::string dacl;
    unsigned mode;
  };
  std::optional<Parsed> parsed_;
};

std::ostream& operator<<(std::ostream& out, const SecurityAttributes& attributes);

// Socket start-up of the process-wide initialisation; BSD sockets need none, so it succeeds.
void startWinsock();

}  // namespace qel
