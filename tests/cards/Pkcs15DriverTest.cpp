// The PKCS#15 card drivers on simulated cards of each family, reached through a session:
// detection by ATR, the directory files, certificate numbering, PINs, and signatures that
// OpenSSL verifies with the certificate's key.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mivera/OpenSslPtr.h"
#include "pal/Text.h"
#include "pki/PaddingParams.h"
#include "pki/QelPki.h"
#include "pki/QelPkiManager.h"
#include "pki/QelPkiSession.h"
#include "pki/chipcard/ChipCardOsPkcs15Atos.h"
#include "pki/chipcard/ChipCardOsPkcs15BMLVS.h"
#include "pki/chipcard/ChipCardOsPkcs15GD.h"
#include "pki/chipcard/Pkcs15CardTable.h"
#include "pki/startup/QelPkiInit.h"
#include "support/ByteMutator.h"
#include "support/FailureReport.h"
#include "support/PkiTestManager.h"
#include "support/Pkcs15TestCard.h"
#include "support/SimCardInterface.h"
#include "support/TestPki.h"

namespace {

using namespace qel::test;
using qel::test::der::cat;
using qel::test::der::hex;
namespace p15 = qel::test::pkcs15;

// The five card families. Each one picks an ATR row, the protocol, path style and file layout in
// directoryFiles and makeCard.
enum class Family { gd60, gd50, atos44, atos53, bmlvs };

// Used for traces and as parameter-test names. The empty string is returned only for a value
// outside the enum.
const char* nameOf(Family f) {
  switch (f) {
    case Family::gd60:
      return "gd60";
    case Family::gd50:
      return "gd50";
    case Family::atos44:
      return "atos44";
    case Family::atos53:
      return "atos53";
    case Family::bmlvs:
      return "bmlvs";
  }
  return "";
}

// Walks Pkcs15CardTable up to the row with a null name. If no row carries the name, the ATR is
// empty, and detection cannot succeed on it.
Bytes atrOf(const char* name) {
  for (const Pkcs15CardType* row = Pkcs15CardTable; row->name != nullptr; ++row) {
    if (std::string(row->name) == name) {
      return Bytes(row->atr, row->atr + row->atrLength);
    }
  }
  return {};
}

// The names must match the table rows character for character, spelling included.
Bytes atrOf(Family f) {
  switch (f) {
    case Family::gd60:
      return atrOf("G&D SmardCafe 6.0");
    case Family::gd50:
      return atrOf("G&D SmardCafe 5.0");
    case Family::atos44:
      return atrOf("Atos 4.4");
    case Family::atos53:
      return atrOf("Atos 5.3");
    case Family::bmlvs:
      return atrOf("BMLVS");
  }
  return {};
}

// Certificate DER as bytes, for comparison with what the card hands out.
Bytes derOf(const Cert& cert) {
  const std::string d = cert.der();
  return Bytes(d.begin(), d.end());
}

// The certificates of the sample cards: a CA without a key on the card, an RSA and an EC
// end-entity certificate.
struct Certificates {
  // The CA's key differs from the holders' keys, and the card holds keys only for the two holder
  // certificates.
  Cert ca = CertBuilder().subject("/CN=Card CA").key(Key::sharedRsa(1)).ca().build();
  Cert rsa = CertBuilder().subject("/CN=RSA holder").key(Key::sharedRsa(0)).issuedBy(ca).build();
  Cert ec = CertBuilder().subject("/CN=EC holder").key(Key::sharedEc(0)).issuedBy(ca).build();
};

// Function-local static: built at first use and shared by every test, so certificate bytes stay
// the same within a run.
const Certificates& certificates() {
  static const Certificates certs;
  return certs;
}

// Each reference appears both in the directory files and in the simulated card's PINs and keys;
// the two places must agree.
constexpr std::uint8_t pinReference = 0x81;
constexpr std::uint8_t secondPinReference = 0x82;
constexpr std::uint8_t rsaKeyReference = 0x84;
constexpr std::uint8_t ecKeyReference = 0x85;
// Six digits, the minimum length the PIN objects declare. The card stores it followed by two FF
// bytes.
const std::string rightPin = "123456";

// The directory files of a card of the family: paths relative to the application on the
// card that sizes its files (variant 2), absolute elsewhere.
p15::CardFiles directoryFiles(Family f) {
  // Only gd50 uses relative paths: inApp("4401") is 4401 there and 3F00 5015 4401 for every other
  // family.
  const bool relative = f == Family::gd50;
  const auto inApp = [&](const char* fid) { return relative ? hex(fid) : cat({hex("3F00 5015"), hex(fid)}); };
  p15::CardFiles files;
  files.odf = p15::odf(inApp("4401"), inApp("4402"), inApp("4403"));

  // The first PIN keeps the default label and authId. The second gets authId 02, which the EC key
  // names as its authId.
  p15::Pin pin;
  pin.minLength = 6;
  pin.reference = pinReference;
  p15::Pin second;
  second.label = "Second PIN";
  second.authId = hex("02");
  second.minLength = 6;
  second.reference = secondPinReference;
  // The two zero bytes end the list; asRecords stops at a zero tag.
  files.aodf = cat({p15::pinObject(pin), p15::pinObject(second), hex("00 00")});

  // The RSA key keeps the default iD. The EC key's iD 46 equals the EC certificate's, which ties
  // certificate 1 to a key under the second PIN.
  p15::Key rsa;
  rsa.keyReference = rsaKeyReference;
  rsa.path = hex("3F00 5015 4B01");
  p15::Key ec;
  ec.iD = hex("46");
  ec.authId = hex("02");
  ec.keyReference = ecKeyReference;
  ec.path = hex("3F00 5015 4B02");
  ec.ec = true;
  files.prkdf = cat({p15::keyObject(rsa), p15::keyObject(ec), hex("00 00")});

  // The CA certificate's iD 99 matches no key, so it gets no number: certificate 0 is withRsa and
  // 1 is withEc. withRsa and the RSA key both keep the default iD.
  p15::Certificate ca;
  ca.iD = hex("99");
  ca.path = hex("3F00 5015 4331");
  p15::Certificate withRsa;
  withRsa.path = hex("3F00 5015 4332");
  p15::Certificate withEc;
  withEc.iD = hex("46");
  withEc.path = hex("3F00 5015 4333");
  // Unlike the AODF and PrKDF, the CDF gets no trailing zero bytes.
  files.cdf = cat({p15::certificateObject(ca), p15::certificateObject(withRsa), p15::certificateObject(withEc)});
  return files;
}

// The DER objects of a directory file, one record each (two bytes ahead of each object).
std::vector<Bytes> asRecords(const Bytes& file) {
  std::vector<Bytes> records;
  // Stops at a zero tag or when fewer than two bytes remain.
  for (std::size_t i = 0; i + 2 <= file.size() && file[i] != 0;) {
    std::size_t length = file[i + 1];
    std::size_t header = 2;
    // A length byte of 0x81 means the length is in the next byte, and the header grows to three
    // bytes.
    if (length == 0x81 && i + 3 <= file.size()) {
      length = file[i + 2];
      header = 3;
    }
    const std::size_t end = std::min(file.size(), i + header + length);  // mutated files end anywhere
    const Bytes object(file.begin() + static_cast<std::ptrdiff_t>(i), file.begin() + static_cast<std::ptrdiff_t>(end));
    // Prefix 01 plus the object's size; a 7-byte object 30 05 … becomes the record 01 07 30 05 ….
    records.push_back(cat({Bytes{0x01, static_cast<std::uint8_t>(object.size())}, object}));
    i = end;
  }
  return records;
}

// RSA with the card's key on the whole block (the key given by the last MSE of the
// digital-signature template): how the BMLVS card answers DECIPHER after that MSE.
void deciphersUnderSignatureTemplate(SimCard& card) {
  // Shared by both handlers: the MSE handler stores the key reference and the DECIPHER handler
  // reads it. It starts at 0.
  auto keyRef = std::make_shared<std::uint8_t>(0);
  card.onCommand(0x22, [keyRef](SimCard&, const SimCommand& c) -> std::optional<Bytes> {
    // Only an MSE with P2 B6 whose data begins with tag 84 sets the reference, taken from the
    // third data byte. The handler returns no answer of its own.
    if (c.p2 == 0xB6 && c.data.size() >= 3 && c.data[0] == 0x84) {
      *keyRef = c.data[2];
    }
    return std::nullopt;
  });
  card.onCommand(0x2A, [keyRef](SimCard& sim, const SimCommand& c) -> std::optional<Bytes> {
    // Handles only P1 80 P2 86 and answers nothing for any other 0x2A command.
    if (c.p1 != 0x80 || c.p2 != 0x86) {
      return std::nullopt;
    }
    // Before anything else, the first PIN must be verified.
    if (!sim.pinVerified(pinReference)) {
      return hex("69 82");
    }
    EVP_PKEY* key = sim.key(*keyRef);
    // Expects 257 bytes, a leading 00 followed by a 256-byte block. A missing key, a wrong length
    // or a wrong first byte gets 6A 80.
    if (key == nullptr || c.data.size() != 257 || c.data[0] != 0x00) {
      return hex("6A 80");
    }
    qel::mivera::OpenSslPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key, nullptr));
    // 512 bytes of room; length is cut down to what OpenSSL writes.
    Bytes out(512);
    std::size_t length = out.size();
    // A raw RSA private operation with no padding on the 256-byte block. Its result is sent back
    // followed by 90 00.
    if (EVP_PKEY_decrypt_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1 ||
        EVP_PKEY_decrypt(ctx.get(), out.data(), &length, c.data.data() + 1, 256) != 1) {
      return hex("6A 80");
    }
    out.resize(length);
    return cat({out, hex("90 00")});
  });
}

// A card of the family with the sample directory, certificates, two PINs and two keys.
std::shared_ptr<SimCard> makeCard(Family f, const p15::CardFiles& files) {
  auto card = std::make_shared<SimCard>();
  card->setAtr(atrOf(f));
  SimCardOptions options;
  // gd50 is the family's T=0 card.
  options.t0 = f == Family::gd50;
  // The simulated card's table of algorithm ids for the four PSS variants it signs with.
  options.signSchemes = {{0x31, SimSignScheme::rsaPssSha1},
                         {0x33, SimSignScheme::rsaPssSha256},
                         {0x34, SimSignScheme::rsaPssSha384},
                         {0x35, SimSignScheme::rsaPssSha512}};
  card->setOptions(options);
  SimFileSpec app;
  app.path = "3F00/5015";
  app.kind = SimFileKind::df;
  // The application can also be selected by this name, which SelectPath's "app" selections use.
  app.aid = hex("A0 00 00 00 63 50 4B 43 53 2D 31 35");
  if (f == Family::gd50) {
    app.fci.emplace();  // the T=0 card answers the application's selection without FCI
  }
  card->addFile(app);
  // For record files the bytes are split into records by asRecords and the transparent data is
  // cleared. gd50 files also get an FCI that carries their size.
  const auto addEf = [&](const std::string& fid, const Bytes& data, bool records) {
    SimFileSpec spec{.path = "3F00/5015/" + fid, .data = data};
    if (records) {
      spec.kind = SimFileKind::linearVariable;
      spec.data = {};
      spec.records = asRecords(data);
    }
    if (f == Family::gd50) {  // the size in a 9-byte FCI
      // The size's high byte, then its low byte; 300 bytes give 01 2C.
      spec.fci = cat({hex("6F 07 80 02"), Bytes{static_cast<std::uint8_t>(data.size() >> 8),
                                               static_cast<std::uint8_t>(data.size())},
                      hex("82 01 01")});
    }
    // On atos53, record files carry this fixed FCI instead.
    if (records && f == Family::atos53) {
      spec.fci = hex("6F 08 82 06 05 01 00 40 00 03");
    }
    card->addFile(spec);
  };
  addEf("5031", files.odf, false);
  // BMLVS keeps all three directory files as record files and atos53 only the CDF. Every other
  // file is transparent.
  addEf("4401", files.prkdf, f == Family::bmlvs);
  addEf("4402", files.cdf, f == Family::bmlvs || f == Family::atos53);
  addEf("4403", files.aodf, f == Family::bmlvs);
  addEf("4331", derOf(certificates().ca), false);
  addEf("4332", derOf(certificates().rsa), false);
  addEf("4333", derOf(certificates().ec), false);
  // One-byte placeholder key files; the keys themselves come from addKey.
  addEf("4B01", {0x00}, false);
  addEf("4B02", {0x00}, false);
  // PINs are stored padded with two FF bytes. The second PIN is "654321".
  card->addPin({.reference = pinReference, .value = cat({ascii(rightPin), hex("FF FF")})});
  card->addPin({.reference = secondPinReference, .value = cat({ascii("654321"), hex("FF FF")})});
  // Each key can be used only after its PIN: the RSA key under the first, the EC key under the
  // second.
  card->addKey({.reference = rsaKeyReference, .key = Key::sharedRsa(0).get(), .use = SimAccess::pin(pinReference)});
  card->addKey(
      {.reference = ecKeyReference, .key = Key::sharedEc(0).get(), .use = SimAccess::pin(secondPinReference)});
  // Only the BMLVS card answers DECIPHER under the signature template.
  if (f == Family::bmlvs) {
    deciphersUnderSignatureTemplate(*card);
  }
  return card;
}

// State callback that ignores every report; the PKCS#15 tests do not look at presence.
void noState(QelPkiSession* /*session*/, int /*state*/) {}

// The INS byte is the second byte; an APDU shorter than two bytes never matches.
bool isCommand(const Bytes& apdu, std::uint8_t ins) { return apdu.size() >= 2 && apdu[1] == ins; }

// Sets up the library, registers the simulated interface, inserts the card as "pkcs15" and opens a
// session on it. The destructor undoes this in reverse. Every instance uses the same name, so the
// loops create one, destroy it, then create the next. session_ stays null if opening fails.
class Pkcs15Session {
 public:
  explicit Pkcs15Session(std::shared_ptr<SimCard> card) : card_(std::move(card)) {
    QelPkiInit(0, 0, nullptr);
    SimCardInterface::registerInterface();
    SimCardInterface::insert("pkcs15", card_);
    int err = 0;
    session_ = QelPkiOpenSession(SimCardInterface::mediaType, "pkcs15", 0, 0, noState, &err);
  }
  ~Pkcs15Session() {
    QelPkiCloseSession(session_);
    SimCardInterface::insert("pkcs15", nullptr);
    QelPkiExit();
  }
  QelPkiSession* get() const { return session_; }
  // The cast holds because the session was opened on the registered SimCardInterface media type.
  SimCardInterface& reader() const { return *static_cast<SimCardInterface*>(session_->GetInterface()); }
  // Null when no driver attached, or when the attached driver is not a PKCS#15 one.
  ChipCardOsPkcs15* driver() const { return dynamic_cast<ChipCardOsPkcs15*>(reader().GetCardOs()); }
  SimCard& card() const { return *card_; }

 private:
  std::shared_ptr<SimCard> card_;
  QelPkiSession* session_ = nullptr;
};

class Pkcs15Test : public testing::Test {
 protected:
  // Each test gets a manager whose configuration is only an empty [General] section.
  PkiTestManager manager_{"[General]\n"};
};

// ---- The card table

TEST_F(Pkcs15Test, TheAtrPicksTheDriverVariantAndProtocol) {
  struct Case {
    Bytes atr;
    const char* driverClass;
    unsigned variant;
    int t0;
  };
  const Case cases[] = {
      {atrOf("G&D SmardCafe 6.0"), "GD", 1, 0},
      {atrOf("G&D SmardCafe 5.0"), "GD", 2, 1},
      {atrOf("Atos 4.4"), "Atos", 3, 0},
      {atrOf("Atos 5.0/PkiBW"), "Atos", 5, 0},
      {cat({hex("3B D2 18 00 81 31 FE 58 C9 03 16"), hex("90 00")}), "Atos", 6, 0},  // the pattern starts the ATR
      {atrOf("BMLVS"), "BMLVS", 7, 0},
      {hex("3B D2 18 00 81 31 FE 58 C9 03"), nullptr, 0, 0},  // shorter than the pattern
      {hex("3B D2 18 00 81 31 FE 58 C9 04 16"), nullptr, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(qel::bytesToHex(c.atr.data(), c.atr.size()));
    // Calls the factory directly, with no session; it returns null for an ATR it does not match.
    std::unique_ptr<ChipCardOs> os(CreatePkcs15Os(c.atr.data(), static_cast<int>(c.atr.size())));
    if (c.driverClass == nullptr) {
      EXPECT_EQ(os, nullptr);
      continue;
    }
    ASSERT_NE(os, nullptr);
    const std::string cls = c.driverClass;
    // Exactly one of the three driver classes must match the expected one.
    EXPECT_EQ(dynamic_cast<ChipCardOsPkcs15GD*>(os.get()) != nullptr, cls == "GD");
    EXPECT_EQ(dynamic_cast<ChipCardOsPkcs15Atos*>(os.get()) != nullptr, cls == "Atos");
    EXPECT_EQ(dynamic_cast<ChipCardOsPkcs15BMLVS*>(os.get()) != nullptr, cls == "BMLVS");
    const auto* pkcs15 = dynamic_cast<ChipCardOsPkcs15*>(os.get());
    EXPECT_EQ(pkcs15->GetVariant(), c.variant);
    EXPECT_EQ(os->IsT0(), c.t0);
    EXPECT_STREQ(os->GetName(), "PKCS15 Card");
  }
}

TEST_F(Pkcs15Test, DetectionTriesTheBmlvsRowFirst) {
  QelPkiInit(0, 0, nullptr);
  const auto& types = QelPkiManager::Instance()->GetCardOsList();
  ASSERT_FALSE(types.empty());
  // The BMLVS row comes first in the list and uses the same factory as the table.
  EXPECT_EQ(types.front().name, "BMLVS");
  EXPECT_EQ(types.front().factory, &CreatePkcs15Os);
  QelPkiExit();
}

// ---- Opening the card, per family

class Pkcs15FamilyTest : public Pkcs15Test, public testing::WithParamInterface<Family> {};

TEST_P(Pkcs15FamilyTest, OpensTheCardAndNumbersOnlyCertificatesWithAKey) {
  Pkcs15Session session(makeCard(GetParam(), directoryFiles(GetParam())));
  ASSERT_NE(session.get(), nullptr);
  ASSERT_NE(session.driver(), nullptr);
  char name[64] = {};
  int inserted = 0;
  ASSERT_EQ(QelPkiIsCardInserted(session.get(), &inserted, name), 1);
  EXPECT_STREQ(name, "PKCS15 Card");
  int info102 = -1;
  int size = sizeof info102;
  ASSERT_EQ(QelPkiGetInfo(session.get(), 102, 0, &info102, &size), 1);
  // Info 102 is 1 exactly for atos53 and bmlvs, the two families whose directory files include
  // record files.
  EXPECT_EQ(info102, GetParam() == Family::atos53 || GetParam() == Family::bmlvs ? 1 : 0);

  const Bytes expected[] = {derOf(certificates().rsa), derOf(certificates().ec)};
  // Numbers 0 and 1 are the RSA and EC certificates; the CA, which has no key, is skipped.
  for (int nr = 0; nr < 2; ++nr) {
    Bytes cert(4096);
    int length = static_cast<int>(cert.size());
    ASSERT_EQ(QelPkiGetCert(session.get(), nr, cert.data(), &length), 1) << nr;
    cert.resize(static_cast<std::size_t>(length));
    EXPECT_EQ(cert, expected[nr]) << nr;
    // After each read, no logical channel is left open and the connection depth is back at 0.
    EXPECT_EQ(session.card().openChannels(), 0);
    EXPECT_EQ(session.reader().connectionDepth(), 0);
  }
  Bytes cert(4096);
  int length = static_cast<int>(cert.size());
  // Only two numbers exist, so number 2 fails and is logged.
  EXPECT_EQ(QelPkiGetCert(session.get(), 2, cert.data(), &length), 0);
  EXPECT_TRUE(PkiTestManager::logged("1: PKCS15: Cert with nr 2 not found"));
}

INSTANTIATE_TEST_SUITE_P(Families, Pkcs15FamilyTest,
                         testing::Values(Family::gd60, Family::gd50, Family::atos44, Family::atos53, Family::bmlvs),
                         [](const testing::TestParamInfo<Family>& info) { return nameOf(info.param); });

TEST_F(Pkcs15Test, TheT0CardWorksOnItsOwnChannelsAndClosesThemAfterEachOperation) {
  Pkcs15Session session(makeCard(Family::gd50, directoryFiles(Family::gd50)));
  ASSERT_NE(session.driver(), nullptr);
  EXPECT_EQ(session.card().openChannels(), 2);  // left open by the detection
  int err = 0;
  ASSERT_EQ(QelPkiCheckPin(session.get(), 0, rightPin.c_str(), &err), 1) << err;
  EXPECT_EQ(session.card().openChannels(), 0);

  bool sizedOnChannel = false;
  bool readOnChannel = false;
  bool verifiedOnOtherChannel = false;
  std::uint8_t readChannel = 0;
  // Scans every command in order. Each flag keeps the value of the last command that matched it.
  for (const Bytes& apdu : session.card().commands()) {
    if (isCommand(apdu, 0xA4) && apdu[2] == 0x02) {
      // A select with P1 02. A nonzero first byte means it did not go over the basic channel.
      sizedOnChannel = apdu[0] != 0;
    }
    if (isCommand(apdu, 0xB0)) {
      readOnChannel = apdu[0] != 0;
      readChannel = apdu[0];
    }
    if (isCommand(apdu, 0x20)) {
      // VERIFY must go over a channel other than the one the last READ BINARY used.
      verifiedOnOtherChannel = apdu[0] != 0 && apdu[0] != readChannel;
    }
  }
  EXPECT_TRUE(sizedOnChannel);
  EXPECT_TRUE(readOnChannel);
  EXPECT_TRUE(verifiedOnOtherChannel);
}

TEST_F(Pkcs15Test, SelectPathWalksAbsoluteAndRelativePaths) {
  struct Case {
    Family family;
    const char* path;
    int result;
    std::vector<std::string> selections;  // "app" for the application by name
  };
  // 3FFF selects the application by name. A path without the MF starts at the application, and a
  // lone file id is selected directly. A one-byte path is refused before any selection. A missing
  // file is refused only after all three selections.
  const Case cases[] = {
      {Family::gd60, "3F00 5015 4401", 1, {"3f00", "5015", "4401"}},
      {Family::bmlvs, "3F00 5015 4401", 1, {"5015", "4401"}},  // this card never selects the MF
      {Family::gd60, "3FFF 4401", 1, {"app", "4401"}},
      {Family::gd60, "5015 4401", 1, {"app", "5015", "4401"}},  // relative to the application
      {Family::gd60, "4401", 1, {"4401"}},
      {Family::gd60, "44", 0, {}},
      {Family::gd60, "3F00 5015 4999", 0, {"3f00", "5015", "4999"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(nameOf(c.family)) + " " + c.path);
    Pkcs15Session session(makeCard(c.family, directoryFiles(c.family)));
    ChipCardOsPkcs15* driver = session.driver();
    ASSERT_NE(driver, nullptr);
    // Connects first, because the driver is called directly here, outside any session operation.
    ASSERT_EQ(session.reader().PcScConnect(), 1);
    session.card().clearLog();
    const Bytes path = hex(c.path);
    EXPECT_EQ(driver->SelectPath(path.data(), static_cast<int>(path.size())), c.result);
    std::vector<std::string> selections;
    for (const Bytes& apdu : session.card().commands()) {
      if (isCommand(apdu, 0xA4)) {
        // Selections by name (P1 04) are written as "app"; others by the two file-id bytes after
        // the five-byte header.
        selections.push_back(apdu[2] == 0x04 ? "app" : qel::bytesToHex(apdu.data() + 5, 2));
      }
    }
    EXPECT_EQ(selections, c.selections);
    // Closes the channels the selections may have opened before the session is torn down.
    driver->CloseChannels();
  }
}

// ---- PINs

int retriesShown(QelPkiSession* session) {
  // Stays -1 if the info call writes nothing.
  int retries = -1;
  int length = sizeof retries;
  QelPkiGetInfo(session, 6, 0, &retries, &length);
  return retries;
}

// Counts VERIFY commands in the card's log since the last clearLog.
int verifyCommands(const SimCard& card) {
  const auto commands = card.commands();
  return static_cast<int>(std::count_if(commands.begin(), commands.end(), [](const Bytes& c) { return isCommand(c, 0x20); }));
}

TEST_F(Pkcs15Test, CheckPinMapsLengthsAndCardAnswers) {
  struct Case {
    const char* pin;
    std::optional<std::uint16_t> cardStatus;  // instead of the card's own answer
    int result;
    int err;
    int retries;  // -1: not looked at
    int verifies;
  };
  // Lengths of 5 and 9 are refused with err 14 before any VERIFY is sent. A wrong PIN gets the
  // card's own answer, err 11 and two retries left. Forced answers map 63C1 to one retry, 6983 to
  // err 12 and 6A80 to err 11.
  const Case cases[] = {
      {"12345", {}, 0, 14, -1, 0},
      {"123456789", {}, 0, 14, -1, 0},
      {"123456", {}, 1, 0, -1, 1},  // accepted only padded to the stored length
      {"999999", {}, 0, 11, 2, 1},  // the card's own 63 C2
      {"123456", 0x63C1, 0, 11, 1, 1},
      {"123456", 0x6983, 0, 12, -1, 1},
      {"123456", 0x6A80, 0, 11, -1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pin) + " " + std::to_string(c.cardStatus.value_or(0)));
    // A new card per case, so retry counters never carry over between cases.
    Pkcs15Session session(makeCard(Family::gd60, directoryFiles(Family::gd60)));
    ASSERT_NE(session.driver(), nullptr);
    if (c.cardStatus) {
      // Only the first command starting 00 20 gets the forced status.
      session.card().addFault({.commandPrefix = hex("00 20"), .status = *c.cardStatus, .times = 1});
    }
    session.card().clearLog();
    // Starts at -1, so an err the call never wrote fails the comparison.
    int err = -1;
    EXPECT_EQ(QelPkiCheckPin(session.get(), 0, c.pin, &err), c.result);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(verifyCommands(session.card()), c.verifies);
    if (c.retries >= 0) {
      EXPECT_EQ(retriesShown(session.get()), c.retries);
    }
    EXPECT_EQ(session.reader().connectionDepth(), 0);
    EXPECT_TRUE(linesShowingSecrets(session.card(), PkiTestManager::log()).empty());
  }
}

TEST_F(Pkcs15Test, ChangePinChecksBothPinsAndTheCardTakesTheNewOne) {
  Pkcs15Session session(makeCard(Family::gd60, directoryFiles(Family::gd60)));
  ASSERT_NE(session.driver(), nullptr);
  int err = -1;
  // An old PIN that is too long and a new one that is too short both give err 14. A wrong old PIN
  // gives err 11 from the card.
  EXPECT_EQ(QelPkiChangePin(session.get(), 0, "123456789", "111111", &err), 0);
  EXPECT_EQ(err, 14);
  EXPECT_EQ(QelPkiChangePin(session.get(), 0, rightPin.c_str(), "11111", &err), 0);
  EXPECT_EQ(err, 14);
  EXPECT_EQ(QelPkiChangePin(session.get(), 0, "999999", "111111", &err), 0);
  EXPECT_EQ(err, 11);
  ASSERT_EQ(QelPkiChangePin(session.get(), 0, rightPin.c_str(), "111111", &err), 1);
  EXPECT_EQ(err, 0);
  // The card stores the new PIN with the same FF padding, and the next check accepts it.
  EXPECT_EQ(session.card().pinValue(pinReference), cat({ascii("111111"), hex("FF FF")}));
  EXPECT_EQ(QelPkiCheckPin(session.get(), 0, "111111", &err), 1);
  EXPECT_EQ(session.reader().connectionDepth(), 0);
  EXPECT_TRUE(linesShowingSecrets(session.card(), PkiTestManager::log()).empty());
}

TEST_F(Pkcs15Test, AKeptPinIsNeverPresentedForAnotherPinObject) {
  Pkcs15Session session(makeCard(Family::atos53, directoryFiles(Family::atos53)));
  ASSERT_NE(session.driver(), nullptr);
  const Bytes hash(32, 0x5A);
  Bytes signature(512);
  int length = static_cast<int>(signature.size());
  int err = -1;
  // Nothing kept yet.
  EXPECT_EQ(QelPkiSignHash(session.get(), 0, hash.data(), 32, nullptr, signature.data(), &length, &err), 0);
  // No PIN verified yet, so signing with certificate 0 fails with err 11.
  EXPECT_EQ(err, 11);
  ASSERT_EQ(QelPkiCheckPin(session.get(), 0, rightPin.c_str(), &err), 1);
  session.card().clearLog();
  // Certificate 1's key is under the second PIN.
  length = static_cast<int>(signature.size());
  // The first PIN's value is never sent to the second PIN object. The call fails with err 52
  // before any VERIFY, and the second PIN keeps all three retries.
  EXPECT_EQ(QelPkiSignHash(session.get(), 1, hash.data(), 32, nullptr, signature.data(), &length, &err), 0);
  EXPECT_EQ(err, 52);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(verifyCommands(session.card()), 0);
  EXPECT_EQ(session.card().pinRetries(secondPinReference), 3);
  EXPECT_EQ(session.reader().connectionDepth(), 0);
}

// ---- Signatures

Bytes digestOf(const EVP_MD* md) {
  // Output sized by the digest, over a fixed message.
  Bytes out(static_cast<std::size_t>(EVP_MD_get_size(md)));
  const std::string message = "message to sign";
  EXPECT_EQ(EVP_Digest(message.data(), message.size(), out.data(), nullptr, md, nullptr), 1);
  return out;
}

// Prepends the DER DigestInfo prefix for SHA-256, which PKCS#1 v1.5 signatures wrap around the
// hash.
Bytes digestInfoSha256(const Bytes& hash) { return cat({hex("30 31 30 0d 06 09 60 86 48 01 65 03 04 02 01 05 00 04 20"), hash}); }

// Splits raw r‖s into equal halves (a 64-byte signature gives 32 and 32) and encodes them as a DER
// ECDSA signature. ECDSA_SIG_set0 takes over the two numbers. If encoding fails, the result is
// empty and verification fails.
Bytes rawToDer(const Bytes& raw) {
  qel::mivera::OpenSslPtr<ECDSA_SIG> sig(ECDSA_SIG_new());
  const std::size_t half = raw.size() / 2;
  ECDSA_SIG_set0(sig.get(), BN_bin2bn(raw.data(), static_cast<int>(half), nullptr),
                 BN_bin2bn(raw.data() + half, static_cast<int>(half), nullptr));
  unsigned char* der = nullptr;
  const int length = i2d_ECDSA_SIG(sig.get(), &der);
  Bytes out(der, der + std::max(length, 0));
  OPENSSL_free(der);
  return out;
}

enum class Scheme { pkcs1, pss, ecDer, ecRaw };

// Checks against the hash, not the message. PKCS#1 and PSS set their padding, and PSS's salt
// length equals the digest length. EC schemes set no padding, and ecRaw is converted to DER first.
bool verifies(EVP_PKEY* key, Scheme scheme, const EVP_MD* md, const Bytes& hash, const Bytes& signature) {
  qel::mivera::OpenSslPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (EVP_PKEY_verify_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1) {
    return false;
  }
  if (scheme == Scheme::pkcs1 && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
    return false;
  }
  if (scheme == Scheme::pss && (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING) != 1 ||
                                EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), RSA_PSS_SALTLEN_DIGEST) != 1)) {
    return false;
  }
  const Bytes sig = scheme == Scheme::ecRaw ? rawToDer(signature) : signature;
  return EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), hash.data(), hash.size()) == 1;
}

struct SignCase {
  Family family;
  int certNr;
  bool viaRsaPrivateEncrypt;
  Scheme scheme;
  // Indexes the digest table in the test: 1 SHA-1, 2 SHA-256, 3 SHA-384, 4 SHA-512.
  int hashId;  // PaddingParams hash id of the digest
};

// Builds the parameter test names, for example "atos53_cert1_sign_ecRaw_2".
std::string describe(const SignCase& c) {
  const char* schemes[] = {"pkcs1", "pss", "ecDer", "ecRaw"};
  return std::string(nameOf(c.family)) + "_cert" + std::to_string(c.certNr) + "_" +
         (c.viaRsaPrivateEncrypt ? "encrypt_" : "sign_") + schemes[static_cast<int>(c.scheme)] + "_" +
         std::to_string(c.hashId);
}

class Pkcs15SignTest : public Pkcs15Test, public testing::WithParamInterface<SignCase> {};

TEST_P(Pkcs15SignTest, TheCardsSignatureVerifiesWithTheCertificatesKey) {
  const SignCase& c = GetParam();
  Pkcs15Session session(makeCard(c.family, directoryFiles(c.family)));
  ASSERT_NE(session.driver(), nullptr);
  int err = -1;
  // Certificate 0's key is under the first PIN, certificate 1's under the second.
  ASSERT_EQ(QelPkiCheckPin(session.get(), c.certNr, c.certNr == 0 ? rightPin.c_str() : "654321", &err), 1);

  const EVP_MD* mds[] = {nullptr, EVP_sha1(), EVP_sha256(), EVP_sha384(), EVP_sha512()};
  const EVP_MD* md = mds[c.hashId];
  const Bytes hash = digestOf(md);
  // PKCS#1 cases get a DigestInfo over SHA-256; every other scheme signs the bare hash.
  const Bytes input = c.scheme == Scheme::pkcs1 ? digestInfoSha256(hash) : hash;
  PaddingParams params;
  params.SetHashId(c.hashId);  // before the padding, which derives the digest from it
  params.SetPadding(c.scheme == Scheme::pss ? PaddingParams::pss : PaddingParams::pkcs1);
  params.SetDerSignature(c.scheme == Scheme::ecDer);
  // PKCS#1 signing passes no parameters, so the driver's own default is tested.
  const PaddingParams* given = c.scheme == Scheme::pkcs1 ? nullptr : &params;

  Bytes signature(512);
  int length = static_cast<int>(signature.size());
  // RsaPrivateEncrypt takes no parameters and signs the input exactly as given.
  const int result =
      c.viaRsaPrivateEncrypt
          ? QelPkiRsaPrivateEncrypt(session.get(), c.certNr, input.data(), static_cast<int>(input.size()),
                                    signature.data(), &length, &err)
          : QelPkiSignHash(session.get(), c.certNr, input.data(), static_cast<int>(input.size()), given,
                           signature.data(), &length, &err);
  ASSERT_EQ(result, 1) << err;
  EXPECT_EQ(err, 0);
  signature.resize(static_cast<std::size_t>(length));
  const Key key = c.certNr == 0 ? Key::sharedRsa(0) : Key::sharedEc(0);
  // The signature is checked with OpenSSL against the certificate holder's key, independently of
  // the card.
  EXPECT_TRUE(verifies(key.get(), c.scheme, md, hash, signature));
  EXPECT_EQ(session.card().openChannels(), 0);
  EXPECT_EQ(session.reader().connectionDepth(), 0);
  EXPECT_TRUE(linesShowingSecrets(session.card(), PkiTestManager::log()).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Matrix, Pkcs15SignTest,
    testing::Values(SignCase{Family::gd60, 0, true, Scheme::pkcs1, 2},
                    SignCase{Family::gd50, 0, false, Scheme::pkcs1, 2},  // the T=0 card answers 61 00
                    SignCase{Family::atos44, 0, true, Scheme::pkcs1, 2},
                    SignCase{Family::atos44, 0, false, Scheme::pkcs1, 2},
                    SignCase{Family::atos53, 0, true, Scheme::pkcs1, 2},
                    SignCase{Family::atos53, 0, false, Scheme::pss, 1},
                    SignCase{Family::atos53, 0, false, Scheme::pss, 2},
                    SignCase{Family::atos53, 0, false, Scheme::pss, 3},
                    SignCase{Family::atos53, 0, false, Scheme::pss, 4},
                    SignCase{Family::atos53, 1, false, Scheme::ecDer, 2},
                    SignCase{Family::atos53, 1, false, Scheme::ecRaw, 2},
                    SignCase{Family::bmlvs, 0, false, Scheme::pkcs1, 2},
                    SignCase{Family::bmlvs, 0, false, Scheme::pss, 2},
                    SignCase{Family::bmlvs, 0, false, Scheme::pss, 4}),
    [](const testing::TestParamInfo<SignCase>& info) { return describe(info.param); });

// Inputs that do not fit the parameters or the command are refused before the card signs.
TEST_F(Pkcs15Test, InputsThatDoNotFitAreRefusedWithoutAKeyCommand) {
  struct Case {
    Family family;
    int inputLength;
    int hashId;  // 0: no parameters
  };
  // All cases expect err 56 and not a single MSE or PSO command at the card.
  const Case cases[] = {
      {Family::atos53, 20, PaddingParams::sha256},  // PSS over SHA-256 needs 32 bytes
      {Family::atos53, 506, 0},
      {Family::atos44, 246, 0},  // no room for the type-1 padding
      {Family::bmlvs, 506, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(nameOf(c.family)) + " " + std::to_string(c.inputLength));
    Pkcs15Session session(makeCard(c.family, directoryFiles(c.family)));
    ASSERT_NE(session.driver(), nullptr);
    int err = -1;
    ASSERT_EQ(QelPkiCheckPin(session.get(), 0, rightPin.c_str(), &err), 1);
    session.card().clearLog();
    PaddingParams params;
    // A hash id of 0 means the parameters are not passed at all.
    params.SetHashId(c.hashId);
    params.SetPadding(PaddingParams::pss);
    const Bytes input(static_cast<std::size_t>(c.inputLength), 0x11);
    Bytes signature(512);
    int length = static_cast<int>(signature.size());
    EXPECT_EQ(QelPkiSignHash(session.get(), 0, input.data(), c.inputLength, c.hashId != 0 ? &params : nullptr,
                             signature.data(), &length, &err),
              0);
    EXPECT_EQ(err, 56);
    for (const Bytes& apdu : session.card().commands()) {
      EXPECT_FALSE(isCommand(apdu, 0x22) || isCommand(apdu, 0x2A));
    }
  }
}

// A security command the card refuses (MSE or PSO, 69 84) fails the signature with err 21 and
// the card's status word as the text, and hands out nothing.
TEST_F(Pkcs15Test, RefusedSecurityCommandsReportTheStatusWord) {
  struct Case {
    Family family;
    std::uint8_t ins;
    const char* logLine;
  };
  // The log line names the driver function that failed, spelled as each family's driver spells it.
  const Case cases[] = {
      {Family::gd60, 0x22, "1: PKCS15: RsaPrivateEncrypt MSE failed (6984)"},
      {Family::gd60, 0x2A, "1: PKCS15: RsaPrivateEncrypt PSO failed (6984)"},
      {Family::atos44, 0x22, "1: PKCS15: RsaPrivateEncrypt MSE failed (6984)"},
      {Family::atos44, 0x2A, "1: PKCS15: RsaPrivateEncrypt PSO failed (6984)"},
      {Family::atos53, 0x22, "1: PKCS15: rsaPrivateEncrypt MSE failed (6984)"},
      {Family::atos53, 0x2A, "1: PKCS15: rsaPrivateEncrypt PSO failed (6984)"},
      {Family::bmlvs, 0x22, "1: PKCS15: signHashBMLVS MSE failed (6984)"},
      {Family::bmlvs, 0x2A, "1: PKCS15: signHashBMLVS PSO failed (6984)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logLine);
    Pkcs15Session session(makeCard(c.family, directoryFiles(c.family)));
    ASSERT_NE(session.driver(), nullptr);
    int err = -1;
    ASSERT_EQ(QelPkiCheckPin(session.get(), 0, rightPin.c_str(), &err), 1);
    // Installed after the PIN check, so only the signature's commands meet the refusal.
    session.card().onCommand(c.ins, [](SimCard&, const SimCommand&) -> std::optional<Bytes> { return hex("69 84"); });
    PkiTestManager::clearLog();
    expectReportedFailure(signHashReport(*session.get(), 0), 21, "Chipcard Error 6984 !");
    EXPECT_TRUE(PkiTestManager::logged(c.logLine));
  }
}

// ---- Card data as hostile input

std::vector<std::string> readCommands(const SimCard& card) {
  // Hex with spaces, in lower case as the expected strings are written.
  std::vector<std::string> reads;
  for (const Bytes& apdu : card.commands()) {
    if (isCommand(apdu, 0xB0)) {
      reads.push_back(qel::bytesToHex(apdu.data(), apdu.size(), ' '));
    }
  }
  return reads;
}

TEST_F(Pkcs15Test, ReadBinaryReadsInPiecesAndStopsWhereTheCardSays) {
  struct Case {
    const char* name;
    std::size_t fileSize;
    std::optional<SimFault> fault;
    int result;
    int got;
    std::vector<std::string> reads;
  };
  // Asking for 300 bytes gives a read of ff (255) and then 2d (45). A 280-byte file returns 280.
  // The end-of-file warning stops at its 50 bytes and succeeds. A wrong-offset answer after data
  // keeps the data, but as the first answer it fails. 256 bytes for a request of 255 fail.
  const std::vector<Case> cases = {
      {"pieces", 400, {}, 1, 300, {"00 b0 00 00 ff", "00 b0 00 ff 2d"}},
      {"short piece", 280, {}, 1, 280, {"00 b0 00 00 ff", "00 b0 00 ff 2d"}},
      {"end of file warning", 400, SimFault{.commandPrefix = hex("00 b0 00 00"), .response = cat({Bytes(50, 0x33), hex("62 82")}), .times = 1}, 1, 50, {"00 b0 00 00 ff"}},
      {"wrong offset after data", 255, SimFault{.commandPrefix = hex("00 b0 00 ff"), .status = 0x6A86, .times = 1}, 1, 255, {"00 b0 00 00 ff", "00 b0 00 ff 2d"}},
      {"wrong offset first", 400, SimFault{.commandPrefix = hex("00 b0 00 00"), .status = 0x6A86, .times = 1}, 0, 0, {"00 b0 00 00 ff"}},
      {"more than asked", 400, SimFault{.commandPrefix = hex("00 b0 00 00"), .response = cat({Bytes(256, 0x33), hex("90 00")}), .times = 1}, 0, 0, {"00 b0 00 00 ff"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto card = makeCard(Family::gd60, directoryFiles(Family::gd60));
    // The extra file, filled with 0x77, is sized per case.
    card->addFile({.path = "3F00/5015/4340", .data = Bytes(c.fileSize, 0x77)});
    Pkcs15Session session(card);
    ChipCardOsPkcs15* driver = session.driver();
    ASSERT_NE(driver, nullptr);
    ASSERT_EQ(session.reader().PcScConnect(), 1);
    const std::uint8_t fid[] = {0x43, 0x40};
    // Selected before the fault is added, so the fault hits only the reads.
    ASSERT_EQ(driver->SelectFileById(fid), 1);
    if (c.fault) {
      card->addFault(*c.fault);
    }
    card->clearLog();
    std::vector<std::uint8_t> buffer(300);
    int got = -1;
    EXPECT_EQ(driver->ReadBinary(buffer.data(), 0, 300, &got), c.result);
    // got is checked only when the read succeeds.
    if (c.result != 0) {
      EXPECT_EQ(got, c.got);
    }
    EXPECT_EQ(readCommands(*card), c.reads);
    driver->CloseChannels();
  }
}

TEST_F(Pkcs15Test, AnnouncedSizesBeyondTheBuffersAreRefused) {
  {
    // The FCI announces EA60, that is 60 000 bytes, for the AODF. Detection refuses the card and
    // logs the failed read.
    SCOPED_TRACE("directory file of 60 000 bytes");
    auto card = makeCard(Family::gd50, directoryFiles(Family::gd50));
    card->addFile({.path = "3F00/5015/4403", .data = directoryFiles(Family::gd50).aodf,
                   .fci = hex("6F 07 80 02 EA 60 82 01 01")});
    Pkcs15Session session(card);
    EXPECT_EQ(session.driver(), nullptr);
    EXPECT_TRUE(PkiTestManager::logged("1: PKCS15: read EF(AODF) failed"));
  }
  {
    SCOPED_TRACE("certificate of 60 000 bytes");
    auto card = makeCard(Family::gd60, directoryFiles(Family::gd60));
    // The header 30 82 EA 5C announces a SEQUENCE of 0xEA5C bytes, 60 000 with its header, but
    // only 400 bytes follow. GetCert fails with both a small and a large buffer.
    card->addFile({.path = "3F00/5015/4332", .data = cat({hex("30 82 EA 5C"), Bytes(400, 0x01)})});
    Pkcs15Session session(card);
    ASSERT_NE(session.driver(), nullptr);
    for (const int capacity : {4096, 70000}) {
      std::vector<std::uint8_t> buffer(static_cast<std::size_t>(capacity));
      int length = capacity;
      EXPECT_EQ(QelPkiGetCert(session.get(), 0, buffer.data(), &length), 0) << capacity;
    }
  }
}

// Mutated directory files of every family: detection and the card operations on whatever
// decodes, under the sanitizers.
TEST_F(Pkcs15Test, MutatedDirectoryFilesAreHandledSafely) {
  QelPkiInit(0, 0, nullptr);
  // A fixed seed gives the same mutations on every run.
  ByteMutator mutator(0x15C0FFEE);
  constexpr int roundsPerFamily = 100;
  int opened = 0;  // rounds whose mutated files still made a driver
  for (const Family family : {Family::gd60, Family::gd50, Family::atos44, Family::atos53, Family::bmlvs}) {
    const p15::CardFiles valid = directoryFiles(family);
    for (int round = 0; round < roundsPerFamily; ++round) {
      p15::CardFiles files = valid;
      Bytes* target[] = {&files.odf, &files.aodf, &files.prkdf, &files.cdf};
      // Each round damages one of the four directory files, chosen at random.
      Bytes& file = *target[mutator.rng()() % 4];
      if (round % 2 == 0) {
        file = mutator.mutate(file);
      } else {  // one byte: the structure mostly stands, a value goes wrong
        // The file is a fresh copy of the valid one, so its size is nonzero here.
        file[mutator.rng()() % file.size()] = static_cast<std::uint8_t>(mutator.rng()());
      }
      SimCardInterface::insert("fuzz", makeCard(family, files));
      {
        // Built directly, without a session. Init must succeed even when detection refuses the
        // damaged card.
        SimCardInterface reader;
        int err = 0;
        ASSERT_EQ(reader.Init("fuzz", 0, 0, &err), 1);
        // The operations run only when a driver was made. Their results are ignored, but the
        // connection depth must come back to 0.
        if (reader.GetCardOs() != nullptr) {
          ++opened;
          reader.CheckPin(0, rightPin.c_str(), &err);
          std::vector<std::uint8_t> buffer(4096);
          int length = static_cast<int>(buffer.size());
          reader.GetCert(0, buffer.data(), &length);
          length = static_cast<int>(buffer.size());
          const Bytes input = digestInfoSha256(Bytes(32, 0x42));
          reader.SignHash(0, input.data(), static_cast<int>(input.size()), nullptr, buffer.data(), &length, &err);
          EXPECT_EQ(reader.connectionDepth(), 0);
        }
      }
      // The card is taken out after the inner scope has destroyed the reader.
      SimCardInterface::insert("fuzz", nullptr);
    }
  }
  // The loop must reach the operations on decoded (if damaged) directories, not only the
  // refusals of detection.
  EXPECT_GE(opened, roundsPerFamily / 2) << opened;  // of 5 * roundsPerFamily
  QelPkiExit();
}

}  // namespace
