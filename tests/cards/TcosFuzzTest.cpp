// Hostile TCOS cards: certificate-map files, certificate files, public-key records and
// templates, user-data files and READ BINARY answers, mutated and read through the NetKey
// and NetKey3 V2 drivers. Whatever the card says, a driver stays inside its buffers and the
// caller's, and lets go of the card.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "pki/QelPki.h"
#include "pki/chipcard/ChipCardOsNetKey.h"
#include "pki/chipcard/ChipCardOsNetKey3V2.h"
#include "support/ByteMutator.h"
#include "support/PkiTestManager.h"
#include "support/TcosTestCard.h"
#include "support/TestPki.h"

namespace {

using namespace qel::test;
using qel::test::der::cat;
using qel::test::der::hex;

// Rounds per sample in each test; each round builds a fresh card from one mutator, seeded from a
// fixed number plus the test parameter.
constexpr int rounds = 150;
const std::string pin = "123456";
const Bytes netKeyAid = hex("D2 76 00 00 03 01 02");

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Builds a 32-byte record, zero apart from fixed bytes at offsets 3 and 4. The key id goes at
// offset 5 and the 2-byte certificate file id at 10 and 11. The AID length goes at 17 and the 7
// AID bytes follow from offset 18 to 24.
Bytes mapRecord(const Bytes& certFile, std::uint8_t keyId) {
  Bytes r(32, 0x00);
  r[3] = 0x45;
  r[4] = 0x31;
  r[5] = keyId;
  std::copy(certFile.begin(), certFile.end(), r.begin() + 10);
  r[17] = static_cast<std::uint8_t>(netKeyAid.size());
  std::copy(netKeyAid.begin(), netKeyAid.end(), r.begin() + 18);
  return r;
}

// The parts in which the two card kinds differ: ATR, PIN reference and application files, where
// the name "map" stands for the file placed under DF02.
struct Sample {
  Bytes atr;
  std::uint8_t pinReference;
  std::vector<std::pair<std::string, Bytes>> files;  // paths below the application
};

Sample netKeySample() {
  const Bytes cert = bytesOf(CertBuilder().subject("/CN=Fuzz").key(Key::sharedRsa(0)).build().der());
  return {cardTypeAtr(ChipCardOsNetKey::cardTypes, "NetKey Card (V5)"),
          0x00,
          {{"C000", cat({hex("30 82 00 05 06 03 55 04 03"), cert})},
           {"C200", cert},
           {"CC01", cat({hex("10 00"), Bytes(16, 0x41)})},
           {"map", cat({mapRecord(hex("C2 10"), 0x84), mapRecord(hex("C2 11"), 0x85)})}}};
}

Sample netKey3V2Sample() {
  // Both public-key record files of this sample hold the same template bytes.
  Bytes point(65, 0x04);
  const Bytes templateBytes =
      cat({hex("7F 49 82 01 1C 06 09 04 00 7F 00 07 01 01 04 01 84 41 04 6B 17 D1 F2"), Bytes(61, 0x11),
           hex("86 41"), point});
  return {cardTypeAtr(ChipCardOsNetKey3V2::cardTypes, "NetKey3 V2 Signature Card"),
          0x03,
          {{"4531", templateBytes}, {"4571", templateBytes}, {"C000", bytesOf(CertBuilder().key(Key::sharedEc(0)).build().der())}}};
}

// Only the file at index mutated goes through the mutator, so files.size() as the index leaves
// every sample file intact. "map" goes to 3F00/DF02/80FF, and all the other files under DF01. The
// 16 bytes of 2F02 and the two records of 45B1, 300 and 12 bytes, are random on every card.
std::shared_ptr<SimCard> cardOf(const Sample& sample, std::size_t mutated, ByteMutator& mutator) {
  auto card = std::make_shared<SimCard>();
  card->setAtr(sample.atr);
  card->addFile({.path = "3F00/DF01", .kind = SimFileKind::df, .aid = netKeyAid});
  card->addFile({.path = "3F00/DF02", .kind = SimFileKind::df, .aid = bytesOf("MSCP")});
  card->addFile({.path = "3F00/2F02", .data = mutator.randomBytes(16)});
  for (std::size_t i = 0; i < sample.files.size(); ++i) {
    const auto& [name, data] = sample.files[i];
    const Bytes contents = i == mutated ? mutator.mutate(data) : data;
    card->addFile({.path = name == "map" ? "3F00/DF02/80FF" : "3F00/DF01/" + name, .data = contents});
  }
  card->addFile({.path = "3F00/DF01/45B1",
                 .kind = SimFileKind::linearVariable,
                 .records = {mutator.randomBytes(300), mutator.randomBytes(12)}});
  card->addPin({.reference = sample.pinReference, .value = bytesOf(pin)});
  card->addKey({.reference = 0x80, .key = Key::sharedRsa(0).get()});
  addTcosCommands(*card, sample.pinReference);
  return card;
}

// A buffer with guard bytes behind its capacity.
struct Guarded {
  // capacity bytes for the driver, then 32 guard bytes of 0xA5; a write past capacity that changes
  // them makes guardsIntact false.
  explicit Guarded(int capacity) : bytes(static_cast<std::size_t>(capacity) + 32, 0xA5), capacity(capacity) {}
  bool guardsIntact() const {
    return std::all_of(bytes.begin() + capacity, bytes.end(), [](std::uint8_t b) { return b == 0xA5; });
  }
  Bytes bytes;
  int capacity;
};

// Drives the calls a driver answers from the card: the PIN check, the serial number, data types 1,
// 2 and user data for numbers 0 to 9, and a 32-byte hash signed into a 100-byte buffer. Results
// are ignored except that a successful get must report a length within capacity; the guards and
// the final connection depth of 0 are checked whatever the card said.
void exercise(TcosSession& session) {
  int err = 0;
  session.checkPin(pin, &err);
  char serial[64] = {};
  QelPkiGetSerialNumber(session.get(), serial);
  EXPECT_LT(std::string(serial).size(), 20u);
  for (int nr = 0; nr < 10; ++nr) {
    for (const int type : {1, 2, ChipCardOsNetKey::dataUserData}) {
      Guarded out(300);
      int length = out.capacity;
      if (QelPkiGetData(session.get(), type, nr, out.bytes.data(), &length, &err) != 0) {
        EXPECT_GE(length, 0);
        EXPECT_LE(length, out.capacity);
      }
      EXPECT_TRUE(out.guardsIntact()) << type << " " << nr;
    }
    Guarded sig(100);
    int length = sig.capacity;
    const Bytes hash(32, 0x5A);
    QelPkiSignHash(session.get(), nr, hash.data(), 32, nullptr, sig.bytes.data(), &length, &err);
    EXPECT_TRUE(sig.guardsIntact());
  }
  EXPECT_EQ(session.reader().connectionDepth(), 0);
}

class TcosFuzzTest : public testing::TestWithParam<int> {
 protected:
  PkiTestManager manager_{"[General]\n"};
};

TEST_P(TcosFuzzTest, MutatedCardFilesStayInsideEveryBuffer) {
  const Sample sample = GetParam() == 0 ? netKeySample() : netKey3V2Sample();
  ByteMutator mutator(static_cast<std::uint32_t>(4711 + GetParam()));
  // Round r mutates file r modulo the number of files, so every file takes its turn.
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    TcosSession session(cardOf(sample, static_cast<std::size_t>(round) % sample.files.size(), mutator));
    ASSERT_NE(session.driver<ChipCardOsNetKey>(), nullptr);
    exercise(session);
  }
}

TEST_P(TcosFuzzTest, MutatedReadAnswersStayInsideEveryBuffer) {
  const Sample sample = GetParam() == 0 ? netKeySample() : netKey3V2Sample();
  ByteMutator mutator(static_cast<std::uint32_t>(815 + GetParam()));
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    // files.size() as the index mutates no file, so only the injected answers below are hostile.
    auto card = cardOf(sample, sample.files.size(), mutator);
    TcosSession session(card);
    ASSERT_NE(session.driver<ChipCardOsNetKey>(), nullptr);
    // Answers of any length to READ BINARY and READ RECORD, from the round's on.
    const std::uint8_t ins = round % 2 == 0 ? 0xB0 : 0xB2;
    // Even rounds hit READ BINARY and odd rounds READ RECORD; every third round the answer carries
    // 600 random bytes, otherwise 40, and the fault lasts for 1 to 4 matching commands.
    card->addFault({.commandPrefix = Bytes{0x00, ins},
                    .response = cat({mutator.randomBytes(round % 3 == 0 ? 600 : 40), hex("90 00")}),
                    .times = 1 + round % 4});
    exercise(session);
  }
}

// Parameter 0 runs the NetKey sample and 1 the NetKey3 V2 sample, and the names label the
// instances to match.
INSTANTIATE_TEST_SUITE_P(Cards, TcosFuzzTest, testing::Values(0, 1),
                         [](const testing::TestParamInfo<int>& info) { return info.param == 0 ? "NetKey" : "NetKey3V2"; });

}  // namespace
