// Command APDUs of the ISO 7816 layer in their four cases with short and extended lengths,
// read back by the card simulator's own decoder. (The exchange and the status words:
// ChipCardOsTest.)
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "pal/Text.h"
#include "pki/Iso7816Apdu.h"
#include "pki/Iso7816Commands.h"
#include "support/SimCommand.h"

namespace {

using qel::pki::Iso7816Apdu;
namespace iso7816 = qel::pki::iso7816;

// Turns the expected hex strings back into bytes for the simulator's parser.
std::vector<std::uint8_t> bytes(const std::string& hex) { return qel::hexToBytes(hex); }
// Space-separated hex, the form in which the expected encodings in the tables are written.
std::string hexOf(const std::vector<std::uint8_t>& b) { return qel::bytesToHex(b.data(), b.size(), ' '); }

// Each case gives a built APDU, its expected bytes and its ISO case number, from 1 (no data, no
// Ne) to 4 (data and Ne).
TEST(Iso7816Apdu, EncodesEachCaseInShortAndExtendedForm) {
  const std::vector<std::uint8_t> two = bytes("aa bb");
  struct Case {
    const char* name;
    Iso7816Apdu apdu;
    const char* encoded;
    int apduCase;
  };
  // In short form, Ne 256 is written as one 00 byte. In extended form, Lc or Le starts with 00 and
  // then two length bytes, e.g. Ne 512 becomes 00 02 00. Ne 65536 is 00 00 after the leading 00,
  // or just 00 00 after data in case 4.
  const Case cases[] = {
      {"1", Iso7816Apdu(0x80, 0xEE, 0x00, 0x00), "80 ee 00 00", 1},
      {"2, Ne 24", iso7816::getChallenge(24), "00 84 00 00 18", 2},
      {"2, Ne 256 as 00", iso7816::select(iso7816::byFileId, iso7816::returnFci, {}, 256), "00 a4 00 00 00", 2},
      {"3", iso7816::verify(0x81).appendText("1234"), "00 20 00 81 04 31 32 33 34", 3},
      {"4, on channel 1", iso7816::select(iso7816::byName, iso7816::returnFci, two, 256).setCla(0x01),
       "01 a4 04 00 02 aa bb 00", 4},
      {"2 extended, Ne 512", iso7816::readBinary(0x0102, 512).extended(), "00 b0 01 02 00 02 00", 2},
      {"2 extended, Ne 65536 as 00 00", iso7816::readBinary(0, 65536).extended(), "00 b0 00 00 00 00 00", 2},
      {"3 extended", iso7816::updateBinary(0, two).extended(), "00 d6 00 00 00 00 02 aa bb", 3},
      {"4 extended, Ne 256", iso7816::decipher(two, 256).extended(), "00 2a 80 86 00 00 02 aa bb 01 00", 4},
      {"4 extended, Ne 65536", iso7816::computeDigitalSignature(two, 65536).extended(),
       "00 2a 9e 9a 00 00 02 aa bb 00 00", 4},
  };
  // Each encoding is decoded again by the card simulator, so the encoder and an independent parser
  // must agree on every header field, the data, Ne and the form.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hexOf(c.apdu.encoded()), c.encoded);
    EXPECT_EQ(c.apdu.apduCase(), c.apduCase);
    // A card reads the same command from its bytes.
    const std::optional<qel::test::SimCommand> read = qel::test::SimCommand::parse(bytes(c.encoded));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->cla, c.apdu.cla());
    EXPECT_EQ(read->ins, c.apdu.ins());
    EXPECT_EQ(read->p1, c.apdu.p1());
    EXPECT_EQ(read->p2, c.apdu.p2());
    EXPECT_EQ(hexOf(read->data), hexOf(std::vector<std::uint8_t>(c.apdu.data().begin(), c.apdu.data().end())));
    // The parser leaves ne empty when there is no Le; it is compared as 0 against the APDU's ne.
    EXPECT_EQ(read->ne.value_or(0), static_cast<std::size_t>(c.apdu.ne()));
    EXPECT_EQ(read->extended, c.apdu.isExtended());
  }
}

// Short form holds up to 255 data bytes and an Ne up to 256. Extended form holds up to 65535 data
// bytes and an Ne up to 65536. Anything beyond is refused.
TEST(Iso7816Apdu, LengthsBeyondTheFormAreRefused) {
  const std::vector<std::uint8_t> shortMax(255, 0x11);
  const std::vector<std::uint8_t> tooLongForShort(256, 0x11);
  const std::vector<std::uint8_t> tooLongForExtended(65536, 0x11);
  struct Case {
    const char* name;
    Iso7816Apdu apdu;
    int size;  // 0: does not encode
  };
  // Size is the 4 header bytes, then Lc (1 byte short, 3 bytes extended), then the data. For
  // example, 256 bytes extended gives 4 + 3 + 256 = 263.
  const Case cases[] = {
      {"255 data bytes, short", iso7816::updateBinary(0, shortMax), 4 + 1 + 255},
      {"256 data bytes, short", iso7816::updateBinary(0, tooLongForShort), 0},
      {"256 data bytes, extended", iso7816::updateBinary(0, tooLongForShort).extended(), 4 + 3 + 256},
      {"Ne 257, short", iso7816::readBinary(0, 257), 0},
      {"Ne 65537, extended", iso7816::readBinary(0, 65537).extended(), 0},
      {"65536 data bytes, extended", iso7816::updateBinary(0, tooLongForExtended).extended(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // encodedSize and encode must report the same value, 0 for a refused APDU.
    EXPECT_EQ(c.apdu.encodedSize(), c.size);
    // Filled with 0xEE so that any byte written by a refused encoding would show.
    std::vector<std::uint8_t> out(70000, 0xEE);
    EXPECT_EQ(c.apdu.encode(out), c.size);
    if (c.size == 0) {
      EXPECT_EQ(out[0], 0xEE) << "nothing is written";
    }
  }
  // An encoding never runs past the room it is given.
  std::vector<std::uint8_t> small(8, 0xEE);
  // Eight PIN bytes plus 4 header bytes and Lc need 13 bytes, but only 8 are given, so encode
  // returns 0 and leaves the buffer untouched.
  EXPECT_EQ(iso7816::verify(0x81).appendText("12345678").encode(small), 0);
  EXPECT_EQ(small[0], 0xEE);
}

}  // namespace
