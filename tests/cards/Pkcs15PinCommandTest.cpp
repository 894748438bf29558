// The VERIFY and CHANGE REFERENCE DATA commands that an authentication object builds:
// bytes, P2, padding, and the refusals (PIN longer than the stored length, too little
// room); a command built never takes more than the room it was given.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "pki/chipcard/PKCS15_PKCS15OBJECT_AUTHOBJ.h"
#include "support/DerWriter.h"
#include "support/Pkcs15TestCard.h"

namespace {

using namespace qel::test::der;
namespace p15 = qel::test::pkcs15;

// flags is the pinFlags BIT STRING content, unused-bits octet first. padChar is absent when the
// object has none, and then padding uses 00.
struct PinSetup {
  int storedLength;
  std::optional<int> reference;
  Bytes flags;  // BIT STRING content
  std::optional<Bytes> padChar;
};

// An authentication object decoded from its own DER (kept alive alongside).
struct AuthObject {
  // der is the buffer that object is parsed from, so it lives exactly as long as object. The
  // AuthObject is used where it is built and is not copied.
  explicit AuthObject(const PinSetup& setup) {
    p15::Pin pin;
    pin.storedLength = setup.storedLength;
    pin.reference = setup.reference;
    pin.flags = setup.flags;
    pin.padChar = setup.padChar;
    der = p15::pinObject(pin);
    EXPECT_TRUE(object.parse(der.data(), der.size()));
  }
  Bytes der;
  PKCS15_PKCS15OBJECT_AUTHOBJ object;
};

// Runs a builder with the room (capacity) for the command; the command from byte 1 on, or
// nullopt when it fails.
template <class Build>
std::optional<Bytes> command(int capacity, Build build) {
  const std::optional<qel::pki::Iso7816Apdu> built = build(capacity);
  if (!built) {
    return std::nullopt;
  }
  const Bytes encoded = built->encoded();
  // The cast keeps the comparison in int, matching the capacity type.
  EXPECT_LE(static_cast<int>(encoded.size()), capacity);
  EXPECT_EQ(built->cla(), 0x00) << "the channel's class byte is the caller's";
  // Every case fits a short APDU, with a one-byte Lc.
  EXPECT_FALSE(built->isExtended());
  return Bytes(encoded.begin() + 1, encoded.end());
}

// "06 C0" reads as 0xC0, which lacks flag value 2. "01 02" reads as 0x02. By the same rule, "00 00
// 02" reads as 0x0200, so it does not count as value 2.
const Bytes noFlags = hex("06 C0");
const Bytes flagBitValue2 = hex("01 02");

struct VerifyCase {
  const char* name;
  PinSetup setup;
  std::string pin;
  int capacity;
  std::optional<Bytes> expected;  // from byte 1; none: refused
};

// VERIFY is 20 00 P2 Lc, then the PIN padded to the stored length. P2 is the pinReference with
// 0x80 set when flag value 2 is present, so 01 becomes 81 and a missing reference gives 80. The
// room needed is 5 + the stored length, so 8 needs 13. With stored length 0 the PIN goes as it is,
// in max(5 + length, 8). A stored length of 256 is refused, since Lc cannot carry it; 255 fits in
// 260.
const VerifyCase verifyCases[] = {
    {"stored length 8 pads with FF",
     {8, 0x01, noFlags, hex("FF")},
     "1234",
     64,
     hex("20 00 01 08 31 32 33 34 FF FF FF FF")},
    {"pad 00 without padChar",
     {8, 0x01, noFlags, std::nullopt},
     "1234",
     64,
     hex("20 00 01 08 31 32 33 34 00 00 00 00")},
    {"pinReference 81 with flag bit value 2",
     {6, 0x81, flagBitValue2, hex("FF")},
     "1234",
     64,
     hex("20 00 81 06 31 32 33 34 FF FF")},
    {"pinReference 01 with flag bit value 2",
     {6, 0x01, flagBitValue2, hex("FF")},
     "1234",
     64,
     hex("20 00 81 06 31 32 33 34 FF FF")},
    {"pinReference 01 without the flag",
     {6, 0x01, noFlags, hex("FF")},
     "1234",
     64,
     hex("20 00 01 06 31 32 33 34 FF FF")},
    {"flag in the second octet is not bit value 2",
     {6, 0x01, hex("00 00 02"), hex("FF")},
     "1234",
     64,
     hex("20 00 01 06 31 32 33 34 FF FF")},
    {"no pinReference, flag set",
     {6, std::nullopt, flagBitValue2, hex("FF")},
     "1234",
     64,
     hex("20 00 80 06 31 32 33 34 FF FF")},
    {"PIN of exactly the stored length", {4, 0x01, noFlags, hex("FF")}, "1234", 64, hex("20 00 01 04 31 32 33 34")},
    {"PIN longer than the stored length", {4, 0x01, noFlags, hex("FF")}, "12345", 64, std::nullopt},
    {"PIN that matches only in its first bytes", {8, 0x01, noFlags, hex("FF")}, "123456789", 64, std::nullopt},
    {"stored length 8 needs 13 bytes", {8, 0x01, noFlags, hex("FF")}, "1234", 12, std::nullopt},
    {"stored length 8 in exactly 13 bytes",
     {8, 0x01, noFlags, hex("FF")},
     "1234",
     13,
     hex("20 00 01 08 31 32 33 34 FF FF FF FF")},
    {"stored length 0: the PIN as it is", {0, 0x01, noFlags, hex("FF")}, "1234", 64, hex("20 00 01 04 31 32 33 34")},
    {"stored length 0 needs PIN length + 5", {0, 0x01, noFlags, hex("FF")}, "123456", 10, std::nullopt},
    {"stored length 0 needs at least 8", {0, 0x01, noFlags, hex("FF")}, "12", 7, std::nullopt},
    {"stored length 0, short PIN in 8", {0, 0x01, noFlags, hex("FF")}, "12", 8, hex("20 00 01 02 31 32")},
    {"capacity 7 always fails", {1, 0x01, noFlags, hex("FF")}, "1", 7, std::nullopt},
    {"capacity 7 fails for an empty PIN", {0, 0x01, noFlags, hex("FF")}, "", 7, std::nullopt},
    {"an empty PIN without a stored length is nothing to present", {0, 0x01, noFlags, hex("FF")}, "", 64,
     std::nullopt},
    {"a stored length Lc cannot carry", {256, 0x01, noFlags, hex("FF")}, "1234", 600, std::nullopt},
    {"the largest stored length",
     {255, 0x01, noFlags, hex("FF")},
     "",
     260,
     cat({hex("20 00 01 FF"), Bytes(255, 0xFF)})},
};

TEST(Pkcs15PinCommand, Verify) {
  for (const VerifyCase& c : verifyCases) {
    SCOPED_TRACE(c.name);
    AuthObject auth(c.setup);
    // The builder receives the capacity through command, so the same number limits the build and
    // the check on its size.
    const auto built = command(c.capacity, [&](int capacity) { return auth.object.buildVerify(c.pin, capacity); });
    EXPECT_EQ(built, c.expected);
  }
}

struct ChangeCase {
  const char* name;
  int storedLength;
  std::string oldPin;
  std::string newPin;
  int capacity;
  std::optional<Bytes> expected;
};

// CHANGE REFERENCE DATA is 24 00 P2 Lc, then the old PIN and the new PIN, each padded to the
// stored length. For stored length 8, Lc is 0x10 and the command needs 21 bytes. With stored
// length 0, both PINs go as they are: "1234" and "5678" need 5 + 8 = 13, and "1" and "2" fit in 7.
// Two empty PINs are refused, and so are two stored lengths of 128, which total 256.
const ChangeCase changeCases[] = {
    {"stored length 0: both PINs as they are", 0, "1234", "567890", 64,
     hex("24 00 01 0A 31 32 33 34 35 36 37 38 39 30")},
    {"stored length 0 in exactly the command length", 0, "1234", "5678", 13,
     hex("24 00 01 08 31 32 33 34 35 36 37 38")},
    {"stored length 0 counts both PINs", 0, "1234", "5678", 12, std::nullopt},
    {"stored length 0, two short PINs in 7", 0, "1", "2", 7, hex("24 00 01 02 31 32")},
    {"stored length 0, two empty PINs", 0, "", "", 64, std::nullopt},
    {"stored length 8: each PIN padded", 8, "1234", "123456", 64,
     hex("24 00 01 10 31 32 33 34 FF FF FF FF 31 32 33 34 35 36 FF FF")},
    {"stored length 8 in exactly 21 bytes", 8, "1234", "123456", 21,
     hex("24 00 01 10 31 32 33 34 FF FF FF FF 31 32 33 34 35 36 FF FF")},
    {"stored length 8 needs room for both PINs", 8, "1234", "123456", 20, std::nullopt},
    {"old PIN longer than the stored length", 8, "123456789", "1234", 64, std::nullopt},
    {"new PIN longer than the stored length", 8, "1234", "123456789", 64, std::nullopt},
    {"two stored lengths beyond what Lc carries", 128, "1234", "5678", 600, std::nullopt},
};

TEST(Pkcs15PinCommand, ChangeReferenceData) {
  for (const ChangeCase& c : changeCases) {
    SCOPED_TRACE(c.name);
    // Every change case uses reference 01 without flag value 2, so P2 is always 01, and padding is
    // FF.
    AuthObject auth({c.storedLength, 0x01, noFlags, hex("FF")});
    const auto built = command(c.capacity, [&](int capacity) {
      return auth.object.buildChangeReferenceData(c.oldPin, c.newPin, capacity);
    });
    EXPECT_EQ(built, c.expected);
  }
}

TEST(Pkcs15PinCommand, NeedsPinAttributes) {
  // A pin object whose typeAttributes are missing decodes, but has nothing to build from.
  const Bytes der = seq({p15::commonObjectAttributes("PIN", std::nullopt, std::nullopt), seq({octets(hex("01"))})});
  PKCS15_PKCS15OBJECT_AUTHOBJ auth;
  ASSERT_TRUE(auth.parse(der.data(), der.size()));
  // Without typeAttributes the object holds no PinAttributes, so both builders refuse.
  EXPECT_EQ(auth.pinAttributes(), nullptr);
  EXPECT_FALSE(auth.buildVerify("1234", 64));
  EXPECT_FALSE(auth.buildChangeReferenceData("1234", "5678", 64));
  // A stored length of four FF octets reads as -1.
  const Bytes negative =
      seq({p15::commonObjectAttributes("PIN", std::nullopt, std::nullopt), seq({octets(hex("01"))}),
           ctx(1, {seq({bitString(0, hex("00")), tlv(0x0A, hex("01")), integer(4), tlv(0x02, hex("FF FF FF FF"))})})});
  PKCS15_PKCS15OBJECT_AUTHOBJ hostile;
  ASSERT_TRUE(hostile.parse(negative.data(), negative.size()));
  // The negative stored length is refused even with ample room.
  ASSERT_EQ(hostile.pinAttributes()->storedLength().value(), -1);
  EXPECT_FALSE(hostile.buildVerify("1234", 600));
}

}  // namespace
