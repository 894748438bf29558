// The card simulator that every card-driver test stands on: its answers are checked against
// ISO 7816-4 and, for keys, against OpenSSL.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <string>
#include <vector>

#include "mivera/OpenSslPtr.h"
#include "pal/Text.h"
#include "support/SimCard.h"
#include "support/TestPki.h"

namespace {

using qel::test::ascii;
using qel::test::Bytes;
using qel::test::hex;
using qel::test::Key;
using qel::test::SimAccess;
using qel::test::SimCard;
using qel::test::SimCardOptions;
using qel::test::SimCommand;
using qel::test::SimEndOfFile;
using qel::test::SimEvent;
using qel::test::SimFault;
using qel::test::SimFileKind;
using qel::test::SimSignScheme;

// Space-separated hex, the form in which every expected answer in these tests is written.
std::string hexOf(const Bytes& bytes) { return qel::bytesToHex(bytes.data(), bytes.size(), ' '); }

// The card's answer to a command, as hex.
std::string send(SimCard& card, std::string_view command) { return hexOf(card.transmit(hex(command))); }

Bytes sha256(const Bytes& data) {
  Bytes digest(SHA256_DIGEST_LENGTH);
  SHA256(data.data(), data.size(), digest.data());
  return digest;
}

// A fixed 19-byte prefix followed by the 32-byte SHA-256 of data, 51 bytes in all; this is what
// the tests hand the card for a PKCS#1 v1.5 signature.
Bytes digestInfoSha256(const Bytes& data) {
  Bytes info = hex("30 31 30 0d 06 09 60 86 48 01 65 03 04 02 01 05 00 04 20");
  const Bytes digest = sha256(data);
  info.insert(info.end(), digest.begin(), digest.end());
  return info;
}

// Whether signature is a SHA-256 signature of data by key (RSA with the given padding).
bool verifies(EVP_PKEY* key, const Bytes& data, const Bytes& signature, int padding = RSA_PKCS1_PADDING) {
  // pctx belongs to ctx once EVP_DigestVerifyInit fills it in, so it is not freed separately.
  const qel::mivera::OpenSslPtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key) != 1) {
    return false;
  }
  // Padding is set only for RSA keys; for an EC key the padding argument plays no part.
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA && EVP_PKEY_CTX_set_rsa_padding(pctx, padding) != 1) {
    return false;
  }
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(), data.size()) == 1;
}

// Returns an empty vector if setup or the size query fails. The first EVP_PKEY_encrypt call, with
// a null output, only reports the maximum length; the second writes the cryptogram and sets the
// real length, to which out is cut.
Bytes encryptPkcs1(EVP_PKEY* key, const Bytes& plain) {
  const qel::mivera::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  std::size_t length = 0;
  if (EVP_PKEY_encrypt_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &length, plain.data(), plain.size()) != 1) {
    return {};
  }
  Bytes out(length);
  EVP_PKEY_encrypt(ctx.get(), out.data(), &length, plain.data(), plain.size());
  out.resize(length);
  return out;
}

// Command bytes with data: header, Lc (short or extended), data, optional Le.
Bytes command(std::string_view header, const Bytes& data, std::optional<int> le = std::nullopt) {
  Bytes out = hex(header);
  // Up to 255 data bytes use the short form: one Lc byte and one Le byte, where Le 0 stands for
  // 256. Longer data switch to the extended form: a 0 byte and two Lc bytes, then two Le bytes.
  // For example, 257 bytes of data give the Lc bytes 00 01 01, and le 0 gives 00 00.
  if (data.size() <= 255) {
    out.push_back(static_cast<std::uint8_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    if (le) {
      out.push_back(static_cast<std::uint8_t>(*le));
    }
  } else {
    out.insert(out.end(), {0x00, static_cast<std::uint8_t>(data.size() >> 8), static_cast<std::uint8_t>(data.size())});
    out.insert(out.end(), data.begin(), data.end());
    if (le) {
      out.insert(out.end(), {static_cast<std::uint8_t>(*le >> 8), static_cast<std::uint8_t>(*le)});
    }
  }
  return out;
}

// Both need a response of at least two bytes; the last two are the status word SW1 SW2.
Bytes dataOf(const Bytes& response) { return Bytes(response.begin(), response.end() - 2); }
std::string swOf(const Bytes& response) { return hexOf(Bytes(response.end() - 2, response.end())); }

// ---- Command APDUs

TEST(SimCommandTest, ReadsTheFourCasesInShortAndExtendedForm) {
  struct Case {
    const char* apdu;
    bool wellFormed;
    std::size_t dataSize;
    std::optional<std::size_t> ne;
    int channel;
    bool chained;
  };
  // Worked examples: "00 b0 00 00 00" is a short Le of 0, read as 256, and "00 b0 00 00 00 00 00"
  // an extended one, read as 65536. "00 b0 00 00 00 01 2c" has extended Le 0x012c = 300. Class
  // byte 0x41 yields channel 5, 0x03 channel 3, and 0x10 marks a chained command.
  const Case cases[] = {
      {"00 a4 00 0c", true, 0, std::nullopt, 0, false},
      {"00 b0 00 00 00", true, 0, 256, 0, false},
      {"00 b0 00 00 10", true, 0, 16, 0, false},
      {"00 a4 04 0c 02 3f 00", true, 2, std::nullopt, 0, false},
      {"03 a4 04 00 02 3f 00 00", true, 2, 256, 3, false},
      {"41 b0 00 00 04", true, 0, 4, 5, false},
      {"10 2a 80 86 01 00", true, 1, std::nullopt, 0, true},
      {"00 b0 00 00 00 00 00", true, 0, 65536, 0, false},
      {"00 b0 00 00 00 01 2c", true, 0, 300, 0, false},
      {"00 2a 9e 9a 00 00 02 aa bb 00 00", true, 2, 65536, 0, false},
      {"00 a4 00", false, 0, std::nullopt, 0, false},
      {"00 a4 04 0c 03 3f 00", false, 0, std::nullopt, 0, false},       // Lc longer than the data
      {"00 a4 04 0c 01 3f 00 00 00", false, 0, std::nullopt, 0, false},  // bytes after Le
      {"00 b0 00 00 00 00", false, 0, std::nullopt, 0, false},           // half an extended Le
      {"00 2a 9e 9a 00 00 00 aa", false, 0, std::nullopt, 0, false},     // extended Lc of 0
      {"ff a4 00 00", false, 0, std::nullopt, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.apdu);
    const std::optional<SimCommand> parsed = SimCommand::parse(hex(c.apdu));
    ASSERT_EQ(parsed.has_value(), c.wellFormed);
    if (parsed) {
      EXPECT_EQ(parsed->data.size(), c.dataSize);
      EXPECT_EQ(parsed->ne, c.ne);
      EXPECT_EQ(parsed->channel, c.channel);
      EXPECT_EQ(parsed->chained, c.chained);
    }
  }
}

// ---- Files

class SimCardFilesTest : public testing::Test {
 protected:
  // Builds a tree under the MF 3F00: a transparent EF with short identifier 2, an application DF
  // 5015 reachable by its AID, a 300-byte EF with room for 320, a linear-fixed and a
  // linear-variable record file, an EF readable only after PIN 0x81, and an empty sibling DF.
  SimCardFilesTest() {
    card_.addFile({.path = "3F00/2F02", .data = hex("01 02 03 04 05 06 07 08 09 0a"), .sfi = 2});
    card_.addFile({.path = "3F00/5015", .kind = SimFileKind::df, .aid = pkcs15Aid});
    card_.addFile({.path = "3F00/5015/5031", .data = Bytes(300, 0x5A), .capacity = 320});
    card_.addFile({.path = "3F00/5015/4401",
                   .kind = SimFileKind::linearFixed,
                   .records = {hex("a1 a1"), hex("a2 a2"), hex("a3 a3")}});
    card_.addFile({.path = "3F00/5015/4402", .kind = SimFileKind::linearVariable, .records = {hex("b1")}});
    card_.addFile({.path = "3F00/5015/C000", .data = hex("c0 c0"), .read = SimAccess::pin(0x81)});
    card_.addFile({.path = "3F00/DF01", .kind = SimFileKind::df});
    card_.addPin({.reference = 0x81, .value = ascii("123456")});
  }

  const Bytes pkcs15Aid = hex("a0 00 00 00 63 50 4b 43 53 2d 31 35");
  SimCard card_;
};

TEST_F(SimCardFilesTest, SelectFindsFilesByIdentifierNameAndPath) {
  struct Case {
    const char* from;  // selected first
    const char* apdu;
    const char* answer;
    const char* current;  // afterwards
  };
  // Each case first sends from to set the starting point: "00 a4 08 0c 02 50 15" selects 3F00/5015
  // by path, and "00 a4 00 0c" with no data selects the MF. P1 decides how the data is read: 00 by
  // identifier, 01 a child DF, 02 a child EF, 04 by name, 08 a path from the MF, 09 a path from
  // the current DF. A failed select leaves the selection where it was, as current shows.
  const Case cases[] = {
      {"00 a4 00 0c", "00 a4 00 0c 02 2f 02", "90 00", "3F00/2F02"},
      {"00 a4 08 0c 02 50 15", "00 a4 00 0c 02 50 31", "90 00", "3F00/5015/5031"},    // child of the DF
      {"00 a4 08 0c 02 50 15", "00 a4 00 0c 02 3f 00", "90 00", "3F00"},              // the MF
      {"00 a4 08 0c 02 50 15", "00 a4 00 0c 02 df 01", "90 00", "3F00/DF01"},          // a sibling DF
      {"00 a4 08 0c 02 50 15", "00 a4 03 0c", "90 00", "3F00"},                        // the parent
      {"00 a4 00 0c", "00 a4 01 0c 02 50 15", "90 00", "3F00/5015"},
      {"00 a4 00 0c", "00 a4 01 0c 02 2f 02", "6a 82", "3F00"},                        // an EF is no DF
      {"00 a4 00 0c", "00 a4 02 0c 02 50 15", "6a 82", "3F00"},                        // a DF is no EF
      {"00 a4 00 0c", "00 a4 04 0c 0c a0 00 00 00 63 50 4b 43 53 2d 31 35", "90 00", "3F00/5015"},
      {"00 a4 00 0c", "00 a4 04 0c 05 a0 00 00 00 63", "90 00", "3F00/5015"},          // a truncated name
      {"00 a4 00 0c", "00 a4 04 0c 05 a0 00 00 00 64", "6a 82", "3F00"},
      {"00 a4 00 0c", "00 a4 08 0c 04 50 15 44 01", "90 00", "3F00/5015/4401"},
      {"00 a4 00 0c", "00 a4 08 0c 06 3f 00 50 15 44 01", "90 00", "3F00/5015/4401"},  // with the MF
      {"00 a4 08 0c 02 50 15", "00 a4 09 0c 02 c0 00", "90 00", "3F00/5015/C000"},
      {"00 a4 00 0c", "00 a4 09 0c 02 c0 00", "6a 82", "3F00"},
      {"00 a4 00 0c", "00 a4 08 0c 03 50 15 44", "6a 87", "3F00"},
      {"00 a4 00 0c", "00 a4 00 0c 01 2f", "6a 87", "3F00"},
      {"00 a4 00 0c", "00 a4 05 0c 02 2f 02", "6a 86", "3F00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.apdu);
    // The starting select must succeed, or the case would test from the wrong place.
    ASSERT_EQ(send(card_, c.from), "90 00");
    EXPECT_EQ(send(card_, c.apdu), c.answer);
    EXPECT_EQ(card_.currentPath(), c.current);
  }
}

// P2 00 asks for the 6f template and P2 04 for the 62 template, with the same contents here. The
// 80 object carries the data size: 01 2c is the 300 bytes of 5031, and 00 06 the three 2-byte
// records of 4401.
TEST_F(SimCardFilesTest, SelectAnswersWithTheControlInformationAskedFor) {
  EXPECT_EQ(send(card_, "00 a4 08 00 04 50 15 50 31 00"), "6f 0b 82 01 01 83 02 50 31 80 02 01 2c 90 00");
  EXPECT_EQ(send(card_, "00 a4 08 04 04 50 15 50 31 00"), "62 0b 82 01 01 83 02 50 31 80 02 01 2c 90 00");
  EXPECT_EQ(send(card_, "00 a4 08 00 04 50 15 44 01 00"),
            "6f 0f 82 05 02 21 00 02 03 83 02 44 01 80 02 00 06 90 00");
  EXPECT_EQ(send(card_, "00 a4 04 00 0c a0 00 00 00 63 50 4b 43 53 2d 31 35 00"),
            "6f 15 82 01 38 83 02 50 15 84 0c a0 00 00 00 63 50 4b 43 53 2d 31 35 90 00");
  // Without Le the card says how much there is, and GET RESPONSE fetches it.
  EXPECT_EQ(send(card_, "00 a4 08 00 04 50 15 50 31"), "61 0d");
  // 61 0d announced 13 bytes, exactly the 6f template of 2 header bytes and 0x0b = 11 content
  // bytes, which GET RESPONSE with Le 0d returns in full.
  EXPECT_EQ(send(card_, "00 c0 00 00 0d"), "6f 0b 82 01 01 83 02 50 31 80 02 01 2c 90 00");

  // A file given its own fci is answered with those bytes instead of a built template.
  card_.addFile({.path = "3F00/5015/5032", .fci = hex("6f 03 82 01 01")});
  EXPECT_EQ(send(card_, "00 a4 08 00 04 50 15 50 32 00"), "6f 03 82 01 01 90 00");
}

TEST_F(SimCardFilesTest, ReadBinaryAnswersTheEndOfFileAsTheCardIsSetUp) {
  struct Case {
    SimEndOfFile endOfFile;
    const char* apdu;
    std::size_t dataSize;
    const char* sw;
  };
  // 5031 holds 300 bytes. Offset 0x0100 = 256 leaves 44 = 0x2c bytes, so a short Le of 0 (256)
  // runs past the end and the option decides the answer: the 44 bytes with 90 00, the same with 62
  // 82, or no data with 6c 2c giving the exact length. Offset 0x012b leaves 1 byte, and 0x012c
  // sits at the end.
  const Case cases[] = {
      {SimEndOfFile::ok, "00 b0 00 00 00", 256, "90 00"},
      {SimEndOfFile::ok, "00 b0 01 00 00", 44, "90 00"},
      {SimEndOfFile::ok, "00 b0 01 00 2c", 44, "90 00"},
      {SimEndOfFile::warning6282, "00 b0 01 00 00", 44, "62 82"},
      {SimEndOfFile::wrongLe6Cxx, "00 b0 01 00 00", 0, "6c 2c"},
      {SimEndOfFile::ok, "00 b0 01 2b 00", 1, "90 00"},
      {SimEndOfFile::ok, "00 b0 01 2c 00", 0, "6b 00"},  // offset at the end
      {SimEndOfFile::ok, "00 b0 7f ff 01", 0, "6b 00"},
      {SimEndOfFile::ok, "00 b0 00 00 00 01 2c", 300, "90 00"},  // extended Le
      {SimEndOfFile::ok, "00 b0 00 00", 0, "67 00"},              // no Le
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.apdu);
    SimCardOptions options;
    options.endOfFile = c.endOfFile;
    // Options change per case, so the EF is selected again each round before reading.
    card_.setOptions(options);
    ASSERT_EQ(send(card_, "00 a4 08 0c 04 50 15 50 31"), "90 00");
    const Bytes answer = card_.transmit(hex(c.apdu));
    ASSERT_GE(answer.size(), 2u);
    EXPECT_EQ(answer.size() - 2, c.dataSize);
    EXPECT_EQ(swOf(answer), c.sw);
  }
}

TEST_F(SimCardFilesTest, ReadBinaryNeedsATransparentCurrentFileItMayRead) {
  EXPECT_EQ(send(card_, "00 b0 00 00 02"), "69 86");  // only the MF is selected
  // A P1 with its top bit set names a short identifier, here 2, and makes that EF current;
  // identifier 3 does not exist.
  EXPECT_EQ(send(card_, "00 b0 82 00 04"), "01 02 03 04 90 00");  // by short identifier
  EXPECT_EQ(card_.currentPath(), "3F00/2F02");
  EXPECT_EQ(send(card_, "00 b0 83 00 04"), "6a 82");
  ASSERT_EQ(send(card_, "00 a4 08 0c 04 50 15 44 01"), "90 00");
  // A record file is not transparent, so READ BINARY refuses it with 69 81.
  EXPECT_EQ(send(card_, "00 b0 00 00 02"), "69 81");

  ASSERT_EQ(send(card_, "00 a4 08 0c 04 50 15 c0 00"), "90 00");
  // The EF needs PIN 0x81, so it answers 69 82 until the VERIFY below presents "123456".
  EXPECT_EQ(send(card_, "00 b0 00 00 02"), "69 82");
  ASSERT_EQ(send(card_, "00 20 00 81 06 31 32 33 34 35 36"), "90 00");
  EXPECT_EQ(send(card_, "00 b0 00 00 02"), "c0 c0 90 00");
  card_.reset();  // forgets the PIN and the selection
  ASSERT_EQ(send(card_, "00 a4 08 0c 04 50 15 c0 00"), "90 00");
  EXPECT_EQ(send(card_, "00 b0 00 00 02"), "69 82");
}

TEST_F(SimCardFilesTest, UpdateBinaryWritesUpToTheFileCapacity) {
  ASSERT_EQ(send(card_, "00 a4 08 0c 04 50 15 50 31"), "90 00");
  // Offset 0x012a = 298 with 4 bytes ends at 302, two past the old end, so the file grows to 302
  // bytes and keeps its first 298.
  EXPECT_EQ(send(card_, "00 d6 01 2a 04 11 22 33 44"), "90 00");  // 298..301: grows the file
  Bytes expected(298, 0x5A);
  expected.insert(expected.end(), {0x11, 0x22, 0x33, 0x44});
  EXPECT_EQ(card_.fileData("3F00/5015/5031"), expected);
  // After that write the file holds 302 bytes: offset 0x012e = 302 plus 19 bytes would end at 321,
  // one past the capacity, and offset 0x012f = 303 would start one byte beyond the end.
  EXPECT_EQ(hexOf(card_.transmit(command("00 d6 01 2e", Bytes(19, 0x66)))), "6a 84");  // past 320
  EXPECT_EQ(send(card_, "00 d6 01 2f 02 01 02"), "6b 00");  // a gap after the end
  // UPDATE BINARY without data is a length error.
  EXPECT_EQ(send(card_, "00 d6 00 00"), "67 00");
}

TEST_F(SimCardFilesTest, RecordsAreReadByNumberAndInSequence) {
  ASSERT_EQ(send(card_, "00 a4 08 0c 04 50 15 44 01"), "90 00");
  // The current record starts unset, so "next" reads record 1; after the last record, "next" has
  // nowhere to go and answers 6a 83. Records in 4401 are 2 bytes, so a 3-byte UPDATE RECORD and a
  // 1-byte APPEND RECORD both answer 67 00, while a 2-byte append adds record 4.
  const std::pair<const char*, const char*> steps[] = {
      {"00 b2 02 04 00", "a2 a2 90 00"},  // by number: the current record stays unset
      {"00 b2 00 02 00", "a1 a1 90 00"},  // next: the first
      {"00 b2 00 02 00", "a2 a2 90 00"},
      {"00 b2 00 04 00", "a2 a2 90 00"},  // the current one
      {"00 b2 00 01 00", "a3 a3 90 00"},  // last
      {"00 b2 00 02 00", "6a 83"},
      {"00 b2 00 03 00", "a2 a2 90 00"},  // previous
      {"00 b2 00 00 00", "a1 a1 90 00"},  // first
      {"00 b2 04 04 00", "6a 83"},
      {"00 b2 01 04 01", "6c 02"},        // Le too short: the right one
      {"00 b2 01 0c 00", "6a 82"},        // short identifier 1 is not there
      {"00 dc 01 04 03 01 02 03", "67 00"},  // fixed length
      {"00 dc 01 04 02 f1 f1", "90 00"},
      {"00 e2 00 00 02 a4 a4", "90 00"},
      {"00 b2 00 04 00", "a4 a4 90 00"},  // the appended record is the current one
      {"00 e2 00 00 01 a5", "67 00"},
  };
  for (const auto& [apdu, answer] : steps) {
    SCOPED_TRACE(apdu);
    EXPECT_EQ(send(card_, apdu), answer);
  }
  // Record 1 was overwritten in place, and the appended record came last.
  EXPECT_EQ(card_.fileRecords("3F00/5015/4401"),
            (std::vector<Bytes>{hex("f1 f1"), hex("a2 a2"), hex("a3 a3"), hex("a4 a4")}));
  ASSERT_EQ(send(card_, "00 a4 08 0c 04 50 15 44 02"), "90 00");
  EXPECT_EQ(send(card_, "00 e2 00 00 03 b2 b2 b2"), "90 00");  // variable length
  EXPECT_EQ(send(card_, "00 b2 02 04 00"), "b2 b2 b2 90 00");
}

// ---- PINs

TEST(SimCardPinTest, WrongPinsCountDownUntilThePinIsBlocked) {
  SimCard card;
  card.addPin({.reference = 0x01, .value = ascii("1234")});
  // VERIFY without data asks only for the status; 63 cX carries X tries left, three before any
  // attempt here.
  const std::pair<const char*, const char*> steps[] = {
      {"00 20 00 01", "63 c3"},                  // not yet verified: tries left
      {"00 20 00 01 04 31 31 31 31", "63 c2"},
      {"00 20 00 01 04 31 32 33 34", "90 00"},   // a right PIN restores the counter
      {"00 20 00 01", "90 00"},
      {"00 20 00 01 04 31 31 31 31", "63 c2"},   // and a wrong one drops the verification
      {"00 20 00 01", "63 c2"},
      {"00 20 00 01 04 31 31 31 31", "63 c1"},
      {"00 20 00 01 04 31 31 31 31", "63 c0"},
      {"00 20 00 01 04 31 32 33 34", "69 83"},   // blocked: even the right PIN fails
      {"00 20 00 01", "69 83"},
      {"00 20 00 02 04 31 32 33 34", "6a 88"},
  };
  for (const auto& [apdu, answer] : steps) {
    SCOPED_TRACE(apdu);
    EXPECT_EQ(send(card, apdu), answer);
  }
  // The blocked PIN has no tries left, which is why the right value also failed.
  EXPECT_EQ(card.pinRetries(0x01), 0);
}

TEST(SimCardPinTest, TransportPinMustBeChangedBeforeUse) {
  SimCard card;
  card.addPin({.reference = 0x00, .value = hex("00 00 00 00 00 00"), .transport = true});
  EXPECT_EQ(send(card, "00 20 00 00"), "69 85");
  EXPECT_EQ(send(card, "00 20 00 00 06 00 00 00 00 00 00"), "69 85");
  EXPECT_EQ(send(card, "00 24 01 00 04 31 32 33 34"), "69 85");  // the new PIN alone is not enough
  // CHANGE REFERENCE DATA with P1 00 carries the old PIN, 6 bytes, then the new one, 4 bytes, 0x0a
  // = 10 in all. A wrong old value costs a try (63 c2) and leaves the transport state as it was.
  EXPECT_EQ(send(card, "00 24 00 00 0a 00 00 00 00 00 01 31 32 33 34"), "63 c2");
  EXPECT_TRUE(card.pinInTransportState(0x00));
  EXPECT_EQ(send(card, "00 24 00 00 0a 00 00 00 00 00 00 31 32 33 34"), "90 00");
  EXPECT_FALSE(card.pinInTransportState(0x00));
  EXPECT_EQ(card.pinValue(0x00), ascii("1234"));
  // After the reset the new PIN still verifies, so the change is kept and the transport state does
  // not come back.
  card.reset();
  EXPECT_EQ(send(card, "00 20 00 00 04 31 32 33 34"), "90 00");
}

TEST(SimCardPinTest, ChangeAndUnblockSetANewPin) {
  SimCard card;
  // PIN 0x03 is unblocked by PIN 0x04, which serves as its PUK with only 2 tries.
  card.addPin({.reference = 0x03, .value = ascii("123456"), .unblockedBy = 0x04});
  card.addPin({.reference = 0x04, .value = ascii("87654321"), .retries = 2, .maxRetries = 2});
  // Old and new PIN together; the new PIN alone only after a VERIFY.
  EXPECT_EQ(send(card, "00 24 00 03 0a 31 32 33 34 35 36 39 39 39 39"), "90 00");
  EXPECT_EQ(card.pinValue(0x03), ascii("9999"));
  card.reset();
  // After a reset PIN 0x03 is not verified, so the P1 01 form, with the new PIN alone, is refused
  // until VERIFY succeeds.
  EXPECT_EQ(send(card, "00 24 01 03 04 38 38 38 38"), "69 82");
  ASSERT_EQ(send(card, "00 20 00 03 04 39 39 39 39"), "90 00");
  EXPECT_EQ(send(card, "00 24 01 03 04 38 38 38 38"), "90 00");
  EXPECT_EQ(card.pinValue(0x03), ascii("8888"));

  // Three wrong tries block PIN 0x03, the same default count of three seen in the first PIN test.
  for (int i = 0; i < 3; ++i) {
    send(card, "00 20 00 03 04 30 30 30 30");
  }
  ASSERT_EQ(send(card, "00 20 00 03 04 38 38 38 38"), "69 83");
  // RESET RETRY COUNTER with P1 00 carries the 8-byte PUK and the 4-byte new PIN, 0x0c = 12 bytes;
  // the wrong PUK drops PIN 0x04 from 2 tries to 1.
  EXPECT_EQ(send(card, "00 2c 00 03 0c 30 30 30 30 30 30 30 30 31 32 33 34"), "63 c1");  // a wrong PUK
  EXPECT_EQ(send(card, "00 2c 00 03 0c 38 37 36 35 34 33 32 31 31 32 33 34"), "90 00");
  // The right PUK restores its counter to 2 and sets PIN 0x03 to "1234", which the next VERIFY
  // proves.
  EXPECT_EQ(card.pinRetries(0x04), 2);
  EXPECT_EQ(send(card, "00 20 00 03 04 31 32 33 34"), "90 00");
  // A PIN without PUK cannot be unblocked.
  EXPECT_EQ(send(card, "00 2c 01 04 04 31 32 33 34"), "69 85");
}

// ---- Keys

class SimCardKeysTest : public testing::Test {
 protected:
  // Key 0x84 (RSA) needs PIN 0x81, while key 0x85 (EC) has no condition. Algorithm references 0x33
  // and 0x44, sent in MANAGE SECURITY ENVIRONMENT, select RSA-PSS over a bare SHA-256 hash and
  // DER-encoded ECDSA. Without a reference, the RSA key signs a DigestInfo block with PKCS#1 v1.5
  // and the EC key returns raw r and s.
  SimCardKeysTest() {
    card_.addPin({.reference = 0x81, .value = ascii("123456")});
    card_.addKey({.reference = 0x84, .key = rsa_.get(), .use = SimAccess::pin(0x81)});
    card_.addKey({.reference = 0x85, .key = ec_.get()});
    SimCardOptions options;
    options.signSchemes = {{0x33, SimSignScheme::rsaPssSha256}, {0x44, SimSignScheme::ecdsaDer}};
    card_.setOptions(options);
  }

  // ASSERT inside a helper ends only the helper, so a failed VERIFY shows up as failures in the
  // steps that follow.
  void verifyPin() { ASSERT_EQ(send(card_, "00 20 00 81 06 31 32 33 34 35 36"), "90 00"); }

  const Key rsa_ = Key::sharedRsa();
  const Key ec_ = Key::sharedEc();
  const Bytes message_ = ascii("a message to sign");
  SimCard card_;
};

TEST_F(SimCardKeysTest, ComputeDigitalSignatureSignsWithTheKeyOfTheEnvironment) {
  // "84 01 86" names key 0x86, which the card does not hold.
  EXPECT_EQ(send(card_, "00 22 41 b6 03 84 01 86"), "6a 88");  // no such key
  EXPECT_EQ(hexOf(card_.transmit(command("00 2a 9e 9a", digestInfoSha256(message_), 0))), "69 85");  // no key set
  ASSERT_EQ(send(card_, "00 22 41 b6 03 84 01 84"), "90 00");
  EXPECT_EQ(hexOf(card_.transmit(command("00 2a 9e 9a", digestInfoSha256(message_), 0))), "69 82");  // no PIN yet
  verifyPin();

  const Bytes pkcs1 = card_.transmit(command("00 2a 9e 9a", digestInfoSha256(message_), 0));
  ASSERT_EQ(swOf(pkcs1), "90 00");
  // 256 signature bytes, the modulus size also seen in the 256-byte cryptogram of the decipher
  // test, plus the two status bytes.
  EXPECT_EQ(pkcs1.size(), 258u);
  EXPECT_TRUE(verifies(rsa_.get(), message_, dataOf(pkcs1)));

  ASSERT_EQ(send(card_, "00 22 41 b6 06 80 01 33 84 01 84"), "90 00");
  // Under scheme 0x33 the card takes the bare 32-byte hash instead of a DigestInfo block, and a
  // 20-byte input is rejected.
  const Bytes pss = card_.transmit(command("00 2a 9e 9a", sha256(message_), 0));
  ASSERT_EQ(swOf(pss), "90 00");
  EXPECT_TRUE(verifies(rsa_.get(), message_, dataOf(pss), RSA_PKCS1_PSS_PADDING));
  EXPECT_EQ(hexOf(card_.transmit(command("00 2a 9e 9a", Bytes(20, 1), 0))), "6a 80");  // not a SHA-256 hash

  ASSERT_EQ(send(card_, "00 22 41 b6 03 84 01 85"), "90 00");
  const Bytes raw = card_.transmit(command("00 2a 9e 9a", sha256(message_), 0));
  ASSERT_EQ(raw.size(), 66u);  // r|s of P-256
  // The raw answer holds r and s of 32 bytes each; they are re-encoded as a DER ECDSA_SIG, which
  // EVP_DigestVerify needs for an EC key.
  const qel::mivera::OpenSslPtr<ECDSA_SIG> sig(ECDSA_SIG_new());
  ECDSA_SIG_set0(sig.get(), BN_bin2bn(raw.data(), 32, nullptr), BN_bin2bn(raw.data() + 32, 32, nullptr));
  unsigned char* der = nullptr;
  const int derLength = i2d_ECDSA_SIG(sig.get(), &der);
  const Bytes derSignature(der, der + derLength);
  OPENSSL_free(der);
  EXPECT_TRUE(verifies(ec_.get(), message_, derSignature));

  ASSERT_EQ(send(card_, "00 22 41 b6 06 80 01 44 84 01 85"), "90 00");
  const Bytes asDer = card_.transmit(command("00 2a 9e 9a", sha256(message_), 0));
  // Under scheme 0x44 the card returns the DER form itself, so no re-encoding is needed.
  EXPECT_TRUE(verifies(ec_.get(), message_, dataOf(asDer)));
}

TEST_F(SimCardKeysTest, InternalAuthenticateSignsWithTheAuthenticationKey) {
  verifyPin();
  // The key is set in the authentication template (b6 in the tests above was the signature
  // template), which INTERNAL AUTHENTICATE uses.
  ASSERT_EQ(send(card_, "00 22 41 a4 03 84 01 84"), "90 00");
  const Bytes signature = card_.transmit(command("00 88 00 00", digestInfoSha256(message_), 0));
  ASSERT_EQ(swOf(signature), "90 00");
  EXPECT_TRUE(verifies(rsa_.get(), message_, dataOf(signature)));
  // The signature key of another template is not the authentication key.
  ASSERT_EQ(send(card_, "00 22 f3 01"), "90 00");
  EXPECT_EQ(hexOf(card_.transmit(command("00 88 00 00", digestInfoSha256(message_), 0))), "69 85");
}

TEST_F(SimCardKeysTest, DecipherTakesLongCryptogramsExtendedOrChained) {
  verifyPin();
  ASSERT_EQ(send(card_, "00 22 41 b8 03 84 01 84"), "90 00");
  const Bytes secret = ascii("the session key");
  const Bytes cryptogram = encryptPkcs1(rsa_.get(), secret);
  ASSERT_EQ(cryptogram.size(), 256u);

  Bytes input{0x81};  // padding indicator: PKCS#1 removed
  input.insert(input.end(), cryptogram.begin(), cryptogram.end());
  // The indicator and the cryptogram make 257 bytes, so command() uses the extended form with the
  // Lc bytes 00 01 01.
  const Bytes extended = card_.transmit(command("00 2a 80 86", input, 0));
  EXPECT_EQ(dataOf(extended), secret);
  EXPECT_EQ(swOf(extended), "90 00");

  // The same as a chain of two short commands, the card's answer through GET RESPONSE.
  const Bytes first(input.begin(), input.begin() + 200);
  const Bytes second(input.begin() + 200, input.end());
  EXPECT_EQ(hexOf(card_.transmit(command("10 2a 80 86", first))), "90 00");
  EXPECT_EQ(hexOf(card_.transmit(command("00 2a 80 86", second))), "61 0f");
  EXPECT_EQ(send(card_, "00 c0 00 00 0f"), hexOf(secret) + " 90 00");

  // With indicator 0x00 the card returns the whole 256-byte block: PKCS#1 v1.5 encryption padding
  // begins 00 02, and the secret fills its tail, just before the status bytes.
  input[0] = 0x00;  // raw: the whole padded block
  const Bytes raw = card_.transmit(command("00 2a 80 86", input, 0));
  ASSERT_EQ(raw.size(), 258u);
  EXPECT_EQ(raw[0], 0x00);
  EXPECT_EQ(raw[1], 0x02);
  EXPECT_TRUE(std::equal(secret.begin(), secret.end(), raw.end() - 2 - static_cast<std::ptrdiff_t>(secret.size())));

  ASSERT_EQ(send(card_, "00 22 41 b8 03 84 01 85"), "90 00");
  EXPECT_EQ(hexOf(card_.transmit(command("00 2a 80 86", input, 0))), "6a 81");  // no EC decipher
}

// ---- Answers, channels, faults, extensions

TEST(SimCardAnswerTest, T0CardsAnswerWithDataThroughGetResponse) {
  SimCard card;
  SimCardOptions options;
  options.t0 = true;
  card.setOptions(options);
  card.addFile({.path = "3F00/0001", .data = Bytes(10, 0x11)});
  // Under T=0 a SELECT that carries both data and Le returns no data directly: 61 0d announces 13
  // bytes.
  EXPECT_EQ(send(card, "00 a4 00 00 02 00 01 00"), "61 0d");
  // Taking 5 of the 13 bytes leaves 8, announced as 61 08 in place of a final status.
  EXPECT_EQ(send(card, "00 c0 00 00 05"), "6f 0b 82 01 01 61 08");  // in pieces
  EXPECT_EQ(send(card, "00 c0 00 00 08"), "83 02 00 01 80 02 00 0a 90 00");
  EXPECT_EQ(send(card, "00 c0 00 00 01"), "69 85");  // nothing left
  EXPECT_EQ(send(card, "00 b0 00 00 04"), "11 11 11 11 90 00");  // case 2 answers at once

  EXPECT_EQ(send(card, "00 a4 00 00 02 00 01 00"), "61 0d");
  EXPECT_EQ(send(card, "00 b0 00 00 01"), "11 90 00");
  // The pending 13 bytes were dropped by the READ BINARY in between, so GET RESPONSE finds
  // nothing.
  EXPECT_EQ(send(card, "00 c0 00 00 0d"), "69 85");  // another command dropped the answer
}

TEST(SimCardAnswerTest, LogicalChannelsKeepTheirOwnSelection) {
  SimCard card;
  card.addFile({.path = "3F00/5015", .kind = SimFileKind::df, .aid = hex("a0 00 00 00 63")});
  EXPECT_EQ(send(card, "01 a4 00 0c 02 3f 00"), "68 81");  // not open yet
  // MANAGE CHANNEL open (P1 00) returns the new channel number; class byte 01 then addresses
  // channel 1, which keeps its own selection apart from channel 0.
  EXPECT_EQ(send(card, "00 70 00 00 01"), "01 90 00");
  EXPECT_EQ(send(card, "01 a4 04 0c 05 a0 00 00 00 63"), "90 00");
  EXPECT_EQ(card.currentPath(1), "3F00/5015");
  EXPECT_EQ(card.currentPath(0), "3F00");
  EXPECT_EQ(send(card, "00 70 00 00 01"), "02 90 00");
  // P1 80 closes the channel named in P2; channel 0 cannot be closed, while channel 2 can, after
  // which it answers 68 81.
  EXPECT_EQ(send(card, "00 70 80 00"), "6a 86");  // the basic channel stays
  EXPECT_EQ(send(card, "00 70 80 02"), "90 00");
  EXPECT_EQ(send(card, "02 a4 00 0c 02 3f 00"), "68 81");
  // The reset closes channel 1 as well.
  card.reset();
  EXPECT_EQ(send(card, "01 a4 00 0c 02 3f 00"), "68 81");

  // With one channel the card has only the basic channel, so opening another fails with 6a 81.
  SimCardOptions one;
  one.channels = 1;
  card.setOptions(one);
  EXPECT_EQ(send(card, "00 70 00 00 01"), "6a 81");
}

TEST(SimCardAnswerTest, FaultsReplaceOrCutTheAnswersOfMatchingCommands) {
  SimCard card;
  card.addFile({.path = "3F00/0001", .data = hex("01 02 03 04"), .sfi = 1});
  // Faults match by command prefix. The first replaces the answer with status 65 81 once, the
  // second cuts answers to one byte, and the third answers 00 84 with nothing.
  card.addFault({.commandPrefix = hex("00 b0 81"), .status = 0x6581, .times = 1});
  card.addFault({.commandPrefix = hex("00 b0 81 01"), .truncate = 1});
  card.addFault({.commandPrefix = hex("00 84"), .response = Bytes{}});
  EXPECT_EQ(send(card, "00 b0 81 00 04"), "65 81");
  EXPECT_EQ(send(card, "00 b0 81 00 04"), "01 02 03 04 90 00");  // used up
  // This command matches both the first and the second prefix. The first fault is used up, so the
  // true answer "02 03 90 00" (offset 1, 2 bytes) is cut to its first byte.
  EXPECT_EQ(send(card, "00 b0 81 01 02"), "02");
  EXPECT_EQ(send(card, "00 84 00 00 08"), "");  // a mute card
  EXPECT_EQ(send(card, "00 b0 81 00 04"), "01 02 03 04 90 00");
  card.clearFaults();
  // GET CHALLENGE answers 8 bytes plus the status word again; only the length is compared, not the
  // bytes.
  EXPECT_EQ(send(card, "00 84 00 00 08").size(), std::string("00 00 00 00 00 00 00 00 90 00").size());
}

TEST(SimCardAnswerTest, HandlersAddCommandsTheCardDoesNotBuildIn) {
  SimCard card;
  card.addFile({.path = "3F00/0001", .data = hex("aa")});
  // A proprietary command, and one that only changes what the built-in READ BINARY does.
  card.onCommand(0xEE, [](SimCard& self, const SimCommand& command) -> std::optional<Bytes> {
    if (command.cla != 0x80) {
      return std::nullopt;
    }
    self.setFileData("3F00/0001", command.data);
    return hex("90 00");
  });
  // The handler declines class 00 by returning nullopt, and the card then answers 6d 00. With
  // class 80 it stores the data and answers on the card's behalf. "80 ca", which has no handler,
  // answers 6e 00.
  EXPECT_EQ(send(card, "00 ee 00 00 01 bb"), "6d 00");
  EXPECT_EQ(send(card, "80 ee 00 00 02 bb cc"), "90 00");
  EXPECT_EQ(card.fileData("3F00/0001"), hex("bb cc"));
  EXPECT_EQ(send(card, "80 ca 00 00 00"), "6e 00");
}

TEST(SimCardAnswerTest, TheLogHoldsCommandsResetsAndPresentedSecrets) {
  SimCard card;
  card.addPin({.reference = 0x01, .value = ascii("2468")});
  send(card, "00 20 00 01 04 32 34 36 38");
  card.reset();
  card.powerOff();
  EXPECT_EQ(send(card, "00 20 00 01"), "");  // no power, no answer
  card.powerOn();
  // Five events: the VERIFY, the reset, the power-off, a fourth, left unchecked, from the VERIFY
  // sent without power, and the power-on.
  const std::vector<SimEvent> events = card.events();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].kind, SimEvent::Kind::apdu);
  EXPECT_EQ(hexOf(events[0].response), "90 00");
  EXPECT_EQ(events[1].kind, SimEvent::Kind::reset);
  EXPECT_EQ(events[2].kind, SimEvent::Kind::powerOff);
  EXPECT_EQ(events[4].kind, SimEvent::Kind::powerOn);
  // resets counts only the explicit reset, not the power cycle.
  EXPECT_EQ(card.resets(), 1);

  // The status-only VERIFY carries no PIN and is not flagged; the full VERIFY, the PIN in hex and
  // the PIN as text all are.
  const std::vector<std::string> lines = {
      "99: SendIsoCmd: SND (9): 00 20 00 01 ",
      "99: SendIsoCmd: SND (9): 00 20 00 01 04 32 34 36 38 ",
      "3: PIN 32343638",
      "3: PIN 2468!",
  };
  EXPECT_EQ(qel::test::linesShowingSecrets(card, lines),
            (std::vector<std::string>{lines[1], lines[2], lines[3]}));
}

}  // namespace
