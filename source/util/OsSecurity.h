// Security attributes, SIDs and ACLs of the older layer.
//
// Who may use an object is a file mode here, taken from the attributes' descriptor in SDDL
// (pal/SecurityAttributes). SIDs and ACLs have no counterpart: their functions fail with
// error 120 (not implemented), except for the size that OsInitAcl reports.
#pragma once

#include <memory>

#include "pal/SecurityAttributes.h"

struct OsSecurityAttributes {
  std::unique_ptr<qel::SecurityAttributes> descriptor;
  int inheritHandle = 0;  // handles are never inherited here
};

// The process-wide default: no access for guests and anonymous logons, all access for
// authenticated users and administrators. Made once, never freed; null when it cannot be
// made.
OsSecurityAttributes* OsDefaultSecurityAttributes();
// Deletes a record with its descriptor; null and the process-wide default are left alone.
void OsFreeSecurityAttributes(OsSecurityAttributes* sa);

struct OsSid;
struct OsAcl;

OsSid* OsLookupAccountSid(const char* account);
OsSid* OsCreatorOwnerSid();
OsSid* OsEveryoneSid();
// *size := the bytes an ACL with aceCount entries for SIDs of two sub-authorities needs
// (aceCount x 24 + 8). Null size: 0.
int OsInitAcl(OsAcl* acl, unsigned* size, unsigned aceCount);
int OsAddAllowedAce(OsAcl* acl, unsigned accessMask, OsSid* sid);
