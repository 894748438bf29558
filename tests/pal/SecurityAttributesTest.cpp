/*
 * Checks SecurityAttributes, which parses an SDDL string and derives a POSIX permission mode from
 * its DACL entries. Grants and denials the code recognises add or remove group and other bits on
 * top of the owner's rights, and anything it cannot map leaves owner-only 0700. Invalid text
 * raises OsError with invalidParameter and leaves the object unset, and an unset object reports
 * 0777; the text forms are checked at the end.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "pal/OsError.h"
#include "pal/SecurityAttributes.h"

namespace qel {
namespace {

TEST(SecurityAttributes, SddlToMode) {
  struct Case {
    std::string sddl;
    unsigned mode;
  };
  // Results from the cases: world read plus owner rights gives 0744, a full grant followed by a
  // write denial to everyone gives 0755, and an empty, absent or unmappable DACL gives owner-only
  // 0700.
  const Case cases[] = {
      {"D:(D;OICI;GA;;;BG)(D;OICI;GA;;;AN)(A;OICI;GA;;;AU)(A;OICI;GA;;;BA)", 0777},
      {"D:(D;OICI;GA;;;BG)(D;OICI;GA;;;AN)(A;OICI;GRGWGX;;;AU)(A;OICI;GA;;;BA)", 0777},
      {"D:(A;;GR;;;WD)(A;;GA;;;OW)", 0744},
      {"D:P(A;;GA;;;SY)(A;;GA;;;BA)", 0700},
      {"D:(A;;GA;;;AU)(D;;GW;;;WD)", 0755},
      {"O:BAG:SYD:AI(A;ID;FRFX;;;BU)", 0755},
      {"D:", 0700},
      {"", 0700},
      {"O:BAG:SY", 0700},
      // Parses, but means nothing here: owner only.
      {"D:(A;;GA;;;S-1-5-21-1)", 0700},
      {"D:(A;;0x1f01ff;;;AU)", 0700},
      {"D:(A;;GARC;;;AU)", 0700},
      {"D:(A;;GA;;;IU)", 0700},
      {"D:(A;;GA;;;BG)", 0700},
      {"D:(OA;;GA;;;AU)", 0700},
      {"D:(A;;GR;;;AU)S:(AU;SA;GA;;;WD)", 0700},
  };
  for (const auto& c : cases) {
    SecurityAttributes attributes;
    attributes.setFromSddl(c.sddl);
    EXPECT_TRUE(attributes.isSet());
    EXPECT_EQ(attributes.mode(), c.mode) << c.sddl;
  }
}

TEST(SecurityAttributes, InvalidTextLeavesTheObjectUnset) {
  const char* invalid[] = {
      "X:",          "D:(A;;GA;;AU)",       "D:(A;;GA;;;ZZ)", "D:(Q;;GA;;;AU)", "D:(A;;GA;;;AU",
      "D:A;;GA;;;AU)", "D:(A;XX;GA;;;AU)", "D:(A;;;;;AU)",   "D:((A;;GA;;;AU))", "D:(A;;GA;;;AU)D:",
      "O:",          "D:Q(A;;GA;;;AU)",     "garbage",
  };
  for (const char* text : invalid) {
    SecurityAttributes attributes;
    // The object is set before the bad parse, so the checks below show that a failed parse also
    // clears what was there before.
    attributes.setFromSddl("D:(A;;GR;;;AU)");
    try {
      attributes.setFromSddl(text);
      ADD_FAILURE() << "accepted " << text;
    } catch (const OsError& e) {
      EXPECT_EQ(e.code(), winerr::invalidParameter) << text;
    }
    EXPECT_FALSE(attributes.isSet()) << text;
    EXPECT_EQ(attributes.mode(), 0777u);
  }
}

TEST(SecurityAttributes, TextForms) {
  SecurityAttributes attributes;
  EXPECT_EQ(attributes.toString(), "attributes not set");
  EXPECT_EQ(attributes.sddl(), "");
  // The owner part is not kept: the stored sddl and the printed form hold only the DACL.
  attributes.setFromSddl("O:BAD:(A;OICI;GR;;;AU)");
  std::ostringstream out;
  out << attributes;
  EXPECT_EQ(out.str(), "len=12 sddl=\"D:(A;OICI;GR;;;AU)\" inherit=0");
  // startWinsock, declared with these headers, must return here without raising.
  EXPECT_NO_THROW(startWinsock());
}

}  // namespace
}  // namespace qel
