// Template matchers: which nodes fit, what they decode, and the time comparison.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include "asn1/QELASN1.h"
#include "asn1/QELASN1_ALGORITHMIDENTIFIER.h"
#include "asn1/QELASN1_BIT_STRING.h"
#include "asn1/QELASN1_BOOLEAN.h"
#include "asn1/QELASN1_CONTEXT_SPECIFIC.h"
#include "asn1/QELASN1_INTEGER.h"
#include "asn1/QELASN1_OBJECTID.h"
#include "asn1/QELASN1_OCTET_STRING.h"
#include "asn1/QELASN1_STRING.h"
#include "asn1/QELASN1_TIME.h"
#include "support/DerWriter.h"

namespace {

using namespace qel::test::der;

// A parsed input whose root is offered to matchers.
struct Parsed {
  // root points into this struct's own bytes, which are initialized first, so they stay valid for
  // the root's use.
  explicit Parsed(const Bytes& input) : bytes(input) { ok = root.parse(bytes.data(), bytes.size()); }
  explicit Parsed(const char* input) : Parsed(hex(input)) {}
  Bytes bytes;
  QELASN1 root;
  bool ok = false;
};

struct FitCase {
  const char* name;
  // A factory, because a matcher keeps state from its last match, so each case needs a fresh one.
  std::function<std::unique_ptr<QELASN1_MATCH>()> matcher;
  const char* input;
  bool fits;
};

// In the cases below, -1 accepts only the matcher's own universal identifier. n >= 0 also accepts
// context-specific [n], primitive or constructed, but not application n. -2 accepts any
// context-specific tag.
std::unique_ptr<QELASN1_MATCH> octetsWithContextTag(int contextTag) {
  auto m = std::make_unique<QELASN1_OCTET_STRING>();
  m->setContextTag(contextTag);
  return m;
}

// An empty BIT STRING fails, since it has no unused-bits octet. QELASN1_STRING accepts IA5String
// and VisibleString but not BMPString, and with a fixed tag of 12 it refuses PrintableString (19).
// Tag 12 in the private class is refused. An AlgorithmIdentifier needs an OID as its first child.
const FitCase fitCases[] = {
    {"its own identifier", [] { return octetsWithContextTag(-1); }, "04 00", true},
    {"another universal tag", [] { return octetsWithContextTag(-1); }, "05 00", false},
    {"context-specific without contextTag", [] { return octetsWithContextTag(-1); }, "84 00", false},
    {"contextTag 0 takes [0]", [] { return octetsWithContextTag(0); }, "80 00", true},
    {"contextTag 0 takes a constructed [0]", [] { return octetsWithContextTag(0); }, "A0 00", true},
    {"contextTag 0 refuses [1]", [] { return octetsWithContextTag(0); }, "81 00", false},
    {"contextTag 0 refuses application 0", [] { return octetsWithContextTag(0); }, "40 00", false},
    {"contextTag 0 still takes its own identifier", [] { return octetsWithContextTag(0); }, "04 00", true},
    {"contextTag -2 takes any context tag", [] { return octetsWithContextTag(-2); }, "9F 81 00 00", true},
    {"context-specific matcher", [] { return std::make_unique<QELASN1_CONTEXT_SPECIFIC>(3); }, "A3 00", true},
    {"context-specific matcher, other tag", [] { return std::make_unique<QELASN1_CONTEXT_SPECIFIC>(3); }, "A2 00",
     false},
    {"integer", [] { return std::make_unique<QELASN1_INTEGER>(); }, "02 01 00", true},
    {"bit string", [] { return std::make_unique<QELASN1_BIT_STRING>(); }, "03 01 00", true},
    {"empty bit string", [] { return std::make_unique<QELASN1_BIT_STRING>(); }, "03 00", false},
    {"boolean", [] { return std::make_unique<QELASN1_BOOLEAN>(); }, "01 01 FF", true},
    {"OID", [] { return std::make_unique<QELASN1_OBJECTID>(); }, "06 03 55 04 03", true},
    {"string of any text tag: IA5String", [] { return std::make_unique<QELASN1_STRING>(); }, "16 00", true},
    {"string of any text tag: VisibleString", [] { return std::make_unique<QELASN1_STRING>(); }, "1A 00", true},
    {"string of any text tag: BMPString is not one", [] { return std::make_unique<QELASN1_STRING>(); }, "1E 00", false},
    {"string of a fixed tag", [] { return std::make_unique<QELASN1_STRING>(12); }, "13 00", false},
    {"string in a private class", [] { return std::make_unique<QELASN1_STRING>(); }, "CC 00", false},
    {"UTCTime", [] { return std::make_unique<QELASN1_TIME>(); }, "17 00", true},
    {"GeneralizedTime", [] { return std::make_unique<QELASN1_TIME>(); }, "18 00", true},
    {"time of another tag", [] { return std::make_unique<QELASN1_TIME>(); }, "16 00", false},
    {"AlgorithmIdentifier", [] { return std::make_unique<QELASN1_ALGORITHMIDENTIFIER>(); },
     "30 0D 06 09 2A 86 48 86 F7 0D 01 01 01 05 00", true},
    {"AlgorithmIdentifier without a first child", [] { return std::make_unique<QELASN1_ALGORITHMIDENTIFIER>(); },
     "30 00", false},
    {"AlgorithmIdentifier whose first child is no OID", [] { return std::make_unique<QELASN1_ALGORITHMIDENTIFIER>(); },
     "30 03 02 01 05", false},
};

TEST(QELASN1_MATCH, WhichNodesFit) {
  for (const FitCase& c : fitCases) {
    SCOPED_TRACE(c.name);
    Parsed p(c.input);
    ASSERT_TRUE(p.ok);
    auto m = c.matcher();
    EXPECT_EQ(m->match(&p.root), c.fits);
    EXPECT_EQ(m->matched(), c.fits);
    // match() records the node before it decides, so node() is set in both outcomes.
    EXPECT_EQ(m->node(), &p.root);  // remembered also when it does not fit
  }
}

// Even with contextTag -2, null fits nothing. Each accessor then returns its empty default, and
// writes fail.
TEST(QELASN1_MATCH, NullNodeNeverFits) {
  QELASN1_OCTET_STRING m;
  m.setContextTag(-2);
  EXPECT_FALSE(m.match(nullptr));
  EXPECT_FALSE(m.matchAny(nullptr));
  EXPECT_EQ(m.content(), nullptr);
  EXPECT_EQ(m.length(), 0);
  EXPECT_EQ(m.nodeTag(), -1);
  EXPECT_EQ(m.child(1), nullptr);
  EXPECT_EQ(m.valueText(), "");
  EXPECT_FALSE(m.setContent(nullptr, 0));
  EXPECT_FALSE(m.wipe());
}

// The first match fixes expectedTag at 19, so the UTF8String is later refused and text() is
// emptied. The second PrintableString's text stops at its NUL, giving "A".
TEST(QELASN1_MATCH, StringLocksOntoTheFirstTagItMatches) {
  Parsed printable("13 02 44 45");
  Parsed utf8("0C 02 64 65");
  Parsed printableAgain("13 03 41 00 42");
  QELASN1_STRING s;
  ASSERT_TRUE(s.match(&printable.root));
  EXPECT_EQ(s.text(), "DE");
  EXPECT_EQ(s.expectedTag(), 19);
  EXPECT_FALSE(s.match(&utf8.root));
  EXPECT_EQ(s.text(), "");
  ASSERT_TRUE(s.match(&printableAgain.root));
  EXPECT_EQ(s.text(), "A");
}

TEST(QELASN1_MATCH, TypedValues) {
  Parsed integer("02 01 80");
  Parsed other("05 00");
  // 7 is the value reported before any match and again after a failed match. 02 01 80 gives 128,
  // not -128.
  QELASN1_INTEGER i(7);
  EXPECT_EQ(i.value(), 7);
  ASSERT_TRUE(i.match(&integer.root));
  EXPECT_EQ(i.value(), 128);
  EXPECT_FALSE(i.match(&other.root));
  EXPECT_EQ(i.value(), 7);

  // The first content octet, 07, is the unused-bit count. length() and content() cover only the 2
  // bytes after it, starting at offset 3.
  Parsed bits("03 03 07 80 01");
  QELASN1_BIT_STRING b;
  ASSERT_TRUE(b.match(&bits.root));
  EXPECT_EQ(b.unusedBits(), 7);
  EXPECT_EQ(b.length(), 2);
  EXPECT_EQ(b.content(), bits.bytes.data() + 3);

  struct {
    const char* input;
    bool value;
  } booleans[] = {{"01 01 FF", true}, {"01 01 00", false}, {"01 00", false}, {"01 02 00 01", true}};
  for (const auto& c : booleans) {
    Parsed p(c.input);
    QELASN1_BOOLEAN flag;
    ASSERT_TRUE(flag.match(&p.root)) << c.input;
    EXPECT_EQ(flag.value(), c.value) << c.input;
  }
}

TEST(QELASN1_MATCH, ObjectIdentifierNames) {
  struct {
    const char* input;
    const char* text;
    const char* shortName;
  } cases[] = {
      {"06 03 55 04 03", "2.5.4.3", "CN"},
      {"06 03 55 04 0B", "2.5.4.11", "OU"},
      {"06 03 55 04 2A", "2.5.4.42", "G"},
      {"06 09 2A 86 48 86 F7 0D 01 09 01", "1.2.840.113549.1.9.1", "Email"},
      {"06 04 55 04 03 01", "2.5.4.3.1", "2.5.4.3.1"},
  };
  // A known OID gets a short name, and an unknown one such as 2.5.4.3.1 falls back to its dotted
  // text. An unmatched matcher gives "(NULL)" for both.
  for (const auto& c : cases) {
    Parsed p(c.input);
    QELASN1_OBJECTID oid;
    ASSERT_TRUE(oid.match(&p.root));
    EXPECT_EQ(oid.text(), c.text);
    EXPECT_EQ(oid.shortName(), c.shortName);
  }
  QELASN1_OBJECTID none;
  EXPECT_EQ(none.text(), "(NULL)");
  EXPECT_EQ(none.shortName(), "(NULL)");
}

TEST(QELASN1_MATCH, AlgorithmIdentifierKnowsRsaEncryption) {
  Parsed rsa("30 0D 06 09 2A 86 48 86 F7 0D 01 01 01 05 00");
  Parsed sha256Rsa("30 0D 06 09 2A 86 48 86 F7 0D 01 01 0B 05 00");
  QELASN1_ALGORITHMIDENTIFIER a;
  EXPECT_FALSE(a.isRsaEncryption());
  ASSERT_TRUE(a.match(&rsa.root));
  EXPECT_TRUE(a.isRsaEncryption());
  ASSERT_TRUE(a.match(&sha256Rsa.root));
  // Matching again replaces the algorithm, so the answer follows the latest node:
  // 1.2.840.113549.1.1.11 is not rsaEncryption.
  EXPECT_FALSE(a.isRsaEncryption());
  EXPECT_EQ(a.algorithm().text(), "1.2.840.113549.1.1.11");
}

TEST(QELASN1_MATCH, ParsesItsOwnTree) {
  const Bytes input = hex("04 05 30 03 02 01 2A");
  QELASN1_OCTET_STRING outer;
  // parse() on a matcher builds its own tree and matches the tree's root.
  ASSERT_TRUE(outer.parse(input.data(), input.size()));
  ASSERT_NE(outer.tree(), nullptr);
  EXPECT_EQ(outer.node(), outer.tree());

  // The OCTET STRING holds a SEQUENCE, which another OCTET STRING matcher refuses but
  // remembers.
  QELASN1_OCTET_STRING notASequence;
  // parseMatchContent parses the outer content as a tree and matches its root. The SEQUENCE is
  // refused, yet its tag, 16, is kept.
  EXPECT_FALSE(notASequence.parseMatchContent(&outer));
  EXPECT_EQ(notASequence.nodeTag(), 16);

  QELASN1 sequence;
  ASSERT_TRUE(sequence.parseContentOf(&outer));
  QELASN1_INTEGER number;
  // parseNodeContent parses the SEQUENCE's content (02 01 2A) and matches the INTEGER, giving 42.
  ASSERT_TRUE(number.parseNodeContent(&sequence));
  EXPECT_EQ(number.value(), 42);

  QELASN1_CONTEXT_SPECIFIC any(5);
  // matchAny accepts the INTEGER despite the matcher's context tag 5 and adopts the node's tag, 2,
  // as expectedTag.
  EXPECT_TRUE(any.matchAny(sequence.firstChild()));
  EXPECT_EQ(any.expectedTag(), 2);

  const Bytes broken = hex("04 05 30");
  // A failed parse clears node(), and null input fails for both content parsers.
  EXPECT_FALSE(outer.parse(broken.data(), broken.size()));
  EXPECT_EQ(outer.node(), nullptr);
  EXPECT_FALSE(outer.parseMatchContent(nullptr));
  EXPECT_FALSE(outer.parseNodeContent(nullptr));
}

TEST(QELASN1_MATCH, HexTextIsTheWholeContent) {
  Parsed empty("04 00");
  Parsed two("04 02 AB 0C");
  Bytes long100(100);
  for (std::size_t i = 0; i < long100.size(); ++i) {
    long100[i] = static_cast<std::uint8_t>(i);
  }
  Parsed hundred(octets(long100));

  QELASN1_OCTET_STRING m;
  char buf[256];
  // This hexText has no separators and needs 2n + 1 bytes. Empty content is written as "00" and
  // needs 3.
  EXPECT_FALSE(m.hexText(buf, sizeof buf));  // no node
  ASSERT_TRUE(m.match(&empty.root));
  EXPECT_FALSE(m.hexText(buf, 2));
  ASSERT_TRUE(m.hexText(buf, 3));
  EXPECT_STREQ(buf, "00");
  ASSERT_TRUE(m.match(&two.root));
  EXPECT_FALSE(m.hexText(buf, 4));
  ASSERT_TRUE(m.hexText(buf, 5));
  EXPECT_STREQ(buf, "AB0C");
  ASSERT_TRUE(m.match(&hundred.root));
  ASSERT_TRUE(m.hexText(buf, 201));
  EXPECT_EQ(std::string(buf).size(), 200u);
  // Bytes 34 to 36 are 0x22 to 0x24 and start at character 2 * 34 = 68. The 200 characters plus
  // NUL need 201 bytes, so 200 fails.
  EXPECT_EQ(std::string(buf).substr(68, 6), "222324");  // bytes 34 to 36 run on
  EXPECT_FALSE(m.hexText(buf, 200));
}

TEST(QELASN1_MATCH, WipeNeedsWritableBytes) {
  Bytes pin = hex("04 04 31 32 33 34");
  QELASN1_OCTET_STRING m;
  ASSERT_TRUE(m.parse(pin.data(), pin.size()));
  // After parse() the bytes are read-only. Only parseWritable lets wipe() zero the content in
  // place.
  EXPECT_FALSE(m.wipe());
  EXPECT_EQ(pin, hex("04 04 31 32 33 34"));
  ASSERT_TRUE(m.parseWritable(pin.data(), pin.size()));
  EXPECT_TRUE(m.wipe());
  EXPECT_EQ(pin, hex("04 04 00 00 00 00"));
}

// ---- Time comparison.

std::string utcText(std::time_t t, const char* zone, bool seconds = true) {
  // The time is formatted in UTC, and zone is only appended as text. A "+0100" suffix therefore
  // labels a clock that is not shifted by the hour.
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, seconds ? "%y%m%d%H%M%S" : "%y%m%d%H%M", &tm);
  return std::string(buf) + zone;
}

std::string generalizedText(std::time_t t, const char* tail) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  return std::string(buf) + tail;
}

// Returns 99 when the text does not match as a time, a value that no case expects. compareWithNow
// gives 1 when the time is later than now + offset, -1 when it is not, and 0 when the text is
// malformed.
int compare(int tag, const std::string& text, int offsetSeconds) {
  Parsed p(tlv(static_cast<std::uint8_t>(tag), bytes(text)));
  QELASN1_TIME time;
  if (!p.ok || !time.match(&p.root)) {
    ADD_FAILURE() << "not a time: " << text;
    return 99;
  }
  return time.compareWithNow(offsetSeconds);
}

// The clock text shows UTC now + 3600 + 120 but is labelled +0100, so its instant is now + 120: 1
// with offset 0 and -1 with offset 180. The -0130 cases mirror this. UTCTime year 49 reads as 2049
// (later) and 50 as 1950 (earlier).
TEST(QELASN1_TIME, ComparesWithNowPlusAnOffset) {
  const std::time_t now = std::time(nullptr);
  constexpr int utc = 23;
  constexpr int generalized = 24;
  struct Case {
    const char* name;
    int tag;
    std::string text;
    int offset;
    int expected;
  } cases[] = {
      {"two minutes ahead", utc, utcText(now + 120, "Z"), 0, 1},
      {"two minutes ago", utc, utcText(now - 120, "Z"), 0, -1},
      {"ahead, but not beyond the offset", utc, utcText(now + 120, "Z"), 300, -1},
      {"without seconds", utc, utcText(now + 600, "Z", false), 0, 1},
      {"zone +0100 is compared with now + 1 hour", utc, utcText(now + 3600 + 120, "+0100"), 0, 1},
      {"zone +0100, behind the offset", utc, utcText(now + 3600 + 120, "+0100"), 180, -1},
      {"zone -0130 is compared with now - 90 minutes", utc, utcText(now - 5400 + 120, "-0130"), 0, 1},
      {"zone -0130, behind the offset", utc, utcText(now - 5400 + 120, "-0130"), 180, -1},
      {"a stored year below 50 is 20YY", utc, "491231235959Z", 0, 1},
      {"a stored year from 50 is 19YY", utc, "500101000000Z", 0, -1},
      {"GeneralizedTime after 2050", generalized, "20510101000000Z", 0, 1},
      {"GeneralizedTime in the last century", generalized, "19991231235959Z", 0, -1},
      {"GeneralizedTime with a fraction", generalized, generalizedText(now + 120, ".123Z"), 0, 1},
      {"GeneralizedTime with a zone", generalized, generalizedText(now + 3600 + 120, "+0100"), 0, 1},
      {"UTCTime too short", utc, "2512312359", 0, 0},
      {"UTCTime too long", utc, "251231235959+01000", 0, 0},
      {"GeneralizedTime too short", generalized, "205101010000", 0, 0},
      {"unknown zone", utc, "251231235959X", 0, 0},
      {"zone cut off", utc, "2512312359+01", 0, 0},
      {"zone that is no number", utc, "2512312359+01x0", 0, 0},
      {"seconds cut off", utc, "25123123595", 0, 0},
      {"year that is no number", utc, "x5123123595Z", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.text);
    EXPECT_EQ(compare(c.tag, c.text, c.offset), c.expected);
  }
}

TEST(QELASN1_TIME, EqualToNowPlusOffsetIsNotLater) {
  const std::time_t now = std::time(nullptr);
  // A time equal to now + offset counts as not later and gives -1.
  EXPECT_EQ(compare(23, utcText(now + 3600, "Z"), 3600), -1);
  EXPECT_EQ(compare(24, generalizedText(now + 3600, "Z"), 3600), -1);
}

TEST(QELASN1_TIME, ReadsOnlyInsideTheContent) {
  // "2512312359" followed, outside the element, by the 'Z' that would complete it.
  const Bytes input = cat({tlv(0x17, bytes("2512312359")), bytes("Z")});
  QELASN1 node;
  // The 'Z' lies outside the element, so a time read only from the content has no zone and is
  // malformed (0). An unmatched matcher also gives 0.
  ASSERT_TRUE(node.parse(input.data(), input.size() - 1));
  QELASN1_TIME time;
  ASSERT_TRUE(time.match(&node));
  EXPECT_EQ(time.compareWithNow(0), 0);
  QELASN1_TIME none;
  EXPECT_EQ(none.compareWithNow(0), 0);
}

TEST(QELASN1_TIME, NowTexts) {
  // The UTC text is YYMMDDHHMMSSZ (13 characters) and the generalized text has a four-digit year
  // (15). An offset of -24 hours moves the date back one day.
  const std::string utc = Asn1TimeNowText(0);
  const std::string generalized = Asn1GeneralizedTimeNowText(0);
  ASSERT_EQ(utc.size(), 13u);
  ASSERT_EQ(generalized.size(), 15u);
  EXPECT_EQ(utc.back(), 'Z');
  EXPECT_EQ(generalized.substr(2, 6), utc.substr(0, 6));
  EXPECT_EQ(Asn1TimeNowText(-24 * 3600).substr(0, 6), utcText(std::time(nullptr) - 24 * 3600, "").substr(0, 6));
}

}  // namespace
