/*
 * Tests the base chip card driver, which sends ISO 7816 commands to a card through a
 * QelPkiInterface and logs both directions. A WatchedCard replays a scripted exchange and keeps
 * pointers to the command and response buffers, so tests can check afterwards that the driver
 * zeroed them; a TestDriver opens up the refusal report. The tests cover log limits and PIN
 * masking, refusal of commands that do not fit the fixed APDU buffer, bounds on the lengths a
 * reader reports, GET RESPONSE and resend follow-ups, PIN storage, the default results of the base
 * operations, and the mapping of status words to errors, retries and messages.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "pal/Text.h"
#include "pki/ChipCardOs.h"
#include "pki/Iso7816Commands.h"
#include "pki/Iso7816StatusTable.h"
#include "pki/PkiErrors.h"
#include "pki/QelPkiSession.h"
#include "support/CardSimulator.h"
#include "support/PkiTestManager.h"

namespace {

using qel::pki::Iso7816Apdu;
using qel::pki::Iso7816FollowUp;
using qel::pki::Iso7816Response;
using qel::pki::Iso7816StatusTable;
using qel::test::CardSimulator;
using qel::test::PkiTestManager;
namespace iso7816 = qel::pki::iso7816;

// Turns text such as "aa bb" into bytes with hexToBytes.
std::vector<std::uint8_t> bytes(const std::string& hex) { return qel::hexToBytes(hex); }

// The base driver, its refusal report open to the test.
class TestDriver : public ChipCardOs {
 public:
  using ChipCardOs::ReportRefusal;
};

// A scripted card that also notes the buffers the driver hands the reader, so that a test
// can look at them once the exchange is over.
class WatchedCard : public CardSimulator {
 public:
  // Keeps only the pointers; the bytes are checked after the exchange, by which point the driver
  // must have cleared them.
  int SendIsoCmd(const std::uint8_t* command, int length, std::uint8_t* response, int* responseLength) override {
    commandBuffer = command;
    responseBuffer = response;
    return CardSimulator::SendIsoCmd(command, length, response, responseLength);
  }
  // Whether both buffers of the last exchange hold zeros only.
  bool buffersWiped() const {
    // A null pointer counts as not wiped, so the check fails when no exchange has happened.
    const auto zero = [](const std::uint8_t* b) {
      return b != nullptr && std::all_of(b, b + ChipCardOs::apduCapacity, [](std::uint8_t x) { return x == 0; });
    };
    return zero(commandBuffer) && zero(responseBuffer);
  }

  const std::uint8_t* commandBuffer = nullptr;
  const std::uint8_t* responseBuffer = nullptr;
};

// Keeps only the level-99 SendIsoCmd lines and cuts off the 4-character "99: " prefix, so tests
// compare lines without their level.
std::vector<std::string> apduLog() {
  std::vector<std::string> lines;
  for (const std::string& line : PkiTestManager::log()) {
    if (line.starts_with("99: SendIsoCmd:")) {
      lines.push_back(line.substr(4));
    }
  }
  return lines;
}

std::string hexOf(std::span<const std::uint8_t> data) { return qel::bytesToHex(data.data(), data.size(), ' '); }

class ChipCardOsTest : public testing::Test {
 protected:
  void SetUp() override {
    // card_ is taken before the owning pointer moves into the session; the session then owns the
    // card, and the driver reaches it through the raw pointer.
    auto card = MakeQelPkiInterface<WatchedCard>();
    card_ = card.get();
    session_ = std::make_unique<QelPkiSession>(std::move(card));
    driver_.SetInterface(card_);
    // Clears the log after setup, so each test sees only the lines from its own exchanges.
    PkiTestManager::clearLog();
  }

  PkiTestManager manager_;
  WatchedCard* card_ = nullptr;
  std::unique_ptr<QelPkiSession> session_;
  TestDriver driver_;
};

TEST_F(ChipCardOsTest, ExchangeReturnsTheAnswerAndLogsBothWays) {
  struct Case {
    const char* response;
    int status;
    const char* data;
    const char* received;
  };
  // The status word comes from the last two bytes; an answer shorter than two bytes gives status 0
  // and no data, but is still logged with its length.
  const Case cases[] = {
      {"90 00", 0x9000, "", "SendIsoCmd: RCV (2) 9000 : 90 00 "},
      {"01 02 03 63 c2", 0x63C2, "01 02 03", "SendIsoCmd: RCV (5) 63c2 : 01 02 03 63 c2 "},
      {"6a", 0, "", "SendIsoCmd: RCV (1) 0000 : 6a "},
      {"", 0, "", "SendIsoCmd: RCV (0) 0000 : "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.response);
    PkiTestManager::clearLog();
    card_->expect("00 b0 00 00 04", c.response);
    // A log limit of 16 shows the whole 5-byte READ BINARY of 4 bytes at offset 0.
    const Iso7816Response response = driver_.Exchange(iso7816::readBinary(0, 4), 16);
    EXPECT_EQ(response.sw(), c.status);
    EXPECT_EQ(hexOf(response.data()), c.data);
    EXPECT_EQ(apduLog(), (std::vector<std::string>{"SendIsoCmd: SND (5): 00 b0 00 00 04 ", c.received}));
  }
  // Confirms that every scripted command was actually sent.
  EXPECT_TRUE(card_->scriptDone());
}

TEST_F(ChipCardOsTest, LogShowsAtMostMaxLogBytesAndTheResponseAtMostSixty) {
  std::string response;
  // 70 data bytes plus 90 00 make a 72-byte answer, of which the log shows only the first 60
  // bytes, 180 characters at three per byte.
  for (int i = 0; i < 70; ++i) {
    response += qel::format("%02x ", i);
  }
  card_->expect("", response + "90 00");
  // The extended form encodes Le 70 as 00 00 46, which gives the 7-byte command in the log.
  const Iso7816Response answer = driver_.Exchange(iso7816::readBinary(0, 70).extended(), 100);
  EXPECT_EQ(answer.sw(), 0x9000);
  EXPECT_EQ(answer.size(), 70);
  const std::vector<std::string> lines = apduLog();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "SendIsoCmd: SND (7): 00 b0 00 00 00 00 46 ");
  EXPECT_EQ(lines[1], "SendIsoCmd: RCV (72) 9000 : " + response.substr(0, 60 * 3));

  PkiTestManager::clearLog();
  card_->expect("", "90 00");
  // With a log limit of 2, only the first two command bytes are shown, while the 2-byte answer
  // appears in full.
  driver_.Exchange(iso7816::readBinary(0, 2), 2);
  EXPECT_EQ(apduLog(), (std::vector<std::string>{"SendIsoCmd: SND (5): 00 b0 ", "SendIsoCmd: RCV (2) 9000 : 90 00 "}));
}

TEST_F(ChipCardOsTest, PinCommandsShowOnlyTheirHeaderAndAreWipedAfterSending) {
  // VERIFY, CHANGE REFERENCE DATA and RESET RETRY COUNTER each carry the PIN "123456" as text in
  // their data.
  const Iso7816Apdu pinCommands[] = {
      iso7816::verify(0x81).appendText("123456"),
      iso7816::changeReferenceData(iso7816::oldAndNew, 0x81, {}).appendText("123456").appendText("987654"),
      Iso7816Apdu(0x00, 0x2C, 0x00, 0x81).appendText("123456"),  // RESET RETRY COUNTER
  };
  for (const Iso7816Apdu& command : pinCommands) {
    const std::string encoded = hexOf(command.encoded());
    for (const int maxLogBytes : {4, 16}) {
      SCOPED_TRACE(encoded + " / " + std::to_string(maxLogBytes));
      PkiTestManager::clearLog();
      card_->expect(encoded, "31 32 33 90 00");
      EXPECT_EQ(driver_.Exchange(command, maxLogBytes).sw(), 0x9000);
      const std::vector<std::string> lines = apduLog();
      ASSERT_EQ(lines.size(), 2u);
      // Whatever the log limit, only the 4 header bytes are shown, which is 12 characters of the
      // hex text.
      EXPECT_EQ(lines[0], qel::format("SendIsoCmd: SND (%d): ", command.encodedSize()) + encoded.substr(0, 12));
      EXPECT_TRUE(card_->buffersWiped()) << "command and answer stay in the driver's buffers";
      for (const std::string& line : PkiTestManager::log()) {
        // "31 32 33 34" is the start of the PIN in hex; the answer data 31 32 33 is shorter, so
        // any hit can only come from the PIN.
        EXPECT_EQ(line.find("31 32 33 34"), std::string::npos) << line;
      }
    }
  }
  EXPECT_TRUE(card_->scriptDone());
}

// The buffer holds 514 bytes: an extended UPDATE BINARY of 507 data bytes fills it, one more
// byte is refused before anything is sent.
TEST_F(ChipCardOsTest, CommandsThatDoNotFitAreRefused) {
  // 4 header bytes and a 3-byte extended Lc plus these 507 data bytes make the 514 of
  // apduCapacity.
  const std::vector<std::uint8_t> full(ChipCardOs::apduCapacity - 7, 0x5A);
  card_->expect("", "90 00");
  EXPECT_EQ(driver_.Exchange(iso7816::updateBinary(0, full).extended()).sw(), 0x9000);
  ASSERT_EQ(card_->commands().size(), 1u);
  // The single recorded command is twice apduCapacity long, so the whole full buffer went out.
  EXPECT_EQ(card_->commands()[0].size(), 2u * ChipCardOs::apduCapacity);

  std::vector<std::uint8_t> over = full;
  over.push_back(0x5A);
  // One byte more is refused with status 0 in both forms before anything reaches the card, which
  // still has only one command.
  EXPECT_EQ(driver_.Exchange(iso7816::updateBinary(0, over).extended()).sw(), 0);
  EXPECT_EQ(driver_.Exchange(iso7816::updateBinary(0, over)).sw(), 0);  // and an Lc that no short APDU carries
  EXPECT_EQ(card_->commands().size(), 1u);
  EXPECT_TRUE(PkiTestManager::logged("1: SendIsoCmd: command does not fit the APDU buffer"));
}

TEST_F(ChipCardOsTest, WithoutAnInterfaceNothingIsSentOrLogged) {
  TestDriver alone;
  EXPECT_EQ(alone.Exchange(iso7816::verify(0x81).appendText("1234")).sw(), 0);
  alone.Log(1, "dropped");
  alone.SetError(4, "%sWrong PIN", "");
  // Without an interface, nothing is logged, whether by the exchange or by Log and SetError.
  EXPECT_TRUE(PkiTestManager::log().empty());
}

// Response lengths come from the reader: whatever it reports, the driver stays inside its buffer.
TEST_F(ChipCardOsTest, ReportedResponseLengthsAreBounded) {
  class LyingReader : public QelPkiInterface {
   public:
    int reported = 0;
    std::vector<std::uint8_t> bytes;
    // Copies at most apduCapacity bytes but reports any length, including negative ones and ones
    // past the buffer.
    int SendIsoCmd(const std::uint8_t*, int, std::uint8_t* response, int* responseLength) override {
      std::memcpy(response, bytes.data(), std::min<std::size_t>(bytes.size(), ChipCardOs::apduCapacity));
      *responseLength = reported;
      return 1;
    }
  };
  const auto owned = MakeQelPkiInterface<LyingReader>();
  LyingReader& reader = *owned;
  TestDriver driver;
  driver.SetInterface(&reader);
  std::mt19937 random(1234);
  for (int i = 0; i < 500; ++i) {
    reader.bytes.resize(random() % 600);
    for (std::uint8_t& b : reader.bytes) {
      b = static_cast<std::uint8_t>(random());
    }
    // Reported lengths run from -100 to 1099, so values on both sides of the valid range are
    // tried.
    reader.reported = static_cast<int>(random() % 1200) - 100;
    const Iso7816Response response = driver.Exchange(iso7816::getResponse(256), 100);
    // A report below the 2 status bytes or beyond the buffer gives status 0 and no data; any other
    // report yields that length minus 2 data bytes.
    if (reader.reported < 2 || reader.reported > ChipCardOs::apduCapacity) {
      EXPECT_EQ(response.sw(), 0);
      EXPECT_EQ(response.size(), 0);
    } else {
      ASSERT_EQ(response.size(), reader.reported - 2);
      // Only the bytes the reader actually copied are compared, since a report may claim more than
      // it wrote.
      const std::size_t given = std::min<std::size_t>(reader.bytes.size(), static_cast<std::size_t>(response.size()));
      EXPECT_TRUE(std::equal(reader.bytes.begin(), reader.bytes.begin() + static_cast<std::ptrdiff_t>(given),
                             response.data().begin()));
    }
  }
}

TEST_F(ChipCardOsTest, PinIsKeptEncipheredAndGivenBackBounded) {
  char out[128];
  driver_.StorePin(0, "");
  // An empty PIN is not kept, so GetPin finds nothing.
  EXPECT_EQ(driver_.GetPin(0, out, sizeof out), 0);

  const std::string longest(ChipCardOs::maxPinLength, '7');
  driver_.StorePin(0, longest.c_str());
  ASSERT_EQ(driver_.GetPin(5, out, sizeof out), 1);  // one PIN per driver, whatever the number
  EXPECT_EQ(std::string(out), longest);
  // With a 3-byte buffer, GetPin gives the first two digits and the terminating zero.
  ASSERT_EQ(driver_.GetPin(0, out, 3), 1);
  EXPECT_STREQ(out, "77");
  // A zero-size buffer gets nothing.
  EXPECT_EQ(driver_.GetPin(0, out, 0), 0);

  driver_.StorePin(0, "123456");
  ASSERT_EQ(driver_.GetPin(0, out, sizeof out), 1);
  EXPECT_STREQ(out, "123456");
  driver_.StorePin(0, std::string(64, '1').c_str());  // too long to keep: nothing is kept
  // GetPin fails after the too-long PIN, so the "123456" stored before is gone as well.
  EXPECT_EQ(driver_.GetPin(0, out, sizeof out), 0);
  driver_.StorePin(0, nullptr);
  // A null PIN also leaves nothing to give back.
  EXPECT_EQ(driver_.GetPin(0, out, sizeof out), 0);
}

TEST_F(ChipCardOsTest, BaseOperationsFail) {
  class SigningDriver : public ChipCardOs {
   public:
    int RsaPrivateEncrypt(int certNr, const std::uint8_t*, int inLength, const PaddingParams* params, std::uint8_t*,
                          int*, int*) override {
      seen = qel::format("%d %d %p", certNr, inLength, static_cast<const void*>(params));
      return 4;
    }
    std::string seen;
  };
  SigningDriver driver;
  // params serves only as a recognisable address and is never read; the test checks that SignHash
  // passes it through unchanged.
  const auto* params = reinterpret_cast<const PaddingParams*>(&driver);
  std::uint8_t buffer[8] = {};
  int length = 8;
  int err = 0;
  // SignHash hands the certificate number, input length and padding parameters to
  // RsaPrivateEncrypt and returns its result, 4.
  EXPECT_EQ(driver.SignHash(2, buffer, 8, params, buffer, &length, &err), 4);
  EXPECT_EQ(driver.seen, qel::format("2 8 %p", static_cast<const void*>(params)));

  TestDriver base;
  // Base driver defaults: OpenCard succeeds, GetRandom fails with error 81, GetPinFlag reports 1,
  // and CheckPin, GetData and UpdateData fail.
  EXPECT_EQ(base.OpenCard(), 1);
  EXPECT_EQ(base.GetRandom(buffer, 8, &err), 0);
  EXPECT_EQ(err, 81);
  int out = 0;
  EXPECT_EQ(base.GetPinFlag(0, &out), 1);
  EXPECT_EQ(out, 1);
  EXPECT_EQ(base.CheckPin(0, "1234", &err), 0);
  EXPECT_EQ(base.GetData(1, 0, buffer, &length, &err), 0);
  EXPECT_EQ(base.UpdateData(64, 0, buffer, 8, &err), 0);  // no interface for the generated key
}

TEST_F(ChipCardOsTest, ErrorsAndLinesGoThroughTheInterfaceToTheSession) {
  // The leading %s gets an empty string, and the formatted text reaches the session's error text
  // through the interface.
  driver_.SetError(35, "%sWrong PIN! You have another %ld retries.", "", 2L);
  EXPECT_STREQ(session_->GetErrorText(), "Wrong PIN! You have another 2 retries.");
  driver_.Log(2, "NETKEY: %s", "line");
  // Driver lines reach the log prefixed with their level.
  EXPECT_TRUE(PkiTestManager::logged("2: NETKEY: line"));
}

// ---- The ISO 7816 exchange and the status words of a refused PIN

TEST_F(ChipCardOsTest, FollowUpsFetchTheRestAndResendWithTheLengthTheCardNames) {
  struct Step {
    const char* command;
    const char* response;
  };
  struct Case {
    const char* name;
    Iso7816Apdu command;
    Iso7816FollowUp followUp;
    std::vector<Step> steps;
    int sw;
    const char* data;
  };
  // With none, a 61 xx status comes back unchanged. With getResponse, GET RESPONSE commands on the
  // command's class fetch the rest, 61 00 asking for 256 bytes, and the data of all answers is
  // joined. With getResponseAndResend, a 6C xx status also makes the driver resend the command
  // with Le xx.
  const Case cases[] = {
      {"61 xx as it is", iso7816::computeDigitalSignature(bytes("aa bb"), 256), Iso7816FollowUp::none,
       {{"00 2a 9e 9a 02 aa bb 00", "61 10"}}, 0x6110, ""},
      {"61 00 fetched as 256 bytes on the command's channel",
       iso7816::computeDigitalSignature(bytes("aa bb"), 256).setCla(0x02), Iso7816FollowUp::getResponse,
       {{"02 2a 9e 9a 02 aa bb 00", "61 00"}, {"02 c0 00 00 00", "01 02 03 90 00"}}, 0x9000, "01 02 03"},
      {"data of every answer together", iso7816::readRecord(1, iso7816::recordNumber, 2),
       Iso7816FollowUp::getResponse,
       {{"00 b2 01 04 02", "01 02 61 02"}, {"00 c0 00 00 02", "03 04 61 01"}, {"00 c0 00 00 01", "05 90 00"}},
       0x9000, "01 02 03 04 05"},
      {"a refused GET RESPONSE ends it", iso7816::select(iso7816::childEf, iso7816::returnFci, bytes("50 31")),
       Iso7816FollowUp::getResponse, {{"00 a4 02 00 02 50 31", "61 09"}, {"00 c0 00 00 09", "69 85"}}, 0x6985, ""},
      {"6C xx left alone without resending", iso7816::readBinary(0, 256), Iso7816FollowUp::getResponse,
       {{"00 b0 00 00 00", "6c 08"}}, 0x6C08, ""},
      {"6C xx resent with Le xx", iso7816::readBinary(0, 256), Iso7816FollowUp::getResponseAndResend,
       {{"00 b0 00 00 00", "6c 03"}, {"00 b0 00 00 03", "0a 0b 0c 90 00"}}, 0x9000, "0a 0b 0c"},
      {"6C xx, then 61 xx", iso7816::readRecord(1, iso7816::recordNumber, 1), Iso7816FollowUp::getResponseAndResend,
       {{"00 b2 01 04 01", "6c 02"}, {"00 b2 01 04 02", "0a 61 01"}, {"00 c0 00 00 01", "0b 90 00"}}, 0x9000,
       "0a 0b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Step& s : c.steps) {
      card_->expect(s.command, s.response);
    }
    // The answer's data must live only in the response value, as the wipe check below requires.
    const Iso7816Response response = driver_.Exchange(c.command, ChipCardOs::logLimit, c.followUp);
    EXPECT_TRUE(card_->scriptDone());
    EXPECT_EQ(response.sw(), c.sw);
    EXPECT_EQ(qel::bytesToHex(response.data().data(), response.data().size(), ' '), c.data);
    EXPECT_TRUE(card_->buffersWiped()) << "the answer lives in the response value only";
  }
}

// A card that keeps announcing more data gets a bounded number of GET RESPONSE commands; a
// command whose lengths do not fit its form is not sent at all.
TEST_F(ChipCardOsTest, HostileOrUnsendableExchangesEnd) {
  // One more 61 01 answer than the driver is allowed to fetch: the first command plus
  // maxGetResponses GET RESPONSE commands use up all of them.
  for (int i = 0; i <= ChipCardOs::maxGetResponses; ++i) {
    card_->expect("", "61 01");
  }
  const Iso7816Response endless =
      driver_.Exchange(iso7816::readBinary(0, 1), ChipCardOs::logLimit, Iso7816FollowUp::getResponse);
  EXPECT_TRUE(card_->scriptDone());
  EXPECT_EQ(card_->commands().size(), static_cast<std::size_t>(ChipCardOs::maxGetResponses + 1));
  // The exchange stops with the last 61 01 status instead of asking again.
  EXPECT_EQ(endless.sw(), 0x6101);

  const std::vector<std::uint8_t> tooLong(256, 0x11);
  // 256 data bytes do not fit a short Lc, so the command is refused with status 0 and the card
  // sees no new command.
  const Iso7816Response refused = driver_.Exchange(iso7816::updateBinary(0, tooLong));
  EXPECT_EQ(refused.sw(), 0);
  EXPECT_EQ(card_->commands().size(), static_cast<std::size_t>(ChipCardOs::maxGetResponses + 1));
  EXPECT_TRUE(PkiTestManager::logged("1: SendIsoCmd: command does not fit the APDU buffer"));
}

TEST_F(ChipCardOsTest, StatusWordsOfARefusedPinMapToErrRetriesAndMessage) {
  // As a family whose cards mean a wrong PIN by every refusal but a blocked PIN or one with
  // tries left.
  const Iso7816StatusTable wrongPinFamily = Iso7816StatusTable::pinStatus().extendedBy(
      {{0x6985, 0xFFFF, qel::pki::errWrongPin, qel::pki::message::wrongPin, Iso7816StatusTable::Detail::none}},
      {0x0000, 0x0000, qel::pki::errWrongPin, qel::pki::message::wrongPin, Iso7816StatusTable::Detail::none});
  struct Case {
    const Iso7816StatusTable& table;
    int sw;
    int err;
    int retries;
    const char* text;
  };
  // Under pinStatus, 63Cx is a wrong PIN with x tries left, 6983 a locked PIN, 6985 refused
  // access, and any other word, 63D1 included, a generic chip card error that names it.
  const Case cases[] = {
      {Iso7816StatusTable::pinStatus(), 0x63C2, 11, 2, "Wrong PIN! You have another 2 retries."},
      {Iso7816StatusTable::pinStatus(), 0x6983, 12, 0, "PIN locked!"},  // the tries of before are gone
      {Iso7816StatusTable::pinStatus(), 0x63C0, 11, 0, "Wrong PIN! You have another 0 retries."},
      {Iso7816StatusTable::pinStatus(), 0x6985, 23, 0, "Access not allowed!"},
      {Iso7816StatusTable::pinStatus(), 0x6A80, 13, 0, "Chipcard Error 6a80 !"},
      {Iso7816StatusTable::pinStatus(), 0x63D1, 13, 0, "Chipcard Error 63d1 !"},
      {wrongPinFamily, 0x63C1, 11, 1, "Wrong PIN! You have another 1 retries."},
      {wrongPinFamily, 0x6985, 11, 0, "Wrong PIN"},
      {wrongPinFamily, 0x6A80, 11, 0, "Wrong PIN"},
      {wrongPinFamily, 0x6983, 12, 0, "PIN locked!"},
  };
  // The extended table keeps 63Cx and 6983 from pinStatus, while 6985 and 6A80 become a wrong PIN
  // with no tries; each report also records the status word and the retries in the driver.
  for (const Case& c : cases) {
    SCOPED_TRACE(qel::format("%04x", static_cast<unsigned>(c.sw)));
    // Starts at -1, so the check shows that ReportRefusal wrote err.
    int err = -1;
    driver_.ReportRefusal(c.table, c.sw, &err);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(driver_.GetPinRetries(), c.retries);
    EXPECT_EQ(driver_.GetLastStatusWord(), c.sw);
    EXPECT_STREQ(session_->GetErrorText(), c.text);
  }
}

}  // namespace
