/*
 * Checks the host-name, version and security helpers. Host names are changed only inside a private
 * UTS namespace given by expectInOwnUtsNamespace, whose callback reports the first step that
 * failed as a nonzero code. Version queries are expected to count this platform as Windows 10. The
 * ACL and SID helpers only report sizes or null.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "support/RunInChild.h"
#include "util/OsSecurity.h"
#include "util/OsSystem.h"

namespace {

// sethostname takes an explicit length, so no NUL is passed.
int setHost(const char* name) { return ::sethostname(name, std::strlen(name)); }

TEST(OsSystem, ComputerNameIsCutToItsBuffer) {
  qel::test::expectInOwnUtsNamespace([] {
    char buf[32];
    unsigned size = sizeof buf;
    // The size comes back as the name's length without its NUL: 3 for "PC1".
    if (setHost("PC1") != 0 || OsGetComputerName(buf, &size) != 1 || std::string(buf) != "PC1" || size != 3) {
      return 1;
    }
    // The name is cut to 15 characters; a smaller buffer gets what fits, padded with NULs.
    std::memset(buf, '#', sizeof buf);
    size = 6;
    // With room for 6 bytes, 5 characters and a NUL are written and buf[6] stays '#'. The call
    // still succeeds and reports the full cut length of 15.
    if (setHost("a-rather-long-host-name") != 0 || OsGetComputerName(buf, &size) != 1 || size != 15 ||
        std::memcmp(buf, "a-rat\0", 6) != 0 || buf[6] != '#') {
      return 2;
    }
    size = sizeof buf;
    if (OsGetComputerName(buf, &size) != 1 || std::string(buf) != "a-rather-long-h" ||
        std::string(buf + 15, 16) != std::string(16, '\0')) {
      return 3;
    }
    size = 0;
    // A size of 0 or a null buffer makes the call fail.
    return OsGetComputerName(buf, &size) == 0 && OsGetComputerName(nullptr, &size) == 0 ? 0 : 4;
  });
}

TEST(OsSystem, ThisPlatformCountsAsWindows10) {
  EXPECT_EQ(OsIsVistaOrLater(), 1);
  EXPECT_EQ(OsIsWindows10OrLater(), 1);
  EXPECT_EQ(OsVerifyVersion(5, 1, 3), 1);
  EXPECT_EQ(OsVerifyVersion(10, 0, 1), 0);
  EXPECT_EQ(OsVerifyVersion(11, 0, 0), 0);
}

TEST(OsSecurity, DefaultAttributesAdmitAuthenticatedUsers) {
  OsSecurityAttributes* attributes = OsDefaultSecurityAttributes();
  ASSERT_NE(attributes, nullptr);
  // Every call gives the same process-wide record, and freeing it leaves it in place. Freeing a
  // separately allocated record or null is accepted.
  EXPECT_EQ(attributes, OsDefaultSecurityAttributes());
  ASSERT_TRUE(attributes->descriptor);
  // Read and write bits for owner, group and others are all expected.
  EXPECT_EQ(attributes->descriptor->mode() & 0666, 0666u);
  EXPECT_EQ(attributes->inheritHandle, 0);
  OsFreeSecurityAttributes(attributes);  // the process-wide record stays
  EXPECT_EQ(OsDefaultSecurityAttributes(), attributes);
  OsFreeSecurityAttributes(new OsSecurityAttributes);
  OsFreeSecurityAttributes(nullptr);
}

TEST(OsSecurity, AclSizesWithoutAcls) {
  unsigned size = 0;
  // The call fails because no ACL is built, but it still reports the size needed. With a null size
  // pointer it fails as well.
  EXPECT_EQ(OsInitAcl(nullptr, &size, 2), 0);
  EXPECT_EQ(size, 56u);  // two entries for SIDs of 16 bytes
  EXPECT_EQ(OsInitAcl(nullptr, nullptr, 2), 0);
  EXPECT_EQ(OsAddAllowedAce(nullptr, 0, nullptr), 0);
  EXPECT_EQ(OsLookupAccountSid("Administrator"), nullptr);
  EXPECT_EQ(OsEveryoneSid(), nullptr);
  EXPECT_EQ(OsCreatorOwnerSid(), nullptr);
}

}  // namespace
