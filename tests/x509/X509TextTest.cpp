/*
 * Checks the text helpers behind the certificate and CRL records. The ASN.1 strings come from
 * rawAsn1String, which builds a string of a given type from bytes, so the helpers also see
 * malformed content that a parser would reject. It covers display and compact time texts, time_t
 * conversion, escaping and charset decoding of strings, name rendering, base64, hex formatting and
 * byte comparison. A seeded random test then checks that the output lengths stay within bounds on
 * arbitrary input.
 */
#include <gtest/gtest.h>

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <random>
#include <string>

#include "mivera/OpenSslPtr.h"
#include "support/OpenSslTest.h"
#include "support/TestPki.h"
#include "x509/X509Text.h"

namespace {

using qel::test::rawAsn1String;

// OpenSslTest is used as is; these tests need no extra fixture state.
class X509TextTest : public qel::test::OpenSslTest {};

// Compact output is YYYYMMDDhhmmss. UTCTime years 49 and below go to 20xx and 50 and above to
// 19xx. Display output has "  GMT" only when the input ends in Z, and any invalid input gives an
// empty string.
TEST_F(X509TextTest, TimeTexts) {
  struct Case {
    int type;
    const char* text;
    bool compact;
    const char* expected;
  } cases[] = {
      {V_ASN1_UTCTIME, "491231235959Z", true, "20491231235959"},
      {V_ASN1_UTCTIME, "500101000000Z", true, "19500101000000"},
      {V_ASN1_UTCTIME, "240105120005Z", false, "Jan. 5.2024 12:00:05  GMT"},
      {V_ASN1_UTCTIME, "240105120005", false, "Jan. 5.2024 12:00:05 "},
      {V_ASN1_UTCTIME, "2412311200Z", false, "Dec.31.2024 12:00:00  GMT"},  // no seconds
      {V_ASN1_UTCTIME, "2412311200+0100", true, "20241231120000"},         // '+' is no second digit
      {V_ASN1_UTCTIME, "241305120005Z", true, ""},                         // month 13
      {V_ASN1_UTCTIME, "240005120005Z", true, ""},                         // month 0
      {V_ASN1_UTCTIME, "24010512Z", true, ""},                             // too short
      {V_ASN1_UTCTIME, "2401x5120005Z", false, ""},                        // not a digit
      {V_ASN1_GENERALIZEDTIME, "20500101000005Z", true, "20500101000005"},
      {V_ASN1_GENERALIZEDTIME, "20500101000005Z", false, "Jan  1.2050 00:00:05  GMT"},
      {V_ASN1_GENERALIZEDTIME, "205001010000", false, "Jan  1.2050 00:00:00 "},
      {V_ASN1_GENERALIZEDTIME, "2050010100Z", true, ""},
      {V_ASN1_OCTET_STRING, "240105120005Z", true, ""},
  };
  for (const auto& c : cases) {
    const auto t = rawAsn1String(c.type, c.text);
    // The input text is streamed with each failure, so the failing case can be named.
    EXPECT_EQ(asn1TimeToString(t.get(), c.compact), c.expected) << c.text;
  }
  EXPECT_EQ(asn1TimeToString(nullptr, true), "");
}

TEST_F(X509TextTest, TimeValuesAreUtcWhateverTheLocalZone) {
  const char* oldTz = std::getenv("TZ");
  // The value is copied because setenv can invalidate the pointer getenv returned.
  const std::string saved = oldTz != nullptr ? oldTz : "";
  // A zone with a UTC offset would shift the result of any conversion that used local time.
  setenv("TZ", "America/New_York", 1);
  tzset();
  // The expected values are 2024-01-05 12:00:05 UTC and 2050-01-01 00:00:05 UTC in seconds since
  // the epoch.
  EXPECT_EQ(asn1TimeToTimeT(rawAsn1String(V_ASN1_UTCTIME, "240105120005Z").get()), 1704456005);
  EXPECT_EQ(asn1TimeToTimeT(rawAsn1String(V_ASN1_GENERALIZEDTIME, "20500101000005Z").get()), 2524608005);
  // Invalid input and nullptr both give 0.
  EXPECT_EQ(asn1TimeToTimeT(rawAsn1String(V_ASN1_UTCTIME, "241305120005Z").get()), 0);
  EXPECT_EQ(asn1TimeToTimeT(nullptr), 0);
  // EXPECT failures do not return early, so TZ is always restored and later tests keep the
  // original zone.
  if (oldTz != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// With escape set, control and non-ASCII bytes become uppercase \xHH. UTF-8 is decoded to one byte
// per code point. In a BMP string, code points above 0xFF print as '.'.
TEST_F(X509TextTest, StringTexts) {
  struct Case {
    int type;
    std::string bytes;
    bool escape;
    std::string expected;
  } cases[] = {
      {V_ASN1_PRINTABLESTRING, "a\tb", true, "a\\x09b"},
      {V_ASN1_PRINTABLESTRING, "a\tb", false, "a\tb"},
      {V_ASN1_IA5STRING, "~\x7F\xE4 ", true, "~\\x7F\\xE4 "},
      {V_ASN1_UTF8STRING, "M\xC3\xBCller", true, "M\xFCller"},
      {V_ASN1_UTF8STRING, "\xE2\x82\xAC", false, "\xAC"},  // U+20AC keeps its low 8 bits
      {V_ASN1_UTF8STRING, "ab\xC3(cd", false, "ab"},       // a bad sequence ends the text
      {V_ASN1_UTF8STRING, "ab\xE2\x82", false, "ab"},      // cut at the end
      {V_ASN1_BMPSTRING, std::string("\0A\x01\x23", 4), false, "A."},
      {V_ASN1_BMPSTRING, std::string("\0A\0", 3), false, "A"},  // odd trailing byte
      {V_ASN1_BMPSTRING, "AB", false, "AB"},                     // not UCS-2 at all: raw bytes
      {V_ASN1_T61STRING, "", true, ""},
  };
  // The input bytes are streamed with each failure to name the case.
  for (const auto& c : cases) {
    EXPECT_EQ(asn1StringToString(rawAsn1String(c.type, c.bytes).get(), c.escape), c.expected) << c.bytes;
  }
  EXPECT_EQ(asn1StringToString(nullptr, true), "");
}

// Each entry is written as "/field=value" in order. A field with no short name prints as its
// dotted OID, and a newline in a value is escaped.
TEST_F(X509TextTest, NameText) {
  const qel::mivera::OpenSslPtr<X509_NAME> name(X509_NAME_new());
  // ASSERT inside the lambda ends only the lambda, and the test goes on after a failed add.
  auto add = [&](const char* field, int type, const std::string& value) {
    ASSERT_EQ(X509_NAME_add_entry_by_txt(name.get(), field, type,
                                         reinterpret_cast<const unsigned char*>(value.data()),
                                         static_cast<int>(value.size()), -1, 0),
              1);
  };
  add("C", MBSTRING_ASC, "DE");
  add("CN", MBSTRING_ASC, "Test");
  EXPECT_EQ(x509NameToString(name.get()), "/C=DE/CN=Test");
  add("1.2.3.4.5", V_ASN1_PRINTABLESTRING, "x\ny");
  EXPECT_EQ(x509NameToString(name.get()), "/C=DE/CN=Test/1.2.3.4.5=x\\x0Ay");
  EXPECT_EQ(x509NameToString(nullptr), "");
}

TEST_F(X509TextTest, Base64) {
  // A trailing newline is ignored, and padding gives the last 1 byte in a 4-character group.
  EXPECT_EQ(base64Decode("AAEC/w==\n"), std::string("\x00\x01\x02\xFF", 4));
  EXPECT_EQ(base64Decode("TWFu\r\nTWFu"), "ManMan");
  // A character outside the alphabet makes the whole result empty, not partly decoded.
  EXPECT_EQ(base64Decode("TW*u"), "");
  EXPECT_EQ(base64Decode(""), "");
}

TEST_F(X509TextTest, HexTexts) {
  const auto serial = rawAsn1String(V_ASN1_INTEGER, std::string("\x01\xAB\x00", 3));
  EXPECT_EQ(asn1StringToHex(serial.get(), ':'), "01:AB:00");
  // A '\0' separator means no separator at all.
  EXPECT_EQ(asn1StringToHex(serial.get(), '\0'), "01AB00");
  EXPECT_EQ(asn1StringToHex(rawAsn1String(V_ASN1_INTEGER, "").get(), ':'), "");
  EXPECT_EQ(asn1StringToHex(nullptr, ':'), "");
  EXPECT_EQ(asn1StringBytes(serial.get()), std::string("\x01\xAB\x00", 3));
  const std::uint8_t bytes[] = {0x0F, 0xF0};
  // bytesToUpperHex puts the separator only between bytes, and a zero count gives "".
  EXPECT_EQ(bytesToUpperHex(bytes, 2, ' '), "0F F0");
  EXPECT_EQ(bytesToUpperHex(bytes, 0, ' '), "");
}

// Bytes compare as unsigned, so 0x80 sorts above 0x7F. The result is 1, -1 or 0, and only the
// first n bytes count.
TEST_F(X509TextTest, CompareBytesIsUnsigned) {
  const std::uint8_t a[] = {1, 0x80, 3};
  const std::uint8_t b[] = {1, 0x7F, 9};
  // The second bytes decide (0x80 against 0x7F), so the 3 against 9 that follows does not matter.
  EXPECT_EQ(compareBytes(a, b, 3), 1);
  EXPECT_EQ(compareBytes(b, a, 3), -1);
  EXPECT_EQ(compareBytes(a, b, 1), 0);
  EXPECT_EQ(compareBytes(a, b, 0), 0);
}

// Times, strings and names come from certificates of unknown origin.
TEST_F(X509TextTest, HostileStringsStayInBounds) {
  // A fixed seed makes every run feed the same 20000 inputs, so a failure can be reproduced.
  std::mt19937 rng(7);
  const int types[] = {V_ASN1_UTCTIME,  V_ASN1_GENERALIZEDTIME, V_ASN1_UTF8STRING,
                       V_ASN1_BMPSTRING, V_ASN1_IA5STRING,       V_ASN1_PRINTABLESTRING};
  const std::string digits = "0123456789Z+-.";
  for (int i = 0; i < 20000; ++i) {
    const int type = types[rng() % std::size(types)];
    // Lengths run from 0 to 19 bytes.
    std::string bytes(rng() % 20, '\0');
    for (auto& c : bytes) {
      // Two thirds of the bytes come from time characters, so many inputs get deep into time
      // parsing, and one third are random bytes.
      c = rng() % 3 == 0 ? static_cast<char>(rng()) : digits[rng() % digits.size()];
    }
    const auto s = rawAsn1String(type, bytes);
    const std::string display = asn1TimeToString(s.get(), false);
    const std::string compact = asn1TimeToString(s.get(), true);
    // Compact time is always 14 digits or nothing, and display time is at most 30 characters.
    EXPECT_TRUE(compact.empty() || compact.size() == 14) << compact;
    EXPECT_LE(display.size(), 30u);
    // Decoding never adds bytes, and escaping at most turns each byte into the four characters of
    // "\xHH".
    EXPECT_LE(asn1StringToString(s.get(), false).size(), bytes.size());
    EXPECT_LE(asn1StringToString(s.get(), true).size(), 4 * bytes.size());
    // Results are ignored; these calls only have to return for any input.
    asn1TimeToTimeT(s.get());
    base64Decode(bytes);
  }
}

}  // namespace
