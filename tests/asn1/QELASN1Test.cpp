// The DER/BER parse tree: shapes of byte vectors (through the listing), value texts, the
// nodes' accessors, and inputs built to break a parser (deep, long, over-long, cut off),
// the latter on a thread with a small stack such as the card status threads have.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "asn1/Asn1ByteBuffer.h"
#include "asn1/QELASN1.h"
#include "asn1/QELASN1_OCTET_STRING.h"
#include "support/DerWriter.h"

namespace {

using namespace qel::test::der;

// maxDepth -1 lists every level.
std::string listing(const QELASN1& root, int maxDepth = -1) {
  std::string out;
  root.dump(out, maxDepth, 0);
  return out;
}

// Runs f on a thread with a 256 KiB stack.
void onSmallStack(const std::function<void()>& f) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // At 256 KiB, stack use that grows with each sibling or level of the inputs below would exhaust
  // the stack long before the end.
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  // pthread_create passes a single void*, so f is copied to the heap and the thread deletes it
  // after running. The lambda captures nothing, which lets it convert to the plain function
  // pointer that pthread_create takes.
  auto* work = new std::function<void()>(f);
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* arg) -> void* {
                  auto* job = static_cast<std::function<void()>*>(arg);
                  (*job)();
                  delete job;
                  return nullptr;
                },
                work),
            0);
  // Joining before returning makes f finish, and its gtest expectations count, within the calling
  // test.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

struct ParseCase {
  const char* name;
  const char* input;
  // A null listing means the parse must fail.
  const char* listing;  // nullptr: the parse fails
};

// Worked bounds: 1F 87 FF FF FF 7F gives 7<<28 plus four 7-bit groups of ones = 2147483647, the
// largest accepted tag, while 1F 88 80 80 80 00 gives 2^31 and is refused. Likewise 84 80 00 00 00
// declares a length of 2^31 and fails. 85 00 00 00 00 01 is accepted despite its leading zeros,
// giving hl = 1 + 1 + 5 = 7. 1F 81 00 gives (1<<7)|0 = 128.
const ParseCase parseCases[] = {
    {"sequence with an integer", "30 03 02 01 05",
     "    0:d=0 hl=2 l=   3 cons: SEQUENCE \t\n"
     "    2:d=1 hl=2 l=   1 prim:   INTEGER \t5\n"},
    {"two elements: root and sibling", "02 01 05 04 02 AB CD",
     "    0:d=0 hl=2 l=   1 prim: INTEGER \t5\n"
     "    3:d=0 hl=2 l=   2 prim: OCTET_STRING \t\n"},
    {"trailing fragment too short", "02 01 05 04 02 AB", nullptr},
    {"trailing identifier without length", "02 01 05 04", nullptr},
    {"indefinite sequence closed by end-of-contents", "30 80 02 01 05 00 00",
     "    0:d=0 hl=2 l=  -1 cons: SEQUENCE \t\n"
     "    2:d=1 hl=2 l=   1 prim:   INTEGER \t5\n"
     "    5:d=1 hl=2 l=   0 prim:   EOC \t\n"},
    {"nested indefinite", "30 80 30 80 00 00 00 00 02 01 07",
     "    0:d=0 hl=2 l=  -1 cons: SEQUENCE \t\n"
     "    2:d=1 hl=2 l=  -1 cons:   SEQUENCE \t\n"
     "    4:d=2 hl=2 l=   0 prim:     EOC \t\n"
     "    6:d=1 hl=2 l=   0 prim:   EOC \t\n"
     "    8:d=0 hl=2 l=   1 prim: INTEGER \t7\n"},
    {"indefinite without end-of-contents", "30 80 02 01 05", nullptr},
    {"indefinite closed only by an inner element", "30 80 30 80 00 00", nullptr},
    {"primitive with the indefinite form", "04 80 00 00", nullptr},
    {"end-of-contents with the indefinite form", "30 80 00 80", nullptr},
    {"length 81 05 with four bytes left", "04 81 05 01 02 03 04", nullptr},
    {"long-form length", "04 82 00 03 41 42 43", "    0:d=0 hl=4 l=   3 prim: OCTET_STRING \t\n"},
    {"length with leading zero octets", "04 85 00 00 00 00 01 41", "    0:d=0 hl=7 l=   1 prim: OCTET_STRING \t\n"},
    {"length beyond 31 bits", "04 84 80 00 00 00", nullptr},
    {"length octets cut off", "04 82 00", nullptr},
    {"high tag number 1F 81 00 is 128", "1F 81 00 00", "    0:d=0 hl=4 l=   0 prim: type=128 \t\n"},
    {"context-specific high tag", "9F 81 00 01 07", "    0:d=0 hl=4 l=   1 prim: cont [ 128 ]\n"},
    {"high tag number cut off", "1F 81", nullptr},
    {"high tag of 31 bits", "1F 87 FF FF FF 7F 00", "    0:d=0 hl=7 l=   0 prim: type=2147483647 \t\n"},
    {"high tag beyond 31 bits", "1F 88 80 80 80 00 00", nullptr},
    {"1F and ten continuation octets", "1F FF FF FF FF FF FF FF FF FF FF 00 00", nullptr},
    {"application and private classes", "41 00 E2 00",
     "    0:d=0 hl=2 l=   0 prim: appl [ 1 ]\n"
     "    2:d=0 hl=2 l=   0 cons: priv [ 2 ]\n"},
    {"empty constructed element", "30 00", "    0:d=0 hl=2 l=   0 cons: SEQUENCE \t\n"},
    {"primitive content is not descended", "04 03 02 01 05", "    0:d=0 hl=2 l=   3 prim: OCTET_STRING \t\n"},
    {"child longer than its parent", "30 03 02 02 05 06", nullptr},
    {"top-level end-of-contents ends the input", "00 00 02 01 05", "    0:d=0 hl=2 l=   0 prim: EOC \t\n"},
    {"end-of-contents ends a definite parent's children", "30 04 00 00 05 00",
     "    0:d=0 hl=2 l=   4 cons: SEQUENCE \t\n"
     "    2:d=1 hl=2 l=   0 prim:   EOC \t\n"},
    {"identifier only", "02", nullptr},
};

// Top-level elements after the first become siblings of the root, as the two-element case shows.
TEST(QELASN1, ParsesByteVectors) {
  for (const ParseCase& c : parseCases) {
    SCOPED_TRACE(c.name);
    const Bytes input = hex(c.input);
    QELASN1 root;
    const bool parsed = root.parse(input.data(), input.size());
    ASSERT_EQ(parsed, c.listing != nullptr);
    if (parsed) {
      EXPECT_EQ(listing(root), c.listing);
    } else {
      // A failed parse leaves the root reset: tag -1, with no child and no sibling.
      EXPECT_EQ(root.tag(), -1);
      EXPECT_EQ(root.firstChild(), nullptr);
      EXPECT_EQ(root.nextSibling(), nullptr);
    }
  }
}

// The node points into the caller's bytes rather than a copy (start() is input.data() and
// content() starts after the 2-byte header), so the input must outlive the tree. child(0) and
// child(1) both give the only child, and child(2) is null.
TEST(QELASN1, NodeFieldsOfASequence) {
  const Bytes input = hex("30 03 02 01 05");
  QELASN1 root;
  ASSERT_TRUE(root.parse(input.data(), input.size()));
  EXPECT_TRUE(root.constructed());
  EXPECT_EQ(root.tagClass(), QELASN1::classUniversal);
  EXPECT_EQ(root.tag(), 16);
  EXPECT_EQ(root.headerLength(), 2);
  EXPECT_EQ(root.length(), 3);
  EXPECT_EQ(root.start(), input.data());
  EXPECT_EQ(root.content(), input.data() + 2);
  QELASN1* integer = root.firstChild();
  ASSERT_NE(integer, nullptr);
  EXPECT_EQ(integer->intValue(), 5);
  EXPECT_EQ(integer->parent(), &root);
  EXPECT_EQ(integer->depth(), 1);
  EXPECT_EQ(root.child(0), integer);
  EXPECT_EQ(root.child(1), integer);
  EXPECT_EQ(root.child(2), nullptr);
}

// The length of an indefinite element is set to its content up to and including the
// end-of-contents: INTEGER (3) + 00 00 (2) = 5. The EOC stays in the tree as child(2), with tag 0.
TEST(QELASN1, IndefiniteLengthIsFixedByItsEndOfContents) {
  const Bytes input = hex("30 80 02 01 05 00 00");
  QELASN1 root;
  ASSERT_TRUE(root.parse(input.data(), input.size()));
  EXPECT_TRUE(root.indefinite());
  EXPECT_EQ(root.length(), 5);
  ASSERT_NE(root.child(2), nullptr);
  EXPECT_EQ(root.child(2)->tag(), 0);
}

TEST(QELASN1, NestingDepthIsBounded) {
  auto nested = [](int levels) {
    Bytes input;
    for (int i = 0; i < levels; ++i) {
      input.insert(input.end(), {0x30, 0x80});
    }
    for (int i = 0; i < levels; ++i) {
      input.insert(input.end(), {0x00, 0x00});
    }
    return input;
  };
  // 64 levels of SEQUENCE put their innermost end-of-contents at depth 64, the deepest allowed.
  const Bytes deepest = nested(QELASN1::maxDepth);
  // One more level puts the innermost end-of-contents at depth maxDepth + 1, which must be
  // refused. The same root is reused, so each parse replaces the previous tree.
  const Bytes tooDeep = nested(QELASN1::maxDepth + 1);
  QELASN1 root;
  EXPECT_TRUE(root.parse(deepest.data(), deepest.size()));
  EXPECT_FALSE(root.parse(tooDeep.data(), tooDeep.size()));
}

// Each tree is released by its root's destructor at the end of its scope.
TEST(QELASN1, HostileInputsOnASmallStack) {
  // 50000 NULLs of two bytes each make 100000 bytes, so the last one sits at offset 99998.
  // Counting, listing and releasing that sibling chain must all run in constant stack.
  onSmallStack([] {
    Bytes siblings;
    for (int i = 0; i < 50000; ++i) {
      siblings.insert(siblings.end(), {0x05, 0x00});
    }
    {
      QELASN1 root;
      ASSERT_TRUE(root.parse(siblings.data(), siblings.size()));
      int count = 0;
      // The root itself is the first of the 50000 siblings.
      for (const QELASN1* node = &root; node != nullptr; node = node->nextSibling()) {
        ++count;
      }
      EXPECT_EQ(count, 50000);
      std::string text;
      root.dump(text, -1, 0);
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 50000);
      EXPECT_TRUE(text.ends_with("99998:d=0 hl=2 l=   0 prim: NULL \t\n"));
    }
    {
      // The same siblings inside a SEQUENCE: one long child chain.
      const Bytes wrapped = cat({Bytes{0x30}, lengthOctets(siblings.size()), siblings});
      QELASN1 root;
      ASSERT_TRUE(root.parse(wrapped.data(), wrapped.size()));
      EXPECT_EQ(root.child(50000)->depth(), 1);
    }
    {
      // The deepest tree the parser accepts, with a long chain at every level.
      Bytes deepest;
      // Each of the 64 levels opens an indefinite SEQUENCE and holds 300 NULLs. The 2 * 64 zero
      // bytes then close all the levels, so every chain is at most maxDepth deep.
      for (int level = 0; level < QELASN1::maxDepth; ++level) {
        deepest.insert(deepest.end(), {0x30, 0x80});
        for (int i = 0; i < 300; ++i) {
          deepest.insert(deepest.end(), {0x05, 0x00});
        }
      }
      deepest.insert(deepest.end(), 2 * QELASN1::maxDepth, 0x00);
      QELASN1 root;
      ASSERT_TRUE(root.parse(deepest.data(), deepest.size()));
    }
    // 10000 open levels are far beyond maxDepth. They are refused whether or not the 20000 zero
    // bytes that would close them follow, and without overflowing the small stack.
    Bytes deep;
    for (int i = 0; i < 10000; ++i) {
      deep.insert(deep.end(), {0x30, 0x80});
    }
    QELASN1 root;
    EXPECT_FALSE(root.parse(deep.data(), deep.size()));
    deep.insert(deep.end(), 20000, 0x00);
    EXPECT_FALSE(root.parse(deep.data(), deep.size()));

    // After these failures the same root still accepts a lone top-level end-of-contents.
    const Bytes eoc = hex("00 00");
    EXPECT_TRUE(root.parse(eoc.data(), eoc.size()));
    // A 1F followed by ten continuation octets, none of which ends the tag, is refused.
    const Bytes longTag = hex("1F 81 81 81 81 81 81 81 81 81 81");
    EXPECT_FALSE(root.parse(longTag.data(), longTag.size()));
  });
}

TEST(QELASN1, EmptyAndMissingInputFail) {
  const Bytes one = hex("05");
  QELASN1 root;
  // A null pointer with a nonzero size, a zero size, an identifier without length octets and an
  // empty owned vector all fail.
  EXPECT_FALSE(root.parse(nullptr, 4));
  EXPECT_FALSE(root.parse(one.data(), 0));
  EXPECT_FALSE(root.parse(one.data(), one.size()));
  EXPECT_FALSE(root.parseOwned({}));
}

// A maxDepth of n lists depths 0 to n-1, and 0 lists nothing. Elements below the limit are left
// out, but their later siblings at shallower depths still appear; INTEGER 01 00 prints as 256.
TEST(QELASN1, ListingLeavesOutDepthsFromMaxDepth) {
  const Bytes input = hex("30 06 30 04 02 02 01 00 05 00");
  QELASN1 root;
  ASSERT_TRUE(root.parse(input.data(), input.size()));
  EXPECT_EQ(listing(root, 1),
            "    0:d=0 hl=2 l=   6 cons: SEQUENCE \t\n"
            "    8:d=0 hl=2 l=   0 prim: NULL \t\n");
  EXPECT_EQ(listing(root, 2),
            "    0:d=0 hl=2 l=   6 cons: SEQUENCE \t\n"
            "    2:d=1 hl=2 l=   4 cons:   SEQUENCE \t\n"
            "    8:d=0 hl=2 l=   0 prim: NULL \t\n");
  EXPECT_EQ(listing(root, 0), "");
  EXPECT_EQ(listing(root, -1),
            "    0:d=0 hl=2 l=   6 cons: SEQUENCE \t\n"
            "    2:d=1 hl=2 l=   4 cons:   SEQUENCE \t\n"
            "    4:d=2 hl=2 l=   2 prim:     INTEGER \t256\n"
            "    8:d=0 hl=2 l=   0 prim: NULL \t\n");
}

struct ValueCase {
  const char* name;
  const char* input;
  const char* value;
};

// One-byte FF prints 255 while four-byte FF FF FF FE prints -2, and 01 00 00 00 02 keeps its low
// 32 bits, giving 2. OID 88 37 is the first subidentifier (8<<7)+0x37 = 1079; since it is 80 or
// more, the arcs are 2 and 1079-80 = 999. 90 80 80 80 00 is 0x10<<28 = 2^32, which is printed
// unsigned. Strings stop at the first NUL, and octets and UTCTime add " | " and hex.
const ValueCase valueCases[] = {
    {"integer", "02 01 05", "5"},
    {"short integer is not sign-extended", "02 01 FF", "255"},
    {"four-byte negative integer", "02 04 FF FF FF FE", "-2"},
    {"long integer keeps its low 32 bits", "02 05 01 00 00 00 02", "2"},
    {"empty integer", "02 00", "0"},
    {"OID", "06 09 2A 86 48 86 F7 0D 01 01 01", "1.2.840.113549.1.1.1"},
    {"OID of a name attribute", "06 03 55 04 03", "2.5.4.3"},
    {"OID whose first subidentifier is 80 or more", "06 02 88 37", "2.999"},
    {"OID arc above 32 bits printed unsigned", "06 06 2A 90 80 80 80 00", "1.2.4294967296"},
    {"OID arc beyond 64 bits ends the text", "06 0C 2A FF FF FF FF FF FF FF FF FF FF 7F", "1.2"},
    {"OID with a cut-off last arc", "06 02 2A 86", "1.2"},
    {"UTF8String up to its first NUL", "0C 05 61 62 00 63 64", "ab"},
    {"PrintableString", "13 02 44 45", "DE"},
    {"octets as text and hex", "04 03 41 42 01", "AB\x01 | 41:42:01"},
    {"octets with a NUL", "04 02 00 41", " | 00:41"},
    {"UTCTime as text and hex", "17 03 32 35 5A", "25Z | 32:35:5A"},
    {"empty element", "05 00", " | "},
};

TEST(QELASN1, ValueTexts) {
  for (const ValueCase& c : valueCases) {
    SCOPED_TRACE(c.name);
    const Bytes input = hex(c.input);
    QELASN1 node;
    ASSERT_TRUE(node.parse(input.data(), input.size()));
    EXPECT_EQ(node.valueText(), c.value);
  }
}

// The text holds 3 + 127 * 4 = 511 characters: "1.2" and 127 arcs of ".127". The other 173 arcs
// are dropped whole, never cut in the middle.
TEST(QELASN1, OidTextStopsBeforeAnArcThatDoesNotFit) {
  Bytes oid = hex("2A");
  oid.insert(oid.end(), 300, 0x7F);  // 300 arcs ".127"
  const Bytes input = cat({Bytes{0x06}, lengthOctets(oid.size()), oid});
  QELASN1 node;
  ASSERT_TRUE(node.parse(input.data(), input.size()));
  const std::string text = node.valueText();
  EXPECT_EQ(text.size(), 3 + 127 * 4u);
  EXPECT_EQ(text.substr(text.size() - 4), ".127");
}

// OCTET STRING and BOOLEAN give an empty display, while the GeneralizedTime gets its text and hex
// as valueText does.
TEST(QELASN1, DisplayValueOnlyForValueTypes) {
  struct Case {
    const char* input;
    const char* display;
  } cases[] = {
      {"02 01 05", "5"},
      {"06 03 55 04 03", "2.5.4.3"},
      {"16 02 61 40", "a@"},
      {"18 0F 32 30 35 31 30 31 30 31 30 30 30 30 30 30 5A",
       "20510101000000Z | 32:30:35:31:30:31:30:31:30:30:30:30:30:30:5A"},
      {"04 02 41 42", ""},
      {"01 01 FF", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const Bytes input = hex(c.input);
    QELASN1 node;
    ASSERT_TRUE(node.parse(input.data(), input.size()));
    EXPECT_EQ(node.displayValue(), c.display);
  }
}

// The buffer form writes whole bytes only. Size 3 fails, size 4 holds "0A", 6 and 8 hold "0A:BC",
// and "0A:BC:FF" needs 9. Success always ends in a NUL.
TEST(QELASN1, HexTextIntoABuffer) {
  const Bytes input = hex("04 03 0A BC FF");
  QELASN1 node;
  ASSERT_TRUE(node.parse(input.data(), input.size()));
  EXPECT_EQ(node.hexText(), "0A:BC:FF");
  struct Case {
    std::size_t size;
    bool ok;
    const char* text;
  } cases[] = {{3, false, ""},     {4, true, "0A"},       {6, true, "0A:BC"},
               {8, true, "0A:BC"}, {9, true, "0A:BC:FF"}, {40, true, "0A:BC:FF"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::vector<char> buf(c.size, 'x');
    ASSERT_EQ(node.hexText(buf.data(), buf.size()), c.ok);
    if (c.ok) {
      EXPECT_STREQ(buf.data(), c.text);
      // The buffer's last byte is NUL after every successful call, even when the text ends
      // earlier.
      EXPECT_EQ(buf.back(), '\0');
    }
  }
  EXPECT_FALSE(node.hexText(nullptr, 10));
}

// Tag 11 gets a placeholder name, -1 is "undefined", and 31 and above are "type=N".
TEST(QELASN1, AsciiNamesOfUniversalTags) {
  const std::pair<int, const char*> names[] = {
      {0, "EOC"},       {3, "BIT_STRING"},       {6, "OBJECTID"},   {11, "_UNKNOWN_11"},
      {16, "SEQUENCE"}, {24, "GENERALIZEDTIME"}, {30, "BMPSTRING"}, {-1, "undefined"},
      {31, "type=31"},  {123456, "type=123456"}};
  for (const auto& [tag, name] : names) {
    EXPECT_EQ(Asn1TagName(tag), name) << tag;
  }
}

// A3 00 is a constructed context-specific [3], and 04 00 is its universal sibling.
// Asn1IsUniversalTag(3, &root) is false because the class is checked as well as the number.
TEST(QELASN1, ClassPredicates) {
  const Bytes input = hex("A3 00 04 00");
  QELASN1 root;
  ASSERT_TRUE(root.parse(input.data(), input.size()));
  const QELASN1* octets = root.nextSibling();
  EXPECT_EQ(Asn1ContextTag(&root), 3);
  EXPECT_EQ(Asn1ContextTag(octets), -1);
  EXPECT_EQ(Asn1ContextTag(nullptr), -1);
  EXPECT_TRUE(Asn1IsContextSpecific(&root));
  EXPECT_FALSE(Asn1IsContextSpecific(nullptr));
  EXPECT_TRUE(Asn1IsUniversalTag(4, octets));
  EXPECT_FALSE(Asn1IsUniversalTag(3, &root));
  EXPECT_FALSE(Asn1IsUniversalTag(4, nullptr));
}

TEST(QELASN1, ConstructedStringIsJoined) {
  // An indefinite constructed OCTET STRING of "AB", a nested constructed piece and "C".
  const Bytes input = hex("24 80 04 02 41 42 24 03 04 01 58 04 01 43 00 00");
  QELASN1 root;
  ASSERT_TRUE(root.parse(input.data(), input.size()));
  std::vector<std::uint8_t> joined;
  // Only direct primitive children are joined. The nested constructed piece holding "X" is left
  // out, so the result is "ABC".
  ASSERT_TRUE(root.joinPrimitiveChildren(joined));
  EXPECT_EQ(joined, bytes("ABC"));

  Asn1ByteBuffer buffer;
  // assemble points the root's content and length at the buffer's joined bytes, so the buffer must
  // outlive any use of root.content().
  ASSERT_TRUE(buffer.assemble(&root));
  EXPECT_EQ(root.content(), buffer.data());
  EXPECT_EQ(root.length(), 3);
  EXPECT_EQ(root.hexText(), "41:42:43");

  // Nothing to join: the node keeps its content.
  const Bytes empty = hex("24 02 24 00");
  // The only child here is an empty constructed piece, so nothing is joined and the content stays
  // at the original bytes after the 2-byte header. A null node fails.
  ASSERT_TRUE(root.parse(empty.data(), empty.size()));
  Asn1ByteBuffer none;
  ASSERT_TRUE(none.assemble(&root));
  EXPECT_EQ(root.content(), empty.data() + 2);
  EXPECT_FALSE(none.assemble(nullptr));
}

TEST(QELASN1, WipeTouchesOnlyBytesHandedOverAsWritable) {
  const Bytes original = hex("30 06 04 04 31 32 33 34");
  const Bytes zeroed = hex("30 06 04 04 00 00 00 00");

  Bytes readOnly = original;
  QELASN1 root;
  ASSERT_TRUE(root.parse(readOnly.data(), readOnly.size()));
  // Bytes given through parse() are not writable, so wipeContent refuses and the input stays
  // unchanged.
  EXPECT_FALSE(root.firstChild()->wipeContent());
  EXPECT_EQ(readOnly, original);

  Bytes writable = original;
  ASSERT_TRUE(root.parseWritable(writable.data(), writable.size()));
  EXPECT_TRUE(root.firstChild()->wipeContent());
  EXPECT_EQ(writable, zeroed);

  // parseOwned keeps the tree's own copy of the bytes, so wiping zeroes that copy, seen through
  // root.start(), while the const original is never touched.
  ASSERT_TRUE(root.parseOwned(original));
  EXPECT_TRUE(root.ownsData());
  QELASN1* octets = root.firstChild();
  EXPECT_TRUE(octets->wipeContent());
  EXPECT_EQ(Bytes(root.start(), root.start() + 8), zeroed);

  // Content redirected outside the parsed bytes is not the tree's to wipe.
  std::uint8_t elsewhere[2] = {1, 2};
  octets->setContent(elsewhere, 2);
  EXPECT_FALSE(octets->wipeContent());
  EXPECT_EQ(elsewhere[0], 1);
}

// parseContentOf builds a new tree over the matched node's content without copying it (start() is
// input + 2). The listing counts offsets from the new tree's start, so the SEQUENCE is at 0. A
// failure, from an unmatched matcher or null, leaves the tree reset with tag -1.
TEST(QELASN1, ParseContentOfAMatchedElement) {
  const Bytes input = hex("04 05 30 03 02 01 09");
  QELASN1_OCTET_STRING octets;
  ASSERT_TRUE(octets.parse(input.data(), input.size()));
  QELASN1 inner;
  ASSERT_TRUE(inner.parseContentOf(&octets));
  EXPECT_EQ(inner.start(), input.data() + 2);
  EXPECT_EQ(inner.firstChild()->intValue(), 9);
  EXPECT_EQ(listing(inner, 1), "    0:d=0 hl=2 l=   3 cons: SEQUENCE \t\n");

  QELASN1_OCTET_STRING unmatched;
  EXPECT_FALSE(inner.parseContentOf(&unmatched));
  EXPECT_FALSE(inner.parseContentOf(nullptr));
  EXPECT_EQ(inner.tag(), -1);
}

// A new parse drops the owned copy and the old children. reset() clears the tag and the content
// pointer.
TEST(QELASN1, ParsingAgainReplacesTheTree) {
  const Bytes first = hex("30 06 02 01 01 02 01 02");
  const Bytes second = hex("04 01 41");
  QELASN1 root;
  ASSERT_TRUE(root.parseOwned(first));
  ASSERT_TRUE(root.parse(second.data(), second.size()));
  EXPECT_FALSE(root.ownsData());
  EXPECT_EQ(root.firstChild(), nullptr);
  EXPECT_EQ(root.tag(), 4);
  root.reset();
  EXPECT_EQ(root.tag(), -1);
  EXPECT_EQ(root.content(), nullptr);
}

}  // namespace
