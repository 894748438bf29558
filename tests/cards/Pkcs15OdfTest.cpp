// EF(ODF): which entries give the directory paths, and which inputs fail.
#include <gtest/gtest.h>

#include <string>

#include "cards/HexOf.h"
#include "pki/chipcard/PKCS15_PATH.h"
#include "pki/chipcard/PKCS15_PATHOROBJECT.h"
#include "pki/chipcard/Pkcs15Odf.h"
#include "support/DerWriter.h"
#include "support/Pkcs15TestCard.h"

namespace {

using namespace qel::test::der;
using qel::test::pkcs15::path;

// The expected paths are hex, or "-" when the entry is absent.
struct OdfCase {
  const char* name;
  Bytes input;
  bool ok;
  const char* privateKeys;
  const char* certificates;
  const char* authObjects;
};

// Each Path encodes to 12 bytes inside its [n] entry: 2 for the SEQUENCE header, 2 for the OCTET
// STRING header and 6 of path.
const Bytes keys = path(hex("3F00 5015 4401"));
const Bytes certs = path(hex("3F00 5015 4403"));
const Bytes pins = path(hex("3F00 5015 4408"));

// [0], [4] and [8] give the private-key, certificate and authentication-object paths, in any
// order. The file must start with an entry, and a leading zero fails. A [1] is skipped only after
// an entry has been read. A broken entry fails but keeps the paths before it, while unparsable
// bytes keep none.
const OdfCase odfCases[] = {
    {"three paths with padding", cat({ctx(0, {keys}), ctx(4, {certs}), ctx(8, {pins}), hex("00 00 00 00")}), true,
     "3F0050154401", "3F0050154403", "3F0050154408"},
    {"three paths without padding", cat({ctx(8, {pins}), ctx(0, {keys}), ctx(4, {certs})}), true, "3F0050154401",
     "3F0050154403", "3F0050154408"},
    {"leading zero byte", cat({hex("00"), ctx(0, {keys})}), false, "-", "-", "-"},
    {"leading padding", cat({hex("00 00"), ctx(0, {keys})}), false, "-", "-", "-"},
    {"publicKeys [1] first", cat({ctx(1, {keys}), ctx(0, {keys})}), false, "-", "-", "-"},
    {"publicKeys [1] after [0] is skipped", cat({ctx(0, {keys}), ctx(1, {certs}), ctx(8, {pins})}), true,
     "3F0050154401", "-", "3F0050154408"},
    {"a later entry replaces an earlier one", cat({ctx(0, {keys}), ctx(0, {certs})}), true, "3F0050154403", "-", "-"},
    {"entries behind the padding are not read", cat({ctx(0, {keys}), hex("00 00"), ctx(4, {certs})}), true,
     "3F0050154401", "-", "-"},
    {"relative two-byte path", cat({ctx(4, {path(hex("4403"))})}), true, "-", "4403", "-"},
    {"path with index and length", cat({ctx(4, {path(hex("4403"), 0, 512)})}), true, "-", "4403", "-"},
    {"entry that is no SEQUENCE", cat({ctx(0, {octets(hex("4401"))})}), false, "-", "-", "-"},
    {"Path without its OCTET STRING", cat({ctx(0, {seq({integer(0)})})}), false, "-", "-", "-"},
    {"empty entry", hex("A0 00"), false, "-", "-", "-"},
    {"a broken entry ends the walk", cat({ctx(0, {keys}), ctx(4, {seq({})}), ctx(8, {pins})}), false, "3F0050154401",
     "-", "-"},
    {"bytes that do not parse", cat({ctx(0, {keys}), hex("A4 05 30")}), false, "-", "-", "-"},
    {"empty file", {}, false, "-", "-", "-"},
};

TEST(Pkcs15Odf, DirectoryPaths) {
  for (const OdfCase& c : odfCases) {
    SCOPED_TRACE(c.name);
    Pkcs15Odf odf;
    // EXPECT rather than ASSERT, so that the paths a failed parse kept are still compared.
    EXPECT_EQ(odf.parse(c.input.data(), c.input.size()), c.ok);
    EXPECT_EQ(hexOf([&](int* n) { return odf.privateKeysPath(n); }), c.privateKeys);
    EXPECT_EQ(hexOf([&](int* n) { return odf.certificatesPath(n); }), c.certificates);
    EXPECT_EQ(hexOf([&](int* n) { return odf.authObjectsPath(n); }), c.authObjects);
  }
}

// The path is returned as a pointer into the caller's buffer, not a copy. With A0 0A 30 08 04 06
// in front of the six path bytes, it starts at offset 6.
TEST(Pkcs15Odf, PathsPointIntoTheFileBytes) {
  const Bytes file = cat({ctx(0, {keys}), hex("00 00")});
  Pkcs15Odf odf;
  ASSERT_TRUE(odf.parse(file.data(), file.size()));
  int length = 0;
  EXPECT_EQ(odf.privateKeysPath(&length), file.data() + 6);
  EXPECT_EQ(length, 6);
  // A null length pointer is accepted and still yields the path.
  EXPECT_EQ(odf.privateKeysPath(nullptr), file.data() + 6);
}

TEST(Pkcs15Odf, ParsingAgainStartsEmpty) {
  const Bytes first = cat({ctx(0, {keys}), ctx(4, {certs}), ctx(8, {pins})});
  const Bytes second = cat({ctx(8, {path(hex("4408"))})});
  Pkcs15Odf odf;
  ASSERT_TRUE(odf.parse(first.data(), first.size()));
  // The second file has only a [8] entry, so the keys and certificates from the first parse must
  // not survive it.
  ASSERT_TRUE(odf.parse(second.data(), second.size()));
  // The entry accessors are null for an entry the last parse did not see.
  EXPECT_EQ(odf.privateKeys(), nullptr);
  EXPECT_EQ(odf.certificates(), nullptr);
  EXPECT_EQ(hexOf([&](int* n) { return odf.authObjectsPath(n); }), "4408");
}

TEST(Pkcs15Path, IndexAndLength) {
  struct Case {
    const char* name;
    Bytes input;
    bool ok;
    // index is the INTEGER after the path and length is the context [0] after that. A length
    // without an index is not read. With several lengths, the last one counts (0 and 7 in that
    // case). A context [2] after the path fails.
    int index;   // -1: none
    int length;  // -1: none
  } cases[] = {
      {"path only", path(hex("4401")), true, -1, -1},
      {"index and length", path(hex("4401"), 3, 300), true, 3, 300},
      {"length without index is not read", seq({octets(hex("4401")), ctxPrim(0, hex("05"))}), true, -1, -1},
      {"the last of several lengths counts",
       seq({octets(hex("4401")), integer(0), ctxPrim(0, hex("05")), octets(hex("00")), ctxPrim(0, hex("07"))}), true, 0,
       7},
      {"index of another class", seq({octets(hex("4401")), ctxPrim(2, hex("01"))}), false, -1, -1},
      {"no path", seq({integer(1)}), false, -1, -1},
      {"empty", seq({}), false, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PKCS15_PATH p;
    ASSERT_EQ(p.parse(c.input.data(), c.input.size()), c.ok);
    if (!c.ok) {
      continue;
    }
    EXPECT_EQ(hexOf([&](int* n) { return p.bytes(n); }), "4401");
    EXPECT_EQ(p.index() != nullptr ? p.index()->value() : -1, c.index);
    // The length is read through its node's integer value, so 300 comes back whole.
    EXPECT_EQ(p.lengthElement() != nullptr ? p.lengthElement()->node()->intValue() : -1, c.length);
  }
}

TEST(Pkcs15PathOrObject, TakesOnlyASequence) {
  const Bytes sequence = path(hex("4401"));
  // The same content under a SET tag (0x31) instead of a SEQUENCE.
  const Bytes set = tlv(0x31, octets(hex("4401")));
  PKCS15_PATHOROBJECT entry;
  ASSERT_TRUE(entry.parse(sequence.data(), sequence.size()));
  EXPECT_EQ(hexOf([&](int* n) { return entry.pathBytes(n); }), "4401");
  EXPECT_FALSE(entry.parse(set.data(), set.size()));
  // The refused SET also clears the path that the previous parse found.
  EXPECT_EQ(hexOf([&](int* n) { return entry.pathBytes(n); }), "-");
  EXPECT_FALSE(entry.parse(nullptr, 0));
}

}  // namespace
