// The PKCS#15 attribute elements, the three directory lists and their look-ups.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cards/HexOf.h"
#include "pki/chipcard/PKCS15_COMMONKEYATTRIBUTES.h"
#include "pki/chipcard/PKCS15_COMMONOBJECTATTRIBUTES.h"
#include "pki/chipcard/PKCS15_OBJECTVALUE.h"
#include "pki/chipcard/PKCS15_PINATTRIBUTES.h"
#include "pki/chipcard/PKCS15_PKCS15OBJECT_AUTHOBJS.h"
#include "pki/chipcard/PKCS15_PKCS15OBJECT_CERTS.h"
#include "pki/chipcard/PKCS15_PKCS15OBJECT_PRIVKEYS.h"
#include "support/DerWriter.h"
#include "support/Pkcs15TestCard.h"

namespace {

using namespace qel::test::der;
namespace p15 = qel::test::pkcs15;

// Collects the list's objects in order, starting at firstObject and stepping with nextObject until
// it returns null. nextObject is called through the list type, so each step depends only on the
// object it is given.
template <class Object>
std::vector<Object*> objectsOf(const Pkcs15ObjectList<Object>& list) {
  std::vector<Object*> out;
  for (Object* o = list.firstObject(); o != nullptr; o = Pkcs15ObjectList<Object>::nextObject(o)) {
    out.push_back(o);
  }
  return out;
}

// ---- CommonObjectAttributes

TEST(Pkcs15CommonObjectAttributes, Variants) {
  // Each case gives the expected parse result and what stays readable afterwards. In the "empty
  // flags fail" case the label still reads "Key", so elements matched before a failure remain
  // matched. In the PrintableString case (tag 0x13) the parse succeeds, yet neither the label nor
  // the authId behind it is matched.
  struct Case {
    const char* name;
    Bytes input;
    bool ok;
    const char* label;  // nullptr: not matched
    const char* flags;  // hex after the unused-bits octet, "-" when not matched
    // Hex of the authId content, or "-" when it is not matched, as for flags.
    const char* authId;
  } cases[] = {
      {"label, flags and authId", seq({utf8("Key"), bitString(6, hex("C0")), octets(hex("01"))}), true, "Key", "C0",
       "01"},
      {"label and authId", seq({utf8("Key"), octets(hex("02"))}), true, "Key", "-", "02"},
      {"flags and authId", seq({bitString(7, hex("80")), octets(hex("03"))}), true, nullptr, "80", "03"},
      {"authId only", seq({octets(hex("04 05"))}), true, nullptr, "-", "0405"},
      {"label only", seq({utf8("Key")}), true, "Key", "-", "-"},
      {"nothing", seq({}), true, nullptr, "-", "-"},
      {"a label of another string type is not read", seq({tlv(0x13, bytes("Key")), octets(hex("01"))}), true, nullptr,
       "-", "-"},
      {"empty flags fail", seq({utf8("Key"), tlv(0x03, {}), octets(hex("01"))}), false, "Key", "-", "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PKCS15_COMMONOBJECTATTRIBUTES a;
    // ASSERT rather than EXPECT, because a wrong parse result would make the per-element checks
    // below meaningless.
    ASSERT_EQ(a.parse(c.input.data(), c.input.size()), c.ok);
    EXPECT_EQ(a.label().matched(), c.label != nullptr);
    if (c.label != nullptr) {
      EXPECT_EQ(a.label().text(), c.label);
    }
    // The lambda returns the content pointer and writes its length through n, which is the shape
    // hexOf takes.
    EXPECT_EQ(hexOf([&](int* n) { return a.flags().matchedContent(n); }), c.flags);
    EXPECT_EQ(hexOf([&](int* n) { return a.authId().matchedContent(n); }), c.authId);
  }
}

// ---- CommonKeyAttributes: decoded by position.

TEST(Pkcs15CommonKeyAttributes, PositionalRules) {
  // An iD of one octet, 0x45.
  const Bytes id = octets(hex("45"));
  // A usage BIT STRING with 6 unused bits.
  const Bytes usage = bitString(6, hex("40"));
  const Bytes native = boolean(true);
  const Bytes access = bitString(3, hex("B8"));
  // The keyReference that the cases expect to read back as 0x84.
  const Bytes reference = integer(0x84);
  // present is keyReferencePresent(), and keyReference is the decoded value, which stays 0 when
  // absent. In the "accessFlags without a reference" case, present is true while the value is 0.
  // In the cases where the iD or usage fails, the parse still succeeds and the INTEGER is taken as
  // the reference, but present stays false. A sequence that ends after usage or native fails.
  struct Case {
    const char* name;
    Bytes input;
    bool ok;
    bool present;
    int keyReference;
    bool accessFlags;
  } cases[] = {
      {"iD, usage, native, accessFlags, keyReference", seq({id, usage, native, access, reference}), true, true, 0x84,
       true},
      {"iD, usage, accessFlags, keyReference", seq({id, usage, access, reference}), true, true, 0x84, true},
      {"iD, usage, keyReference", seq({id, usage, reference}), true, true, 0x84, false},
      {"iD, usage, native, keyReference", seq({id, usage, native, reference}), true, true, 0x84, false},
      {"iD, usage, accessFlags: present without a reference", seq({id, usage, access}), true, true, 0, true},
      {"iD and usage only", seq({id, usage}), false, false, 0, false},
      {"iD, usage, native only", seq({id, usage, native}), false, false, 0, false},
      {"a failed iD still takes the key reference", seq({integer(1), integer(7)}), true, false, 7, false},
      {"a failed usage still takes the key reference", seq({id, integer(1), reference}), true, false, 0x84, false},
      {"empty", seq({}), false, false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PKCS15_COMMONKEYATTRIBUTES a;
    // Parse success, keyReferencePresent and the decoded reference are checked separately, since
    // the cases show they can disagree.
    ASSERT_EQ(a.parse(c.input.data(), c.input.size()), c.ok);
    EXPECT_EQ(a.keyReferencePresent(), c.present);
    EXPECT_EQ(a.keyReference().value(), c.keyReference);
    EXPECT_EQ(a.accessFlags().matched(), c.accessFlags);
  }
}

// ---- PinAttributes

TEST(Pkcs15PinAttributes, Variants) {
  // The four leading elements every case shares: pinFlags with 1 unused bit, an ENUMERATED
  // pinType, minLength 4 and storedLength 8.
  const Bytes head = cat({bitString(1, hex("12")), tlv(0x0A, hex("01")), integer(4), integer(8)});
  // maxLength reads 0 when absent. pinReference must be context [0]: a [1] in its place makes the
  // whole parse fail. padChar is an OCTET STRING that may be followed by further elements, such as
  // a path.
  struct Case {
    const char* name;
    Bytes input;
    bool ok;
    int maxLength;
    int reference;  // -1: none
    int pad;        // -1: none
  } cases[] = {
      {"everything", tlv(0x30, cat({head, integer(12), ctxPrim(0, hex("81")), octets(hex("FF"))})), true, 12, 0x81,
       0xFF},
      {"without maxLength", tlv(0x30, cat({head, ctxPrim(0, hex("02")), octets(hex("00"))})), true, 0, 2, 0},
      {"without pinReference", tlv(0x30, cat({head, integer(8), octets(hex("20"))})), true, 8, -1, 0x20},
      {"without padChar, with a path behind", tlv(0x30, cat({head, integer(8), ctxPrim(0, hex("03")), seq({})})), true,
       8, 3, -1},
      {"storedLength only", tlv(0x30, head), true, 0, -1, -1},
      {"a pinReference of another tag fails", tlv(0x30, cat({head, ctxPrim(1, hex("03"))})), false, 0, -1, -1},
      {"minLength missing", seq({bitString(1, hex("12")), tlv(0x0A, hex("01"))}), false, 0, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PKCS15_PINATTRIBUTES a;
    ASSERT_EQ(a.parse(c.input.data(), c.input.size()), c.ok);
    // A failed parse leaves nothing defined to compare, so only the result is checked.
    if (!c.ok) {
      continue;
    }
    // minLength and storedLength come from the shared head, so they are 4 and 8 in every accepted
    // case.
    EXPECT_EQ(a.minLength().value(), 4);
    EXPECT_EQ(a.storedLength().value(), 8);
    EXPECT_EQ(a.maxLength().value(), c.maxLength);
    // The pinReference value is read through its node's integer value and is only looked at when
    // matched.
    EXPECT_EQ(a.pinReference().matched() ? a.pinReference().node()->intValue() : -1, c.reference);
    EXPECT_EQ(a.padChar().matched() ? a.padByte() : -1, c.pad);
  }
}

// pinFlagsValue takes the content octets after the unused-bits octet, first octet least
// significant, and ignores the unused-bits count. For example, "04 00 02" gives 0x0200. "00 01 02
// 03 04 05" gives 0x04030201, because only four octets fit and 05 is dropped. A lone "00" gives 0.
TEST(Pkcs15PinAttributes, FlagsAreReadLittleEndian) {
  struct Case {
    Bytes flags;  // BIT STRING content
    std::uint32_t value;
  } cases[] = {
      {hex("01 12"), 0x12},
      {hex("04 00 02"), 0x0200},
      {hex("00 01 02 03 04 05"), 0x04030201},
      {hex("00"), 0},
  };
  for (const Case& c : cases) {
    // The flags under test, followed by the same pinType, minLength and storedLength as the head
    // above.
    const Bytes input = seq({tlv(0x03, c.flags), tlv(0x0A, hex("01")), integer(4), integer(8)});
    PKCS15_PINATTRIBUTES a;
    ASSERT_TRUE(a.parse(input.data(), input.size()));
    EXPECT_EQ(a.pinFlagsValue(), c.value);
  }
}

// ---- The lists of the sample card.

TEST(Pkcs15Lists, SampleCard) {
  const p15::CardFiles card = p15::sampleCard();

  PKCS15_PKCS15OBJECT_AUTHOBJS pins;
  ASSERT_TRUE(pins.parse(card.aodf.data(), card.aodf.size()));
  const auto pinObjects = objectsOf(pins);
  // The sample AODF holds exactly two PIN objects; the second has authId 02 and P2 0x81.
  ASSERT_EQ(pinObjects.size(), 2u);
  EXPECT_EQ(pinObjects[0]->commonObjectAttributes().label().text(), "Global PIN");
  EXPECT_EQ(hexOf([&](int* n) { return pinObjects[1]->authId(n); }), "02");
  ASSERT_NE(pinObjects[1]->pinAttributes(), nullptr);
  EXPECT_EQ(pinObjects[1]->pinAttributes()->referenceP2(), 0x81);

  PKCS15_PKCS15OBJECT_PRIVKEYS keys;
  ASSERT_TRUE(keys.parse(card.prkdf.data(), card.prkdf.size()));
  const auto keyObjects = objectsOf(keys);
  ASSERT_EQ(keyObjects.size(), 2u);
  // The sample PrKDF lists an RSA key and then an EC key, whose keyReference 0x85 is read back
  // below.
  EXPECT_EQ(keyObjects[0]->keyType(), PKCS15_PKCS15OBJECT_PRIVKEY::keyTypeRsa);
  EXPECT_EQ(keyObjects[1]->keyType(), PKCS15_PKCS15OBJECT_PRIVKEY::keyTypeEc);
  int reference = 0;
  ASSERT_TRUE(keyObjects[1]->keyReference(&reference));
  EXPECT_EQ(reference, 0x85);
  EXPECT_EQ(hexOf([&](int* n) { return keyObjects[1]->iD(n); }), "4601");
  EXPECT_EQ(hexOf([&](int* n) { return keyObjects[1]->authId(n); }), "02");
  EXPECT_EQ(hexOf([&](int* n) { return keyObjects[0]->pathBytes(n); }), "3F0050154B01");

  PKCS15_PKCS15OBJECT_CERTS certs;
  ASSERT_TRUE(certs.parse(card.cdf.data(), card.cdf.size()));
  const auto certObjects = objectsOf(certs);
  // Three certificates, the first with iD 99, which no key in the sample PrKDF carries (see the
  // binding test).
  ASSERT_EQ(certObjects.size(), 3u);
  EXPECT_EQ(hexOf([&](int* n) { return certObjects[2]->pathBytes(n); }), "3F0050154332");
  EXPECT_EQ(hexOf([&](int* n) { return certObjects[0]->iD(n); }), "99");
}

TEST(Pkcs15Lists, PrivateKeyDirectory) {
  const Bytes rsa = p15::keyObject({});
  p15::Key ecKey;
  ecKey.ec = true;
  const Bytes ec = p15::keyObject(ecKey);
  // Copies the EC object and changes its first byte to 0xA1, turning it into a context [1] object;
  // the EC key object itself is a context [0] object.
  Bytes otherContext = ec;
  otherContext[0] = 0xA1;
  struct Case {
    const char* name;
    Bytes input;
    bool ok;
    // 1 for an RSA object and 2 for an EC one, as the first case shows. Unlike the certificate and
    // PIN directories, a [1] object or a universal node here fails the parse, keeping the keys
    // read before it. Truncated input leaves the list empty.
    std::vector<int> keyTypes;  // of the objects in the list afterwards
  } cases[] = {
      {"RSA key then EC key [0]", cat({rsa, ec, hex("00 00")}), true, {1, 2}},
      {"EC key first", cat({ec, rsa}), true, {2, 1}},
      {"a [1] object ends the parse", cat({rsa, otherContext, rsa}), false, {1}},
      {"a universal node that is no key", cat({rsa, octets(hex("01")), rsa}), false, {1}},
      {"padding only", hex("00 00"), true, {}},
      {"nothing parses", hex("30 05 04"), false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PKCS15_PKCS15OBJECT_PRIVKEYS keys;
    // EXPECT rather than ASSERT, so that the objects kept by a failed parse are still compared.
    EXPECT_EQ(keys.parse(c.input.data(), c.input.size()), c.ok);
    std::vector<int> types;
    for (const auto* key : objectsOf(keys)) {
      types.push_back(key->keyType());
    }
    EXPECT_EQ(types, c.keyTypes);
  }
}

TEST(Pkcs15Lists, CertificateAndPinDirectoriesSkipWhatIsNoObject) {
  const Bytes cert = p15::certificateObject({});
  struct Case {
    const char* name;
    Bytes input;
    bool ok;
    // The cases show a split. Padding ends the walk with success. An element that does not decode
    // as an object fails but keeps the objects before it. Bytes that do not parse at all, even
    // after a good certificate, fail with no objects kept.
    std::size_t objects;
  } cases[] = {
      {"objects and padding", cat({cert, cert, hex("00 00 00 00")}), true, 2},
      {"other classes and universal types are skipped",
       cat({cert, ctx(0, {cert}), octets(hex("01")), tlv(0x41, {}), cert}), true, 2},
      {"padding ends the walk", cat({cert, hex("00 00"), cert}), true, 1},
      {"padding only", hex("00 00"), true, 0},
      {"an object that does not decode ends the walk", cat({cert, seq({integer(1)}), cert}), false, 1},
      {"bytes that do not parse", cat({cert, hex("30")}), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PKCS15_PKCS15OBJECT_CERTS certs;
    EXPECT_EQ(certs.parse(c.input.data(), c.input.size()), c.ok);
    EXPECT_EQ(objectsOf(certs).size(), c.objects);
  }
}

TEST(Pkcs15Objects, TypeAttributesAndSubclassAttributes) {
  const Bytes common = p15::commonObjectAttributes("Certificate", std::nullopt, std::nullopt);
  // The class attributes, here just an iD; without them the object fails to parse.
  const Bytes classAttributes = seq({octets(hex("45"))});
  // typeAttributes as context [1] holding a SEQUENCE whose path is 4331.
  const Bytes typeAttributes = ctx(1, {seq({p15::path(hex("4331"))})});
  struct Case {
    const char* name;
    Bytes input;
    bool ok;
    // Hex of pathBytes, or "-" when there is none. A missing [1], a [2] in its place, or a [1]
    // without a SEQUENCE still parses with no path. A value that is a SEQUENCE but holds no Path
    // fails.
    const char* path;
  } cases[] = {
      {"typical", seq({common, classAttributes, typeAttributes}), true, "4331"},
      {"subClassAttributes [0] are skipped", seq({common, classAttributes, ctx(0, {seq({})}), typeAttributes}), true,
       "4331"},
      {"no typeAttributes", seq({common, classAttributes}), true, "-"},
      {"typeAttributes without a SEQUENCE", seq({common, classAttributes, ctx(1, {octets(hex("01"))})}), true, "-"},
      {"[2] in place of [1]", seq({common, classAttributes, ctx(2, {seq({p15::path(hex("4331"))})})}), true, "-"},
      {"value that is no SEQUENCE", seq({common, classAttributes, ctx(1, {seq({octets(hex("4331"))})})}), false, "-"},
      {"class attributes missing", seq({common, typeAttributes}), false, "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PKCS15_PKCS15OBJECT_CERT cert;
    ASSERT_EQ(cert.parse(c.input.data(), c.input.size()), c.ok);
    EXPECT_EQ(hexOf([&](int* n) { return cert.pathBytes(n); }), c.path);
  }
}

TEST(Pkcs15ObjectValue, AValueThatIsNoPathHasNone) {
  // An IA5String node (tag 0x16), which is an object value but not a Path.
  const Bytes url = tlv(0x16, bytes("http://x"));
  QELASN1 node;
  ASSERT_TRUE(node.parse(url.data(), url.size()));
  PKCS15_OBJECTVALUE value;
  // The value is accepted without a path; only a null node is refused.
  EXPECT_TRUE(value.parseNodeContent(&node));
  EXPECT_EQ(value.path(), nullptr);
  EXPECT_FALSE(value.parseNodeContent(nullptr));
}

TEST(Pkcs15Lookups, ExactIdentifiers) {
  p15::Key first;
  first.iD = hex("45");
  first.authId = hex("01");
  p15::Key second;
  second.iD = hex("45 01");
  second.authId = std::nullopt;
  second.keyReference = std::nullopt;
  // The second key's iD "45 01" starts with the first key's iD, so these look-ups show that
  // matching is on the whole identifier.
  const Bytes prkdf = cat({p15::keyObject(first), p15::keyObject(second)});
  PKCS15_PKCS15OBJECT_PRIVKEYS keys;
  ASSERT_TRUE(keys.parse(prkdf.data(), prkdf.size()));
  const auto all = objectsOf(keys);
  ASSERT_EQ(all.size(), 2u);

  const Bytes id45 = hex("45");
  const Bytes id4501 = hex("45 01");
  const Bytes id450102 = hex("45 01 02");
  // Each look-up compares the given number of bytes against an iD of exactly that length. "45"
  // with length 1 finds the first key, and "45 01" with length 2 finds the second. Three bytes,
  // zero length or a null pointer find nothing.
  EXPECT_EQ(keys.privateKeyById(id45.data(), 1), all[0]);
  EXPECT_EQ(keys.privateKeyById(id4501.data(), 2), all[1]);
  EXPECT_EQ(keys.privateKeyById(id450102.data(), 3), nullptr);
  EXPECT_EQ(keys.privateKeyById(id4501.data(), 0), nullptr);
  EXPECT_EQ(keys.privateKeyById(nullptr, 1), nullptr);
  EXPECT_EQ(hexOf([&](int* n) { return all[1]->authId(n); }), "-");

  // The second key carries accessFlags but no reference: present, with the default.
  int reference = -1;
  EXPECT_TRUE(all[1]->keyReference(&reference));
  EXPECT_EQ(reference, 0);

  p15::Pin pin01;
  pin01.authId = hex("01");
  p15::Pin pin0101;
  pin0101.authId = hex("01 01");
  // The longer authId is listed first, so a look-up by "01" must skip it.
  const Bytes aodf = cat({p15::pinObject(pin0101), p15::pinObject(pin01)});
  PKCS15_PKCS15OBJECT_AUTHOBJS pins;
  ASSERT_TRUE(pins.parse(aodf.data(), aodf.size()));
  const auto pinObjects = objectsOf(pins);
  const Bytes auth01 = hex("01");
  const Bytes auth0101 = hex("01 01");
  EXPECT_EQ(pins.authObjectById(auth01.data(), 1), pinObjects[1]);
  EXPECT_EQ(pins.authObjectById(auth0101.data(), 2), pinObjects[0]);
  // Only the first byte of "01 01" is passed, so it finds the PIN with authId 01, not the longer
  // one listed before it.
  EXPECT_EQ(pins.authObjectById(auth0101.data(), 1), pinObjects[1]);
}

TEST(Pkcs15Lookups, CertificatesAreFoundByNumberOnceBound) {
  const p15::CardFiles card = p15::sampleCard();
  PKCS15_PKCS15OBJECT_PRIVKEYS keys;
  PKCS15_PKCS15OBJECT_CERTS certs;
  ASSERT_TRUE(keys.parse(card.prkdf.data(), card.prkdf.size()));
  ASSERT_TRUE(certs.parse(card.cdf.data(), card.cdf.size()));
  // certificateByNumber finds only certificates given a number with bind.
  EXPECT_EQ(certs.certificateByNumber(0), nullptr);  // nothing is numbered yet

  // What the driver does after reading the CDF: number the certificates with a key.
  int number = 0;
  // Numbers go out in list order, counting only certificates whose iD finds a key. With the sample
  // card, the first certificate (iD 99) is skipped, and the other two get 0 and 1.
  for (PKCS15_PKCS15OBJECT_CERT* cert = certs.firstObject(); cert != nullptr; cert = certs.nextObject(cert)) {
    int length = 0;
    const std::uint8_t* id = cert->iD(&length);
    if (const PKCS15_PKCS15OBJECT_PRIVKEY* key = keys.privateKeyById(id, length)) {
      cert->bind(number++, *key);
    }
  }
  const auto all = objectsOf(certs);
  // The certificate left unbound is not valid.
  EXPECT_FALSE(all[0]->valid());
  EXPECT_EQ(certs.certificateByNumber(0), all[1]);
  EXPECT_EQ(certs.certificateByNumber(1), all[2]);
  EXPECT_EQ(certs.certificateByNumber(2), nullptr);
  // The bound certificates report the key references of the sample keys, 0x84 and 0x85.
  EXPECT_EQ(all[1]->keyRef(), 0x84);
  EXPECT_EQ(all[2]->keyRef(), 0x85);
  // The second bound certificate reports authId 02, the same as the EC key, while the unbound one
  // reports none.
  EXPECT_EQ(hexOf([&](int* n) { return all[2]->authId(n); }), "02");
  EXPECT_EQ(all[2]->keyObject()->keyType(), PKCS15_PKCS15OBJECT_PRIVKEY::keyTypeEc);
  EXPECT_EQ(hexOf([&](int* n) { return all[0]->authId(n); }), "-");
}

TEST(Pkcs15Lists, ParsingAgainDropsTheEarlierObjects) {
  const p15::CardFiles card = p15::sampleCard();
  const Bytes one = p15::certificateObject({});
  PKCS15_PKCS15OBJECT_CERTS certs;
  ASSERT_TRUE(certs.parse(card.cdf.data(), card.cdf.size()));
  // A second parse replaces the three sample certificates with the one object.
  ASSERT_TRUE(certs.parse(one.data(), one.size()));
  EXPECT_EQ(objectsOf(certs).size(), 1u);
  // A failed parse of null input leaves the list empty, not holding the earlier object.
  EXPECT_FALSE(certs.parse(nullptr, 0));
  EXPECT_EQ(certs.firstObject(), nullptr);
}

}  // namespace
