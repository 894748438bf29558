// The TCOS drivers (NetKey, Telesec PKS) on simulated cards, reached through a session:
// detection by ATR, the certificate map, PINs (status words, transport state, change),
// signing and deciphering checked with OpenSSL, and the write side read back from the card.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mivera/OpenSslPtr.h"
#include "pal/Text.h"
#include "pki/PkiErrors.h"
#include "pki/QelPki.h"
#include "pki/QelPkiManager.h"
#include "pki/QelPkiSession.h"
#include "pki/chipcard/ChipCardOsNetKey.h"
#include "pki/chipcard/ChipCardOsTelesecPks.h"
#include "pki/startup/QelPkiInit.h"
#include "support/FailureReport.h"
#include "support/PkiTestManager.h"
#include "support/SimCardInterface.h"
#include "support/TcosTestCard.h"
#include "support/TestPki.h"
#include "support/TlsPair.h"

namespace {

using namespace qel::test;
using qel::test::der::cat;
using qel::test::der::hex;

// The card forms tested: the NetKey first generation (V1), the second (V5), the simulated card,
// and Telesec PKS.
enum class Profile { netKeyV1, netKeyV5, simulated, telesec };

// Telesec shares the V1 NetKey ATR and is told apart by the AID of its application in makeCard;
// the empty result is reached only for a value outside the enumeration.
Bytes atrOf(Profile p) {
  switch (p) {
    case Profile::netKeyV1:
    case Profile::telesec:
      return cardTypeAtr(ChipCardOsNetKey::cardTypes, "NetKey Card (V1)");
    case Profile::netKeyV5:
      return cardTypeAtr(ChipCardOsNetKey::cardTypes, "NetKey Card (V5)");
    case Profile::simulated:
      return cardTypeAtr(ChipCardOsNetKey::cardTypes, "NetKey Simulated Card");
  }
  return {};
}

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The first card generation takes 1024-bit keys, the second 2048-bit ones.
const Key& keyOf(Profile p, int index) {
  // Built once: two fresh 1024-bit keys for every profile but V5, which uses the shared 2048-bit
  // keys.
  static const Key small[] = {Key::rsa(1024), Key::rsa(1024)};
  static const Key large[] = {Key::sharedRsa(0), Key::sharedRsa(1)};
  return p == Profile::netKeyV5 ? large[index] : small[index];
}

// Built once per generation; the simulated and Telesec profiles share the V1 certificates and thus
// the 1024-bit keys.
const Cert& certOf(Profile p, int index) {
  static const auto make = [](Profile q, int i) {
    return CertBuilder().subject(i == 0 ? "/CN=NetKey holder" : "/CN=NetKey deputy").key(keyOf(q, i)).build();
  };
  static const Cert small[] = {make(Profile::netKeyV1, 0), make(Profile::netKeyV1, 1)};
  static const Cert large[] = {make(Profile::netKeyV5, 0), make(Profile::netKeyV5, 1)};
  return p == Profile::netKeyV5 ? large[index] : small[index];
}

const std::string rightPin = "123456";
// NetKey cards verify PIN reference 00, Telesec cards 81.
constexpr std::uint8_t netKeyPin = 0x00;
constexpr std::uint8_t telesecPin = 0x81;
const char* const netKeyDf = "3F00/DF01";
const char* const mapDf = "3F00/DF02";
// Ten bytes, stored in EF 2F02 behind 00 0A; the serial test expects 19 of their 20 hex digits.
const Bytes serial = hex("01 23 45 67 89 AB CD EF 10 32");

// A record of a public-key file as the driver reads it: three bytes, then the value.
Bytes publicKeyRecord(std::uint8_t tag, const Bytes& value) {
  // Worked: a 4-byte exponent gives 02 05 00 and then the four bytes, since the length counts the
  // zero byte as well as the value.
  return cat({Bytes{tag, static_cast<std::uint8_t>(value.size() + 1), 0x00}, value});
}

// Reads a named component and writes it big-endian, left-padded with zeros to size bytes; a
// failing read is recorded as a test failure.
Bytes keyComponent(const Key& key, const char* name, int size) {
  BIGNUM* raw = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(key.get(), name, &raw), 1);
  const qel::mivera::OpenSslPtr<BIGNUM> n(raw);
  Bytes out(static_cast<std::size_t>(size));
  BN_bn2binpad(n.get(), out.data(), size);
  return out;
}

// The PKCS#1 RSAPublicKey of a key.
Bytes rsaPublicKey(const Key& key) {
  // i2d_PublicKey writes the PKCS#1 form; OpenSSL allocates the buffer, which is freed after
  // copying, and a negative length gives an empty result.
  unsigned char* der = nullptr;
  const int length = i2d_PublicKey(key.get(), &der);
  Bytes out(der, der + std::max(length, 0));
  OPENSSL_free(der);
  return out;
}

// What a test may change on the default card: whether the map application exists and its records,
// transport state, and the PIN value.
struct CardContents {
  bool certMapApplication = true;
  std::vector<Bytes> mapRecords{};  // EF 80 FF, 32 bytes each
  bool transport = false;
  std::string pin = rightPin;
};

// The application with certificates 0 (plain), 1 (behind the 9-byte header) and 3, the
// public key of key 3, EF 2F02 with the serial number, and the map application.
std::shared_ptr<SimCard> makeCard(Profile p, const CardContents& contents = {}) {
  auto card = std::make_shared<SimCard>();
  card->setAtr(atrOf(p));
  const bool telesec = p == Profile::telesec;
  const std::uint8_t pinReference = telesec ? telesecPin : netKeyPin;
  card->addFile({.path = "3F00/2F02", .data = cat({hex("00 0A"), serial})});
  const Bytes aid = telesec ? hex("D2 76 00 00 66") : hex("D2 76 00 00 03 01 02");
  card->addFile({.path = netKeyDf, .kind = SimFileKind::df, .aid = aid});
  const std::string app = netKeyDf;
  const Bytes cert0 = bytesOf(certOf(p, 0).der());
  const Bytes cert1 = bytesOf(certOf(p, 1).der());
  // Capacity 2048 lets certificate 0 be rewritten in place, as the write test expects without
  // re-creation.
  card->addFile({.path = app + "/C000", .data = cert0, .capacity = 2048});
  // Worked header: a 700-byte certificate gives 705 = 02 C1, because the length counts the five
  // bytes after it as well as the certificate.
  const Bytes header = cat({hex("30 82"), Bytes{static_cast<std::uint8_t>((cert1.size() + 5) >> 8),
                                                 static_cast<std::uint8_t>(cert1.size() + 5)},
                            hex("06 03 55 04 03")});
  card->addFile({.path = app + "/C200", .data = cat({header, cert1})});
  // EF 44B2 holds certificate 3 as plain DER, the same certificate as number 1.
  card->addFile({.path = app + "/44B2", .data = cert1});
  const Key& key1 = keyOf(p, 1);
  // 256 bytes for V5's 2048-bit modulus, 128 for the 1024-bit ones; the exponent is always padded
  // to four bytes.
  const int modulusSize = p == Profile::netKeyV5 ? 256 : 128;
  const Bytes modulus = keyComponent(key1, OSSL_PKEY_PARAM_RSA_N, modulusSize);
  const Bytes exponent = keyComponent(key1, OSSL_PKEY_PARAM_RSA_E, 4);
  // Record 1 holds the modulus and record 2 the exponent. V5 stores the modulus bare and the
  // exponent behind 02 05 00 00; the other profiles use the publicKeyRecord form for both.
  card->addFile({.path = app + "/46B1",
                 .kind = SimFileKind::linearVariable,
                 .records = {p == Profile::netKeyV5 ? modulus : publicKeyRecord(0x01, modulus),
                             p == Profile::netKeyV5 ? cat({hex("02 05 00 00"), exponent})
                                                    : publicKeyRecord(0x02, exponent)}});
  if (contents.certMapApplication) {
    // The map DF, with the ASCII AID MSCP; EF 80FF is all records concatenated and is empty when
    // none are given.
    card->addFile({.path = mapDf, .kind = SimFileKind::df, .aid = bytesOf("MSCP")});
    Bytes map;
    for (const Bytes& r : contents.mapRecords) {
      map = cat({map, r});
    }
    card->addFile({.path = std::string(mapDf) + "/80FF", .data = map});
  }
  SimPinSpec pin{.reference = pinReference, .value = bytesOf(contents.pin)};
  // A transport-state PIN is 000000, the fixture's TransportPin, whatever contents.pin says.
  if (contents.transport) {
    pin.value = bytesOf("000000");
    pin.transport = true;
  }
  card->addPin(pin);
  // Key 80 belongs to certificate 0, and keys 81 to 83 all hold key 1, so certificates 1 and 3
  // verify against the same key.
  card->addKey({.reference = 0x80, .key = keyOf(p, 0).get(), .use = SimAccess::pin(pinReference)});
  for (const std::uint8_t reference : {0x81, 0x82, 0x83}) {
    card->addKey({.reference = reference, .key = key1.get(), .use = SimAccess::pin(pinReference)});
  }
  addTcosCommands(*card, pinReference);
  return card;
}

// A record of EF 80 FF.
Bytes mapRecord(const Bytes& certFile, const Bytes& pubKeyFile, std::uint8_t keyId, const Bytes& aid) {
  // 32 bytes: public-key file id at 3 and 4, key id at 5, certificate file id at 10 and 11, AID
  // length at 17, AID from 18 on. The rest stays zero, and the AID must fit the 14 bytes left.
  Bytes r(32, 0x00);
  std::copy(pubKeyFile.begin(), pubKeyFile.end(), r.begin() + 3);
  r[5] = keyId;
  std::copy(certFile.begin(), certFile.end(), r.begin() + 10);
  r[17] = static_cast<std::uint8_t>(aid.size());
  std::copy(aid.begin(), aid.end(), r.begin() + 18);
  return r;
}

class NetKeyTest : public testing::Test {
 protected:
  void SetUp() override { PkiTestManager::clearLog(); }
  // lastCard_ starts as an empty card, so the scan always has a card, even in tests that track
  // none.
  void TearDown() override {
    EXPECT_TRUE(linesShowingSecrets(*lastCard_, PkiTestManager::log()).empty()) << "a PIN reached the log";
  }
  // Keeps the card for the check that no PIN was logged.
  std::shared_ptr<SimCard> track(std::shared_ptr<SimCard> card) {
    lastCard_ = card;
    return card;
  }

  // The NetKey section's TransportPin 000000 matches the transport PIN makeCard sets;
  // transport-state changes use it.
  PkiTestManager manager_{"[General]\nLogLevel=99\n[NetKey]\nTransportPin=000000\n"};
  std::shared_ptr<SimCard> lastCard_ = std::make_shared<SimCard>();
};

// ---- Detection

TEST_F(NetKeyTest, TheAtrAndTheCardsApplicationPickTheDriver) {
  struct Case {
    const char* name;
    std::shared_ptr<SimCard> card;
    const char* cardName;  // null: no driver
    unsigned variant;
    unsigned minPinLen;
  };
  // Two ATRs that pick no driver; the second is the first without its last byte, shorter than the
  // pattern.
  auto unknown = makeCard(Profile::netKeyV1);
  unknown->setAtr(hex("3B BA 14 00 81 31 86 5D 00 64 05 14 02 02 31 80 90 00 92"));
  auto shortAtr = makeCard(Profile::netKeyV1);
  shortAtr->setAtr(hex("3B BA 14 00 81 31 86 5D 00 64 05 14 02 02 31 80 90 00"));
  // Variant 2 for V1, Telesec and the simulated card, 3 for V5; only the simulated card takes a
  // minimum PIN length of 4.
  const Case cases[] = {
      {"V1 NetKey", makeCard(Profile::netKeyV1), "NetKey Card", 2, 6},
      {"V1 Telesec", makeCard(Profile::telesec), "Telesec PKS", 2, 6},
      {"V5", makeCard(Profile::netKeyV5), "NetKey Card", 3, 6},
      {"simulated", makeCard(Profile::simulated), "NetKey Card", 2, 4},
      {"unknown ATR", unknown, nullptr, 0, 0},
      {"ATR shorter than the pattern", shortAtr, nullptr, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcosSession session(track(c.card));
    ASSERT_NE(session.get(), nullptr);
    ChipCardOs* os = session.reader().GetCardOs();
    // When no pattern matches, the reader has no card OS at all.
    if (c.cardName == nullptr) {
      EXPECT_EQ(os, nullptr);
      continue;
    }
    ASSERT_NE(session.driver<ChipCardOsNetKey>(), nullptr);
    EXPECT_STREQ(os->GetName(), c.cardName);
    // Only the Telesec card gets a ChipCardOsTelesecPks object, yet driver<ChipCardOsNetKey> finds
    // it as well.
    EXPECT_EQ(dynamic_cast<ChipCardOsTelesecPks*>(os) != nullptr, std::string(c.cardName) == "Telesec PKS");
    EXPECT_EQ(session.driver<ChipCardOsNetKey>()->GetVariant(), c.variant);
    EXPECT_EQ(session.driver<ChipCardOsNetKey>()->GetMinPinLen(), c.minPinLen);
    EXPECT_EQ(os->GetSpeedFlag(), 0);
    EXPECT_EQ(session.reader().connectionDepth(), 0);
  }
}

TEST_F(NetKeyTest, TheTcosPatternsAreRegisteredInOrderBeforeTheLaterCards) {
  // Initialises the library only to read its registered card types, and exits before the
  // comparison.
  QelPkiInit(0, 0, nullptr);
  std::vector<std::string> names;
  for (const auto& type : QelPkiManager::Instance()->GetCardOsList()) {
    // Only the two TCOS factories are kept, in registration order.
    if (type.factory == &CreateNetKeyOs || type.factory == &CreateTelesecPksOs) {
      names.push_back(type.name);
    }
  }
  QelPkiExit();
  // Detection tries the last registered pattern first.
  const std::vector<std::string> expected{"NetKey Simulated Card", "NetKey Card (V5)", "NetKey Card (V4)",
                                          "NetKey Card (V3)",      "NetKey Card (V2)", "NetKey Card (V1)",
                                          "Telesec PKS (V2)",      "Telesec PKS (V2)", "Telesec PKS (V1)"};
  EXPECT_EQ(names, expected);
}

TEST_F(NetKeyTest, TheSerialNumberIsNineteenHexCharacters) {
  TcosSession session(track(makeCard(Profile::netKeyV1)));
  char text[64] = {};
  ASSERT_EQ(QelPkiGetSerialNumber(session.get(), text), 1);
  // The ten serial bytes give 20 lower-case hex digits; the driver returns the first 19.
  EXPECT_STREQ(text, "0123456789abcdef103");
  EXPECT_EQ(session.reader().connectionDepth(), 0);
}

// ---- PINs

TEST_F(NetKeyTest, ARefusedPinGivesErrRetriesAndMessageByStatusWord) {
  struct Case {
    std::uint16_t status;
    int err;
    int retries;
    const char* text;
  };
  // Each status word sets its err, retries and text: 63C2 gives err 11 with two retries, 6983 err
  // 12, 6985 err 23, and 6A80 err 13 with the word in the text.
  const Case cases[] = {
      {0x63C2, 11, 2, "Wrong PIN! You have another 2 retries."},
      {0x6983, 12, 0, "PIN locked!"},
      {0x6985, 23, 0, "Access not allowed!"},
      {0x6A80, 13, 0, "Chipcard Error 6a80 !"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TcosSession session(track(makeCard(Profile::netKeyV1)));
    ASSERT_NE(session.driver<ChipCardOsNetKey>(), nullptr);
    int err = 0;
    ASSERT_EQ(session.checkPin(rightPin, &err), 1);  // kept, then lost with the refusal
    // times 1: only the next VERIFY gets the status, and the card then answers normally again.
    session.card().addFault({.commandPrefix = hex("00 20 00 00"), .status = c.status, .times = 1});
    EXPECT_EQ(session.checkPin(rightPin, &err), 0);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(session.driver<ChipCardOsNetKey>()->GetPinRetries(), c.retries);
    EXPECT_EQ(session.driver<ChipCardOsNetKey>()->GetLastStatusWord(), c.status);
    EXPECT_EQ(session.errorText(), c.text);
    char kept[65] = {};
    // After the refusal no PIN is kept, so GetPin gives 0.
    EXPECT_EQ(session.driver<ChipCardOsNetKey>()->GetPin(0, kept, sizeof kept), 0);
  }
}

TEST_F(NetKeyTest, PinLengthsAreCheckedBeforeTheCardIsAsked) {
  struct Case {
    Profile profile;
    std::string cardPin;
    std::string pin;
    int result;
    int err;
  };
  // The length check precedes any VERIFY: the 0x20 count equals the result, one command on success
  // and none on a refusal with err 14.
  const Case cases[] = {
      {Profile::netKeyV1, "12345", "12345", 0, 14},     // shorter than 6
      {Profile::simulated, "12345", "12345", 1, 0},     // the simulated card takes 4
      {Profile::simulated, "123", "123", 0, 14},
      {Profile::netKeyV1, rightPin, std::string(64, '1'), 0, 14},  // over 63: no one-byte Lc
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pin);
    TcosSession session(track(makeCard(c.profile, {.pin = c.cardPin})));
    ASSERT_NE(session.driver<ChipCardOsNetKey>(), nullptr);
    session.card().clearLog();
    int err = -1;
    EXPECT_EQ(session.checkPin(c.pin, &err), c.result);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(countCommands(session.card(), 0x20), c.result);
  }
}

TEST_F(NetKeyTest, TheTelesecCardVerifiesPin81InItsApplicationAndKeepsThePinOnRefusal) {
  TcosSession session(track(makeCard(Profile::telesec)));
  ASSERT_NE(session.driver<ChipCardOsNetKey>(), nullptr);
  int err = 0;
  ASSERT_EQ(session.checkPin(rightPin, &err), 1) << err;
  const auto commands = session.card().commands();
  const auto verify = std::find_if(commands.begin(), commands.end(), [](const Bytes& a) { return isCommand(a, 0, 0x20); });
  ASSERT_NE(verify, commands.end());
  // The Telesec card verifies reference 81, only after the command that selects DF01, so the PIN
  // is checked in its application.
  EXPECT_EQ(Bytes(verify->begin(), verify->begin() + 4), hex("00 20 00 81"));
  ASSERT_GE(verify - commands.begin(), 2);
  EXPECT_EQ(*(verify - 1), hex("00 A4 08 0C 02 DF 01"));

  // GetData runs the kept PIN's check: a refusal there leaves the PIN kept.
  session.card().addFault({.commandPrefix = hex("00 20 00 81"), .status = 0x63C1, .times = 1});
  Bytes buffer(16);
  int length = static_cast<int>(buffer.size());
  EXPECT_EQ(QelPkiGetData(session.get(), ChipCardOsNetKey::dataChallenge, 0, buffer.data(), &length, &err), 0);
  EXPECT_EQ(err, 11);
  char kept[65] = {};
  EXPECT_EQ(session.driver<ChipCardOsNetKey>()->GetPin(0, kept, sizeof kept), 1);
}

TEST_F(NetKeyTest, IsNullPinReadsTheTransportStateFromADatalessVerify) {
  struct Case {
    const char* name;
    bool transport;
    std::optional<std::uint16_t> status;
    int result;
    int isNull;
    int locked;
  };
  // A dataless VERIFY tells the state: transport gives isNull 1, a normal PIN 0, 6983 locked 1; a
  // 90 00 answer fails the call and sets both outputs to 0.
  const Case cases[] = {
      {"transport", true, std::nullopt, 1, 1, 0},
      {"tries left", false, std::nullopt, 1, 0, 0},
      {"blocked", false, 0x6983, 1, 0, 1},
      {"answered 90 00", false, 0x9000, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcosSession session(track(makeCard(Profile::netKeyV1, {.transport = c.transport})));
    ASSERT_NE(session.driver<ChipCardOsNetKey>(), nullptr);
    if (c.status) {
      session.card().addFault({.commandPrefix = hex("00 20 00 00"), .status = *c.status, .times = 1});
    }
    int isNull = -1;
    int locked = -1;
    EXPECT_EQ(QelPkiIsNullPin(session.get(), 0, &isNull, &locked), c.result);
    EXPECT_EQ(isNull, c.isNull);
    EXPECT_EQ(locked, c.locked);
  }
}

TEST_F(NetKeyTest, ChangePinTakesTheFormOfTheCardAndItsState) {
  struct Case {
    const char* name;
    Profile profile;
    bool transport;
    std::string oldPin;
    std::string newPin;
    int result;
    int err;
    Bytes header;  // of the CHANGE REFERENCE DATA sent; empty: none sent
  };
  // V1 changes after the old PIN with P1 01, V5 with P1 00, and a transport change also uses P1
  // 00. A wrong old PIN gives err 11 and new PINs of 17 or 5 digits give err 14, none sending a
  // change.
  const Case cases[] = {
      {"first generation", Profile::netKeyV1, false, rightPin, "654321", 1, 0, hex("00 24 01 00")},
      {"second generation", Profile::netKeyV5, false, rightPin, "654321", 1, 0, hex("00 24 00 00")},
      {"transport PIN", Profile::netKeyV1, true, "", "654321", 1, 0, hex("00 24 00 00")},
      {"wrong old PIN", Profile::netKeyV1, false, "999999", "654321", 0, 11, {}},
      {"new PIN of 17", Profile::netKeyV1, false, rightPin, std::string(17, '7'), 0, 14, {}},
      {"new PIN of 5", Profile::netKeyV1, false, rightPin, "76543", 0, 14, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcosSession session(track(makeCard(c.profile, {.transport = c.transport})));
    ASSERT_NE(session.driver<ChipCardOsNetKey>(), nullptr);
    session.card().clearLog();
    int err = -1;
    EXPECT_EQ(QelPkiChangePin(session.get(), 0, c.oldPin.c_str(), c.newPin.c_str(), &err), c.result);
    EXPECT_EQ(err, c.err);
    const auto commands = session.card().commands();
    const auto change =
        std::find_if(commands.begin(), commands.end(), [](const Bytes& a) { return isCommand(a, 0, 0x24); });
    // A refused change leaves the card's PIN as it was: 000000 in transport state, rightPin
    // otherwise.
    if (c.header.empty()) {
      EXPECT_EQ(change, commands.end());
      EXPECT_EQ(session.card().pinValue(netKeyPin), bytesOf(c.transport ? "000000" : rightPin));
      continue;
    }
    ASSERT_NE(change, commands.end());
    EXPECT_EQ(Bytes(change->begin(), change->begin() + 4), c.header);
    EXPECT_EQ(session.card().pinValue(netKeyPin), bytesOf(c.newPin));
    // A successful change also ends transport state.
    EXPECT_FALSE(session.card().pinInTransportState(netKeyPin));
    EXPECT_EQ(session.reader().connectionDepth(), 0);
  }
}

TEST_F(NetKeyTest, WithoutAConfiguredTransportPinTheTransportChangeSendsNothing) {
  // The fixture's manager is destroyed first, so the local settings without a TransportPin are the
  // ones in force.
  manager_.destroy();
  PkiTestManager manager("[General]\nLogLevel=99\n");
  TcosSession session(track(makeCard(Profile::netKeyV1, {.transport = true})));
  ASSERT_NE(session.driver<ChipCardOsNetKey>(), nullptr);
  int err = -1;
  // The empty old PIN of a transport change has no configured value to replace it.
  EXPECT_EQ(QelPkiChangePin(session.get(), 0, "", "654321", &err), 0);
  EXPECT_EQ(err, 13);
  EXPECT_EQ(countCommands(session.card(), 0x24), 0);
  EXPECT_TRUE(session.card().pinInTransportState(netKeyPin));
}

TEST_F(NetKeyTest, UnblockingIsNotOffered) {
  TcosSession session(track(makeCard(Profile::netKeyV1)));
  int err = -1;
  EXPECT_EQ(QelPkiUnblockPin(session.get(), 0, "12345678", "654321", &err), 0);
  EXPECT_EQ(err, 1);
  EXPECT_EQ(session.errorText(), "Not supported!");
}

// ---- Certificates and the certificate map

TEST_F(NetKeyTest, CertificatesAreReadWithOrWithoutTheirHeader) {
  // For each profile, number 0 is read from plain C000, 1 from C200 behind its header, and 3 from
  // 44B2.
  for (const Profile p : {Profile::netKeyV1, Profile::netKeyV5, Profile::telesec}) {
    TcosSession session(track(makeCard(p)));
    ASSERT_NE(session.driver<ChipCardOsNetKey>(), nullptr);
    EXPECT_EQ(session.cert(0), bytesOf(certOf(p, 0).der()));
    EXPECT_EQ(session.cert(1), bytesOf(certOf(p, 1).der()));  // after 30 82 LL LL 06 03 55 04 03
    EXPECT_EQ(session.cert(3), bytesOf(certOf(p, 1).der()));
    EXPECT_EQ(session.reader().connectionDepth(), 0);
  }
}

TEST_F(NetKeyTest, CertificateFilesAndNumbersThatAreRefused) {
  const Bytes good = bytesOf(certOf(Profile::netKeyV1, 0).der());
  // Only the first byte changes, to 31, so everything after it still matches a good certificate.
  Bytes badTag = good;
  badTag[0] = 0x31;
  const Bytes tooLong = cat({hex("30 82 0F 9D"), Bytes(200, 0x01)});  // 3997 + 4 bytes
  // A length field of 16 with 16 filler bytes: its length is consistent, yet it is no certificate.
  // The case expects result 1 with no bytes.
  Bytes notDer = cat({hex("30 82 00 10"), Bytes(16, 0x05)});
  struct Case {
    const char* name;
    Bytes file;
    int nr;
    int capacity;
    int result;
    std::size_t length;
  };
  // A buffer one byte under the certificate size is refused; numbers 5 and 10 have no entry on
  // this card and log the wrong-number line.
  const Case cases[] = {
      {"first byte 31", badTag, 0, 4096, 0, 0},
      {"length field over the limit", tooLong, 0, 8192, 0, 0},
      {"larger than the caller's buffer", good, 0, static_cast<int>(good.size()) - 1, 0, 0},
      {"certificate number 10", good, 10, 4096, 0, 0},
      {"a number without a map entry", good, 5, 4096, 0, 0},
      {"not a certificate: 1 and no bytes", notDer, 0, 4096, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto card = makeCard(Profile::netKeyV1);
    // Each case replaces C000, the file of certificate 0.
    card->setFileData(std::string(netKeyDf) + "/C000", c.file);
    TcosSession session(track(card));
    ASSERT_NE(session.driver<ChipCardOsNetKey>(), nullptr);
    int result = -1;
    EXPECT_EQ(session.cert(c.nr, c.capacity, &result).size(), c.length);
    EXPECT_EQ(result, c.result);
    // Numbers of 4 and above have no entry here, since the map file is empty, and are checked by
    // log line and error text.
    if (c.nr >= 4) {
      EXPECT_TRUE(PkiTestManager::logged("1: NETKEY: Get Cert wrong nummer"));
      EXPECT_EQ(session.errorText(), "Certificate could not be found!");
    }
  }
}

TEST_F(NetKeyTest, TheCardsMapAddsEntriesAfterTheBuiltInOnes) {
  const Bytes aid = hex("D2 76 00 00 03 01 02");
  Bytes empty = mapRecord(hex("C0 00"), hex("45 31"), 0x80, aid);
  // Byte 2 is set to FF; with the expectation for entry 4, this record adds no entry.
  empty[2] = 0xFF;
  // The second record repeats built-in C000 with key 80 and adds none, so the third, C010 with key
  // 84, becomes entry 4.
  std::vector<Bytes> records{empty, mapRecord(hex("C0 00"), hex("45 31"), 0x80, aid),  // already built in
                             mapRecord(hex("C0 10"), hex("45 31"), 0x84, aid)};
  // Ten more records with files C1 00 to C1 09; entries end at 9, so only C1 00 to C1 04 find
  // room, as entry 9 shows.
  for (int i = 0; i < 10; ++i) {  // more than the map holds
    records.push_back(mapRecord(Bytes{0xC1, static_cast<std::uint8_t>(i)}, hex("45 31"), 0x85, aid));
  }
  auto card = makeCard(Profile::netKeyV1, {.mapRecords = records});
  // C010 holds certificate 1, so reading entry 4 returns it.
  card->addFile({.path = std::string(netKeyDf) + "/C010", .data = bytesOf(certOf(Profile::netKeyV1, 1).der())});
  TcosSession session(track(card));
  ChipCardOsNetKey* driver = session.driver<ChipCardOsNetKey>();
  ASSERT_NE(driver, nullptr);
  EXPECT_EQ(session.cert(4), bytesOf(certOf(Profile::netKeyV1, 1).der()));
  const NetKeyCertMapEntry* fifth = driver->GetCertMapEntry(4);
  ASSERT_NE(fifth, nullptr);
  EXPECT_EQ(fifth->keyId, 0x84);
  const NetKeyCertMapEntry* last = driver->GetCertMapEntry(9);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->certFile[0], 0xC1);
  EXPECT_EQ(last->certFile[1], 0x04);  // five of the ten extra records found room
  EXPECT_EQ(driver->GetCertMapEntry(10), nullptr);
}

TEST_F(NetKeyTest, WithoutTheMapApplicationTheFallbackEntriesFollowTheBuiltInOnes) {
  TcosSession session(track(makeCard(Profile::netKeyV1, {.certMapApplication = false})));
  ChipCardOsNetKey* driver = session.driver<ChipCardOsNetKey>();
  ASSERT_NE(driver, nullptr);
  // Without the map DF, entries 4 to 6 come from a fallback list; entry 4 has key 83 and an AID
  // other than the application's.
  const NetKeyCertMapEntry* entry = driver->GetCertMapEntry(4);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->certFile[0], 0x43);
  EXPECT_EQ(entry->certFile[1], 0x52);
  EXPECT_EQ(entry->keyId, 0x83);
  EXPECT_EQ(Bytes(entry->aid.begin(), entry->aid.begin() + entry->aidLen), hex("D2 76 00 01 05 00 02"));
  ASSERT_NE(driver->GetCertMapEntry(6), nullptr);
  EXPECT_EQ(driver->GetCertMapEntry(7), nullptr);
  EXPECT_EQ(session.reader().connectionDepth(), 0);
}

TEST_F(NetKeyTest, AMapFileReadWithoutDataEndsTheRead) {
  auto card = makeCard(Profile::netKeyV1, {.mapRecords = {mapRecord(hex("C0 10"), hex("45 31"), 0x84,
                                                                    hex("D2 76 00 00 03 01 02"))}});
  // The map file's read is answered 90 00 with no data.
  card->addFault({.commandPrefix = hex("00 B0 00 00"), .response = hex("90 00")});
  TcosSession session(track(card));
  ASSERT_NE(session.driver<ChipCardOsNetKey>(), nullptr);
  // The empty answer ends the read: no entry follows the built-in ones, and at most two reads are
  // sent.
  EXPECT_EQ(session.driver<ChipCardOsNetKey>()->GetCertMapEntry(4), nullptr);
  EXPECT_NE(session.driver<ChipCardOsNetKey>()->GetCertMapEntry(0), nullptr);
  EXPECT_LE(countCommands(session.card(), 0xB0), 2);
}

// ---- Private-key operations

// The DigestInfo of a SHA-256 hash.
Bytes digestInfo() { return cat({hex("30 31 30 0d 06 09 60 86 48 01 65 03 04 02 01 05 00 04 20"), Bytes(32, 0xAB)}); }

// Checks a PKCS#1 v1.5 signature over the given bytes as they stand, a DigestInfo here, with no
// hash applied by OpenSSL.
bool verifies(const Key& key, const Bytes& signature, const Bytes& signedData) {
  qel::mivera::OpenSslPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
         EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
         EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), signedData.data(), signedData.size()) == 1;
}

TEST_F(NetKeyTest, SignaturesOfEachCertificateAndGenerationVerify) {
  struct Case {
    Profile profile;
    int certNr;
    int key;
    Bytes mse;  // the security environment sent before the signature; empty: none
  };
  // Certificate 0 signs with no security environment; 1 and 3 name keys 81 and 83. V1 and Telesec
  // send C1 B8 with 10, V5 41 B8 with 0A, and V5's certificate 3 only the key.
  const Case cases[] = {
      {Profile::netKeyV1, 0, 0, {}},
      {Profile::netKeyV1, 1, 1, hex("00 22 C1 B8 06 80 01 10 84 01 81")},
      {Profile::netKeyV1, 3, 1, hex("00 22 C1 B8 06 80 01 10 84 01 83")},
      {Profile::netKeyV5, 0, 0, {}},
      {Profile::netKeyV5, 1, 1, hex("00 22 41 B8 06 80 01 0A 84 01 81")},
      {Profile::netKeyV5, 3, 1, hex("00 22 41 B8 03 84 01 83")},
      {Profile::telesec, 1, 1, hex("00 22 C1 B8 06 80 01 10 84 01 81")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.profile)) + " cert " + std::to_string(c.certNr));
    TcosSession session(track(makeCard(c.profile)));
    ASSERT_NE(session.driver<ChipCardOsNetKey>(), nullptr);
    int err = -1;
    ASSERT_EQ(session.checkPin(rightPin, &err), 1) << err;
    session.card().clearLog();
    // 512 bytes hold a signature of either generation, 128 or 256 bytes.
    Bytes signature(512);
    int length = static_cast<int>(signature.size());
    const Bytes in = digestInfo();
    ASSERT_EQ(QelPkiRsaPrivateEncrypt(session.get(), c.certNr, in.data(), static_cast<int>(in.size()),
                                      signature.data(), &length, &err),
              1)
        << err;
    signature.resize(static_cast<std::size_t>(length));
    EXPECT_TRUE(verifies(keyOf(c.profile, c.key), signature, in));
    const auto commands = session.card().commands();
    // At most one environment is sent, and none for certificate 0.
    EXPECT_EQ(countCommands(session.card(), 0x22), c.mse.empty() ? 0 : 1);
    if (!c.mse.empty()) {
      EXPECT_NE(std::find(commands.begin(), commands.end(), c.mse), commands.end());
    }
    EXPECT_EQ(session.reader().connectionDepth(), 0);
  }
}

TEST_F(NetKeyTest, PrivateKeyOperationsThatAreRefused) {
  struct Case {
    const char* name;
    Profile profile;
    int certNr;
    int inLength;
    int capacity;
    bool decipher;
    int err;
    bool psoSent;
  };
  // 246 bytes for V5 give err 56 before PSO; a 127-byte buffer for a 128-byte signature gives err
  // 66 after it, for certificates 0 and 1; inputs of 256 and 255 bytes give err 14; certificate 7
  // gives err 53.
  const Case cases[] = {
      {"246 bytes for the 2048-bit block", Profile::netKeyV5, 1, 246, 512, false, 56, false},
      {"an answer larger than the buffer", Profile::netKeyV1, 0, 51, 127, false, 66, true},
      {"an answer larger than the buffer, second form", Profile::netKeyV1, 1, 51, 127, false, 66, true},
      {"input that does not fit Lc", Profile::netKeyV1, 0, 256, 512, false, 14, false},
      {"a cryptogram that does not fit Lc", Profile::netKeyV1, 1, 255, 512, true, 14, false},
      {"certificate without a map entry", Profile::netKeyV1, 7, 51, 512, false, 53, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcosSession session(track(makeCard(c.profile)));
    ASSERT_NE(session.driver<ChipCardOsNetKey>(), nullptr);
    int err = -1;
    ASSERT_EQ(session.checkPin(rightPin, &err), 1);
    session.card().clearLog();
    Bytes in(static_cast<std::size_t>(c.inLength), 0x01);
    // Sixteen guard bytes past capacity, all 0xEE, show the output untouched even beyond the
    // length given.
    Bytes out(static_cast<std::size_t>(c.capacity) + 16, 0xEE);
    int length = c.capacity;
    const int result =
        c.decipher ? QelPkiRsaPrivateDecrypt(session.get(), c.certNr, in.data(), c.inLength, nullptr, out.data(),
                                             &length, &err)
                   : QelPkiRsaPrivateEncrypt(session.get(), c.certNr, in.data(), c.inLength, out.data(), &length, &err);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(err, c.err);
    // Every refusal also sets the length to 0.
    EXPECT_EQ(length, 0);
    EXPECT_EQ(countCommands(session.card(), 0x2A) > 0, c.psoSent);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0xEE; }));
  }
}

// Every failing operation says why, the card's refusals by their status word: err, text, and
// no output.
TEST_F(NetKeyTest, FailingOperationsReportWhy) {
  // Installs a handler that answers every command with instruction ins with the fixed status word.
  const auto refuse = [](SimCard& card, std::uint8_t ins, const char* status) {
    card.onCommand(ins, [status](SimCard&, const SimCommand&) -> std::optional<Bytes> { return hex(status); });
  };
  struct Case {
    const char* what;
    bool pinChecked;
    std::function<FailureReport(TcosSession&)> run;
    int err;  // 0: any but 0
    const char* text;
  };
  const Case cases[] = {
      {"a signature the card refuses", true,
       [&](TcosSession& s) {
         refuse(s.card(), 0x2A, "69 84");
         return signHashReport(*s.get(), 0);
       },
       qel::pki::errKeyOperation, "Chipcard Error 6984 !"},
      {"a security environment the card refuses", true,
       [&](TcosSession& s) {
         refuse(s.card(), 0x22, "6A 88");
         return signHashReport(*s.get(), 1);
       },
       qel::pki::errKeyOperation, "Chipcard Error 6a88 !"},
      {"signing without a PIN", false, [](TcosSession& s) { return signHashReport(*s.get(), 0); },
       qel::pki::errWrongPin, "Wrong PIN"},
      {"a certificate number outside the map", true, [](TcosSession& s) { return getCertReport(*s.get(), 7); }, 0,
       "Certificate could not be found!"},
      {"a data type the card does not know", true, [](TcosSession& s) { return getDataReport(*s.get(), 77, 0); },
       qel::pki::errNotSupported, "Not supported!"},
      {"a PIN check after the card is pulled", false,
       [](TcosSession& s) {
         // The card is pulled before the check, so the reader connection fails first.
         s.reader().pullCard();
         return checkPinReport(*s.get(), 0, rightPin.c_str());
       },
       qel::pki::errNoCardConnection, "Chipcard inserted incorrectly or not readable!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TcosSession session(track(makeCard(Profile::netKeyV1)));
    ASSERT_NE(session.driver<ChipCardOsNetKey>(), nullptr);
    int err = -1;
    if (c.pinChecked) {
      ASSERT_EQ(session.checkPin(rightPin, &err), 1);
    }
    // The failure's err must match (0 meaning any non-zero), and so must its error text.
    expectReportedFailure(c.run(session), c.err, c.text);
  }
}

TEST_F(NetKeyTest, DecipheringReturnsWhatWasEnciphered) {
  TcosSession session(track(makeCard(Profile::netKeyV1)));
  int err = -1;
  ASSERT_EQ(session.checkPin(rightPin, &err), 1);
  const Bytes secret = hex("00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF");
  // Enciphers with key 1's public half, PKCS#1 v1.5, the key the card uses for certificate 1.
  qel::mivera::OpenSslPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(keyOf(Profile::netKeyV1, 1).get(), nullptr));
  // 256 bytes is more than the 128-byte cryptogram of a 1024-bit key; size is trimmed to what
  // OpenSSL wrote.
  Bytes cryptogram(256);
  std::size_t size = cryptogram.size();
  ASSERT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 1);
  ASSERT_EQ(EVP_PKEY_encrypt(ctx.get(), cryptogram.data(), &size, secret.data(), secret.size()), 1);
  cryptogram.resize(size);
  Bytes plain(128);
  int length = static_cast<int>(plain.size());
  ASSERT_EQ(QelPkiRsaPrivateDecrypt(session.get(), 1, cryptogram.data(), static_cast<int>(cryptogram.size()), nullptr,
                                    plain.data(), &length, &err),
            1)
      << err;
  plain.resize(static_cast<std::size_t>(length));
  EXPECT_EQ(plain, secret);
  // Deciphering sends the same environment as a V1 signature with certificate 1, key 81.
  EXPECT_TRUE(std::find(session.card().commands().begin(), session.card().commands().end(),
                        hex("00 22 C1 B8 06 80 01 10 84 01 81")) != session.card().commands().end());
}

TEST_F(NetKeyTest, WithoutAKeptPinNothingIsSigned) {
  TcosSession session(track(makeCard(Profile::netKeyV1)));
  ASSERT_NE(session.driver<ChipCardOsNetKey>(), nullptr);
  Bytes out(256);
  int length = static_cast<int>(out.size());
  int err = -1;
  const Bytes in = digestInfo();
  EXPECT_EQ(QelPkiRsaPrivateEncrypt(session.get(), 0, in.data(), static_cast<int>(in.size()), out.data(), &length,
                                    &err),
            0);
  // With no PIN kept the driver stops before the signature command and closes the reader again.
  EXPECT_EQ(countCommands(session.card(), 0x2A), 0);
  EXPECT_EQ(session.reader().connectionDepth(), 0);
}

// ---- Public key, user data, the write side

TEST_F(NetKeyTest, ThePublicKeyIsReadFromItsRecordsInBothGenerations) {
  for (const Profile p : {Profile::netKeyV1, Profile::netKeyV5}) {
    TcosSession session(track(makeCard(p)));
    int err = -1;
    ASSERT_EQ(session.checkPin(rightPin, &err), 1);
    Bytes key(1024);
    int length = static_cast<int>(key.size());
    // Data type 2, number 3 gives key 3's public key, built from EF 46B1's two records in PKCS#1
    // form.
    ASSERT_EQ(QelPkiGetData(session.get(), 2, 3, key.data(), &length, &err), 1) << err;
    key.resize(static_cast<std::size_t>(length));
    EXPECT_EQ(key, rsaPublicKey(keyOf(p, 1)));
    // A 10-byte buffer cannot hold the key: result 0 and length 0.
    length = 10;
    EXPECT_EQ(QelPkiGetData(session.get(), 2, 3, key.data(), &length, &err), 0);
    EXPECT_EQ(length, 0);
  }
}

TEST_F(NetKeyTest, UserDataRoundTripAndAStoredLengthLargerThanTheBuffer) {
  TcosSession session(track(makeCard(Profile::netKeyV1)));
  int err = -1;
  ASSERT_EQ(session.checkPin(rightPin, &err), 1);
  // 300 bytes of i * 7 mod 256, too many for one length byte, so the stored length needs two.
  Bytes data(300);
  for (std::size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<std::uint8_t>(i * 7);
  }
  for (int round = 0; round < 2; ++round) {  // the second write replaces the file
    ASSERT_EQ(QelPkiUpdateData(session.get(), ChipCardOsNetKey::dataUserData, 2, data.data(), static_cast<int>(data.size()), &err), 1) << round;
  }
  const auto file = session.card().fileData(std::string(netKeyDf) + "/CC02");
  ASSERT_TRUE(file);
  // 300 = 0x012C, stored low byte first as 2C 01.
  EXPECT_EQ(Bytes(file->begin(), file->begin() + 2), hex("2C 01"));
  Bytes back(400);
  int length = static_cast<int>(back.size());
  ASSERT_EQ(QelPkiGetData(session.get(), ChipCardOsNetKey::dataUserData, 2, back.data(), &length, &err), 1);
  back.resize(static_cast<std::size_t>(length));
  EXPECT_EQ(back, data);

  // One byte short of the stored 300: refused, and the buffer stays untouched.
  Bytes small(299, 0xEE);
  length = static_cast<int>(small.size());
  EXPECT_EQ(QelPkiGetData(session.get(), ChipCardOsNetKey::dataUserData, 2, small.data(), &length, &err), 0);
  EXPECT_TRUE(std::all_of(small.begin(), small.end(), [](std::uint8_t b) { return b == 0xEE; }));
}

TEST_F(NetKeyTest, AChallengeIsAtMost24Bytes) {
  TcosSession session(track(makeCard(Profile::netKeyV1)));
  int err = -1;
  ASSERT_EQ(session.checkPin(rightPin, &err), 1);
  session.card().clearLog();
  // 40 bytes asked for; the driver caps the challenge at 24 and leaves the rest as it was.
  Bytes challenge(40, 0xEE);
  int length = static_cast<int>(challenge.size());
  ASSERT_EQ(QelPkiGetData(session.get(), ChipCardOsNetKey::dataChallenge, 0, challenge.data(), &length, &err), 1);
  EXPECT_EQ(length, 24);
  const auto commands = session.card().commands();
  // 18 hex is the 24 bytes asked of the card.
  EXPECT_NE(std::find(commands.begin(), commands.end(), hex("00 84 00 00 18")), commands.end());
  EXPECT_TRUE(std::all_of(challenge.begin() + 24, challenge.end(), [](std::uint8_t b) { return b == 0xEE; }));
}

TEST_F(NetKeyTest, CertificatesAreWrittenAndReadBack) {
  // A new certificate on key 0, written to each number in turn.
  const Bytes fresh = bytesOf(CertBuilder().subject("/CN=Written").key(keyOf(Profile::netKeyV1, 0)).build().der());
  struct Case {
    const char* name;
    Profile profile;
    int certNr;
    bool recreated;
  };
  // Certificate 0 fits its 2048-byte C000 and is written in place; 3 on V1 and 2 on V5 are
  // re-created first.
  const Case cases[] = {
      {"into the existing file", Profile::netKeyV1, 0, false},
      {"re-created, first generation", Profile::netKeyV1, 3, true},
      {"re-created, second generation", Profile::netKeyV5, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcosSession session(track(makeCard(c.profile)));
    int err = -1;
    ASSERT_EQ(session.checkPin(rightPin, &err), 1);
    session.card().clearLog();
    ASSERT_EQ(QelPkiUpdateData(session.get(), 1, c.certNr, fresh.data(), static_cast<int>(fresh.size()), &err), 1);
    // Re-creation sends one 0xE0 command, followed by a 0xEE only on V1.
    EXPECT_EQ(countCommands(session.card(), 0xE0), c.recreated ? 1 : 0);
    EXPECT_EQ(countCommands(session.card(), 0xEE), c.recreated && c.profile == Profile::netKeyV1 ? 1 : 0);
    int writes = 0;
    for (const Bytes& a : session.card().commands()) {
      if (isCommand(a, 0x00, 0xD6)) {
        ++writes;
        // a[4] is the command's length byte: no piece exceeds 128 bytes.
        EXPECT_LE(a[4], 128);
      }
    }
    // The number of pieces is the size rounded up to 128-byte units; for example, a 700-byte
    // certificate takes 6.
    EXPECT_EQ(writes, static_cast<int>((fresh.size() + 127) / 128));
    EXPECT_EQ(session.cert(c.certNr), fresh);
  }
}

// A write deletes the file it re-creates. A write that is refused (data the file cannot take,
// a certificate without a creation file id, a key the files cannot hold; no template for the
// file on this generation, or a key number whose files the templates do not make; offsets
// past what UPDATE BINARY addresses) deletes and writes nothing, and the old files read back
// as they were.
TEST_F(NetKeyTest, WritesThatAreRefusedLeaveTheOldFiles) {
  // One byte over the 1024-byte certificate limit.
  const Bytes large(1025, 0x30);
  const Bytes key = bytesOf(keyOf(Profile::netKeyV1, 0).privateDer());  // components the files take
  const Bytes pastOffsets(0x8001, 0x30);  // the last piece would start at 8000
  struct Case {
    const char* name;
    Profile profile;
    int type;
    int nr;
    Bytes data;
    int err;
    const char* text;  // null: the key's format is logged
  };
  // A 1025-byte certificate gives err 56; number 4 without a file id and keys the files cannot
  // hold give err 52; V5 user data or keys and key 1 give err 1; offsets past 8000 give err 56.
  const Case cases[] = {
      {"a certificate over 1024 bytes", Profile::netKeyV1, 1, 0, large, 56, "Certificate to long!"},
      {"re-creation without a file id", Profile::netKeyV1, 1, 4, large, 52, "Certificate could not be found!"},
      {"a key that is no RSA key", Profile::netKeyV1, 4, 3, bytesOf(Key::sharedEc(0).privateDer()), 52, nullptr},
      {"a key with 2048-bit components", Profile::netKeyV1, 4, 3, bytesOf(Key::sharedRsa(0).privateDer()), 52,
       nullptr},
      {"user data on the second generation", Profile::netKeyV5, ChipCardOsNetKey::dataUserData, 2, Bytes(20, 0x42), 1,
       "Not supported!"},
      {"user data past what UPDATE BINARY addresses", Profile::netKeyV1, ChipCardOsNetKey::dataUserData, 2,
       pastOffsets, 56, "UpdateData failed!"},
      {"a re-created certificate past what UPDATE BINARY addresses", Profile::netKeyV1, 1, 3, pastOffsets, 56,
       "Certificate to long!"},
      {"a key on the second generation", Profile::netKeyV5, 4, 3, key, 1, "Not supported!"},
      {"key 1, whose files the templates do not make", Profile::netKeyV1, 4, 1, key, 1, "Not supported!"},
  };
  const std::string userDataFile = std::string(netKeyDf) + "/CC02";
  const std::string keyFile = std::string(netKeyDf) + "/6102";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the map DF; user-data file CC02 and key file 6102 are added to check that both stay
    // unchanged.
    auto card = makeCard(c.profile, {.certMapApplication = false});
    card->addFile({.path = userDataFile, .data = cat({hex("08 00"), bytesOf("old data")})});
    card->addFile({.path = keyFile, .kind = SimFileKind::linearVariable, .records = {hex("01 03 00 AA BB")}});
    TcosSession session(track(card));
    int err = -1;
    ASSERT_EQ(session.checkPin(rightPin, &err), 1);
    // Reads user data 2 and returns nothing when the read fails.
    const auto readUserData = [&] {
      Bytes data(64);
      int length = static_cast<int>(data.size());
      const int result = QelPkiGetData(session.get(), ChipCardOsNetKey::dataUserData, 2, data.data(), &length, &err);
      data.resize(result != 0 ? static_cast<std::size_t>(length) : 0);
      return data;
    };
    ASSERT_EQ(readUserData(), bytesOf("old data"));
    const Bytes cert0 = session.cert(0);
    const Bytes cert3 = session.cert(3);
    ASSERT_FALSE(cert0.empty() || cert3.empty());
    // Snapshot of 6102's records before the write attempt.
    const auto keyRecords = session.card().fileRecords(keyFile);
    session.card().clearLog();
    // Counts the exact format line; a before-and-after count is needed because the log is cleared
    // only in SetUp, not between cases.
    const auto formatLines = [] {
      const auto lines = PkiTestManager::log();
      return std::count(lines.begin(), lines.end(), "1: NETKEY: wrong key format");
    };
    const auto formatLinesBefore = formatLines();

    EXPECT_EQ(QelPkiUpdateData(session.get(), c.type, c.nr, c.data.data(), static_cast<int>(c.data.size()), &err), 0);
    EXPECT_EQ(err, c.err);
    if (c.text != nullptr) {
      EXPECT_EQ(session.errorText(), c.text);
    } else {
      EXPECT_EQ(formatLines(), formatLinesBefore + 1);
    }
    // None of the five writing and deleting instructions reach the card.
    for (const std::uint8_t ins : {0xE4, 0xE0, 0xD6, 0xE2, 0xEE}) {
      EXPECT_EQ(countCommands(session.card(), ins), 0) << std::hex << int{ins};
    }
    // Read back in the application of certificate 0 (the refused write made its number current).
    ASSERT_EQ(session.checkPin(rightPin, &err), 1);
    EXPECT_EQ(readUserData(), bytesOf("old data"));
    EXPECT_EQ(session.cert(0), cert0);
    EXPECT_EQ(session.cert(3), cert3);
    EXPECT_EQ(session.card().fileRecords(keyFile), keyRecords);
  }
}

TEST_F(NetKeyTest, WhenTheApplicationCannotBeSelectedNothingIsWritten) {
  TcosSession session(track(makeCard(Profile::netKeyV1)));
  int err = -1;
  ASSERT_EQ(session.checkPin(rightPin, &err), 1);
  const Bytes data(20, 0x42);
  const Bytes key = bytesOf(keyOf(Profile::netKeyV1, 0).privateDer());
  for (const auto& [type, bytes] : {std::pair{ChipCardOsNetKey::dataUserData, data}, std::pair{4, key}}) {
    session.card().clearLog();
    // The first selection (the kept PIN's check) passes; the driver's own fails.
    session.card().addFault({.commandPrefix = hex("00 A4 04 0C 07 D2 76 00 00 03 01 02"), .status = 0x6A82});
    EXPECT_EQ(QelPkiUpdateData(session.get(), type, 3, bytes.data(), static_cast<int>(bytes.size()), &err), 0);
    // Cleared, so the next pass starts without the fault.
    session.card().clearFaults();
    for (const std::uint8_t ins : {0xD6, 0xE0, 0xE2, 0xE4, 0xEE}) {
      EXPECT_EQ(countCommands(session.card(), ins), 0) << type << " " << std::hex << int{ins};
    }
  }
}

TEST_F(NetKeyTest, AnRsaKeyWrittenToKey3IsReadBackAsItsPublicKey) {
  TcosSession session(track(makeCard(Profile::netKeyV1)));
  int err = -1;
  ASSERT_EQ(session.checkPin(rightPin, &err), 1);
  const Key& key = keyOf(Profile::netKeyV1, 0);
  const Bytes der = bytesOf(key.privateDer());
  // Data type 4, number 3 writes an RSA private key given in DER form.
  ASSERT_EQ(QelPkiUpdateData(session.get(), 4, 3, der.data(), static_cast<int>(der.size()), &err), 1);
  const auto privateRecords = session.card().fileRecords(std::string(netKeyDf) + "/6102");
  ASSERT_TRUE(privateRecords);
  // Six records: the five checked here and one more.
  ASSERT_EQ(privateRecords->size(), 6u);
  // Record i holds, tagged i + 1: q, p, qInv, dq, dp.
  const char* order[] = {OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_COEFFICIENT1,
                         OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_EXPONENT1};
  for (int i = 0; i < 5; ++i) {
    const Bytes& r = (*privateRecords)[static_cast<std::size_t>(i)];
    ASSERT_GT(r.size(), 3u);
    EXPECT_EQ(r[0], i + 1);
    // Each component is compared at the record's length minus its three header bytes, so a padded
    // record still matches.
    EXPECT_EQ(Bytes(r.begin() + 3, r.end()), keyComponent(key, order[i], static_cast<int>(r.size()) - 3)) << i;
  }
  Bytes publicKey(1024);
  int length = static_cast<int>(publicKey.size());
  // Reads back key 0's public key, so the write also replaced what data type 2, number 3 reads.
  ASSERT_EQ(QelPkiGetData(session.get(), 2, 3, publicKey.data(), &length, &err), 1);
  publicKey.resize(static_cast<std::size_t>(length));
  EXPECT_EQ(publicKey, rsaPublicKey(key));
}

}  // namespace

namespace {

// ---- The card's key in a TLS server

TEST_F(NetKeyTest, ATlsServerSignsItsHandshakeWithTheCardsKey) {
  const Profile p = Profile::netKeyV5;  // 2048-bit keys: what the system's TLS settings accept
  TcosSession session(track(makeCard(p)));
  int err = -1;
  ASSERT_EQ(session.checkPin(rightPin, &err), 1) << err;
  // The key's private operations go to the card, as the signature count below shows.
  EVP_PKEY* key = QelPkiGetSigningKey(session.get(), 0);
  ASSERT_NE(key, nullptr);
  const Cert& cert = certOf(p, 0);
  // The server signs with the card's key under certificate 0; the client trusts that certificate
  // and speaks TLS 1.2.
  const auto server = tokenServerContext(cert, key);
  const auto client = verifyingClientContext(TLS1_2_VERSION, cert);
  ASSERT_TRUE(server && client);
  // Cleared so the signature count sees only the handshake.
  session.card().clearLog();
  HandshakeInfo info;
  ASSERT_TRUE(runHandshake(client.get(), server.get(), &info));
  EXPECT_EQ(info.version, "TLSv1.2");
  EXPECT_GE(countCommands(session.card(), 0x2A), 1);  // the card signed
  EXPECT_EQ(session.reader().connectionDepth(), 0);
}

}  // namespace
