#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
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

std::vector<std::uint8_t> bytes(const std::string& hex) { return qel::hexToBytes(hex); }

// The base driver with its buffers open to the test.
class TestDriver : public ChipCardOs {
 public:
  using ChipCardOs::command_;
  using ChipCardOs::commandLength_;
  using ChipCardOs::ReportRefusal;
  void put(const std::string& hex) {
    const std::vector<std::uint8_t> bytes = qel::hexToBytes(hex);
    ClearApdu();
    PutBytes(bytes.data(), static_cast<int>(bytes.size()));
  }
};

std::vector<std::string> apduLog() {
  std::vector<std::string> lines;
  for (const std::string& line : PkiTestManager::log()) {
    if (line.starts_with("99: SendIsoCmd:")) {
      lines.push_back(line.substr(4));
    }
  }
  return lines;
}

class ChipCardOsTest : public testing::Test {
 protected:
  void SetUp() override {
    auto card = MakeQelPkiInterface<CardSimulator>();
    card_ = card.get();
    session_ = std::make_unique<QelPkiSession>(std::move(card));
    driver_.SetInterface(card_);
    PkiTestManager::clearLog();
  }

  PkiTestManager manager_;
  CardSimulator* card_ = nullptr;
  std::unique_ptr<QelPkiSession> session_;
  TestDriver driver_;
};

TEST_F(ChipCardOsTest, SendIsoCmdReturnsTheStatusWordAndLogsBothWays) {
  struct Case {
    const char* response;
    int status;
    const char* received;
  };
  const Case cases[] = {
      {"90 00", 0x9000, "SendIsoCmd: RCV (2) 9000 : 90 00 "},
      {"01 02 03 63 c2", 0x63C2, "SendIsoCmd: RCV (5) 63c2 : 01 02 03 63 c2 "},
      {"6a", 0, "SendIsoCmd: RCV (1) 0000 : 6a "},
      {"", 0, "SendIsoCmd: RCV (0) 0000 : "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.response);
    PkiTestManager::clearLog();
    card_->expect("00 b0 00 00 04", c.response);
    driver_.put("00 b0 00 00 04");
    EXPECT_EQ(driver_.SendIsoCmd(16), c.status);
    EXPECT_EQ(driver_.GetStatusWord(), c.status);
    EXPECT_EQ(apduLog(), (std::vector<std::string>{"SendIsoCmd: SND (5): 00 b0 00 00 04 ", c.received}));
  }
  EXPECT_TRUE(card_->scriptDone());
}

TEST_F(ChipCardOsTest, LogShowsAtMostMaxLogBytesAndTheResponseAtMostSixty) {
  std::string response;
  for (int i = 0; i < 70; ++i) {
    response += qel::format("%02x ", i);
  }
  card_->expect("", response + "90 00");
  driver_.put("00 b0 00 00 00 00 46");
  EXPECT_EQ(driver_.SendIsoCmd(100), 0x9000);
  EXPECT_EQ(driver_.GetResponseLength(), 72);
  const std::vector<std::string> lines = apduLog();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "SendIsoCmd: SND (7): 00 b0 00 00 00 00 46 ");
  EXPECT_EQ(lines[1], "SendIsoCmd: RCV (72) 9000 : " + response.substr(0, 60 * 3));

  PkiTestManager::clearLog();
  card_->expect("", "90 00");
  driver_.put("00 b0 00 00 02");
  driver_.SendIsoCmd(2);
  EXPECT_EQ(apduLog(), (std::vector<std::string>{"SendIsoCmd: SND (5): 00 b0 ", "SendIsoCmd: RCV (2) 9000 : 90 00 "}));
}

TEST_F(ChipCardOsTest, PinCommandsShowOnlyTheirHeaderAndAreWipedAfterSending) {
  const char* pinCommands[] = {
      "00 20 00 81 06 31 32 33 34 35 36",                    // VERIFY
      "00 24 00 81 0c 31 32 33 34 35 36 39 38 37 36 35 34",  // CHANGE REFERENCE DATA
      "00 2c 00 81 06 31 32 33 34 35 36",                    // RESET RETRY COUNTER
  };
  for (const char* command : pinCommands) {
    for (const int maxLogBytes : {4, 16}) {
      SCOPED_TRACE(std::string(command) + " / " + std::to_string(maxLogBytes));
      PkiTestManager::clearLog();
      card_->expect(command, "90 00");
      driver_.put(command);
      const int length = driver_.commandLength_;
      EXPECT_EQ(driver_.SendIsoCmd(maxLogBytes), 0x9000);
      const std::vector<std::string> lines = apduLog();
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_EQ(lines[0], qel::format("SendIsoCmd: SND (%d): ", length) + std::string(command).substr(0, 12));
      EXPECT_EQ(driver_.commandLength_, length);
      EXPECT_TRUE(std::all_of(driver_.command_.begin(), driver_.command_.end(), [](std::uint8_t b) { return b == 0; }));
      for (const std::string& line : PkiTestManager::log()) {
        EXPECT_EQ(line.find("31 32 33"), std::string::npos) << line;
      }
    }
  }
  EXPECT_TRUE(card_->scriptDone());
}

TEST_F(ChipCardOsTest, CommandsThatDoNotFitAreRefused) {
  driver_.ClearApdu();
  driver_.PutBytes(reinterpret_cast<const std::uint8_t*>("\x00\xd6\x00\x00"), 4);
  driver_.PutByte(256);  // an Lc that does not fit a short APDU
  EXPECT_EQ(driver_.SendIsoCmd(16), 0);
  EXPECT_TRUE(card_->commands().empty());
  EXPECT_TRUE(PkiTestManager::logged("1: SendIsoCmd: command does not fit the APDU buffer"));

  const std::vector<std::uint8_t> full(ChipCardOs::apduCapacity, 0x5A);
  driver_.ClearApdu();
  driver_.PutBytes(full.data(), static_cast<int>(full.size()));
  card_->expect("", "90 00");
  EXPECT_EQ(driver_.SendIsoCmd(16), 0x9000);  // exactly the buffer's size is sent
  driver_.ClearApdu();
  driver_.PutBytes(full.data(), static_cast<int>(full.size()));
  driver_.PutByte(0);
  EXPECT_EQ(driver_.SendIsoCmd(16), 0);
  EXPECT_EQ(card_->commands().size(), 1u);
}

TEST_F(ChipCardOsTest, WithoutAnInterfaceNothingIsSentOrLogged) {
  TestDriver alone;
  alone.put("00 a4 00 00");
  EXPECT_EQ(alone.SendIsoCmd(16), 0);
  alone.Log(1, "dropped");
  alone.SetError(4, "%sWrong PIN", "");
  EXPECT_TRUE(PkiTestManager::log().empty());
}

// Response lengths come from the reader: whatever it reports, the driver stays inside its buffer.
TEST_F(ChipCardOsTest, ReportedResponseLengthsAreBounded) {
  class LyingReader : public QelPkiInterface {
   public:
    int reported = 0;
    std::vector<std::uint8_t> bytes;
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
    reader.reported = static_cast<int>(random() % 1200) - 100;
    driver.put("00 c0 00 00 00");
    const int status = driver.SendIsoCmd(100);
    const int length = driver.GetResponseLength();
    ASSERT_GE(length, 0);
    ASSERT_LE(length, ChipCardOs::apduCapacity);
    if (reader.reported < 2 || reader.reported > ChipCardOs::apduCapacity) {
      EXPECT_EQ(status, 0);
    } else {
      EXPECT_EQ(length, reader.reported);
    }
  }
}

TEST_F(ChipCardOsTest, PinIsKeptEncipheredAndGivenBackBounded) {
  char out[128];
  driver_.StorePin(0, "");
  EXPECT_EQ(driver_.GetPin(0, out, sizeof out), 0);

  const std::string longest(ChipCardOs::maxPinLength, '7');
  driver_.StorePin(0, longest.c_str());
  ASSERT_EQ(driver_.GetPin(5, out, sizeof out), 1);  // one PIN per driver, whatever the number
  EXPECT_EQ(std::string(out), longest);
  ASSERT_EQ(driver_.GetPin(0, out, 3), 1);
  EXPECT_STREQ(out, "77");
  EXPECT_EQ(driver_.GetPin(0, out, 0), 0);

  driver_.StorePin(0, "123456");
  ASSERT_EQ(driver_.GetPin(0, out, sizeof out), 1);
  EXPECT_STREQ(out, "123456");
  driver_.StorePin(0, std::string(64, '1').c_str());  // too long to keep: nothing is kept
  EXPECT_EQ(driver_.GetPin(0, out, sizeof out), 0);
  driver_.StorePin(0, nullptr);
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
  const auto* params = reinterpret_cast<const PaddingParams*>(&driver);
  std::uint8_t buffer[8] = {};
  int length = 8;
  int err = 0;
  EXPECT_EQ(driver.SignHash(2, buffer, 8, params, buffer, &length, &err), 4);
  EXPECT_EQ(driver.seen, qel::format("2 8 %p", static_cast<const void*>(params)));

  TestDriver base;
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
  driver_.SetError(35, "%sWrong PIN! You have another %ld retries.", "", 2L);
  EXPECT_STREQ(session_->GetErrorText(), "Wrong PIN! You have another 2 retries.");
  driver_.Log(2, "NETKEY: %s", "line");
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
    const Iso7816Response response = driver_.Exchange(c.command, ChipCardOs::logLimit, c.followUp);
    EXPECT_TRUE(card_->scriptDone());
    EXPECT_EQ(response.sw(), c.sw);
    EXPECT_EQ(qel::bytesToHex(response.data().data(), response.data().size(), ' '), c.data);
    EXPECT_EQ(driver_.GetResponseLength(), 0) << "the answer lives in the response value only";
  }
}

// A card that keeps announcing more data gets a bounded number of GET RESPONSE commands; a
// command whose lengths do not fit its form is not sent at all.
TEST_F(ChipCardOsTest, HostileOrUnsendableExchangesEnd) {
  for (int i = 0; i <= ChipCardOs::maxGetResponses; ++i) {
    card_->expect("", "61 01");
  }
  const Iso7816Response endless =
      driver_.Exchange(iso7816::readBinary(0, 1), ChipCardOs::logLimit, Iso7816FollowUp::getResponse);
  EXPECT_TRUE(card_->scriptDone());
  EXPECT_EQ(card_->commands().size(), static_cast<std::size_t>(ChipCardOs::maxGetResponses + 1));
  EXPECT_EQ(endless.sw(), 0x6101);

  const std::vector<std::uint8_t> tooLong(256, 0x11);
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
  for (const Case& c : cases) {
    SCOPED_TRACE(qel::format("%04x", static_cast<unsigned>(c.sw)));
    int err = -1;
    driver_.ReportRefusal(c.table, c.sw, &err);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(driver_.GetPinRetries(), c.retries);
    EXPECT_EQ(driver_.GetLastStatusWord(), c.sw);
    EXPECT_STREQ(session_->GetErrorText(), c.text);
  }
}

}  // namespace
