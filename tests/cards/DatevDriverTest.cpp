// The DATEV card drivers on simulated cards, reached through a session: detection among the
// TCOS cards that share the ATRs, PIN lengths and states, certificates and keys from the
// configured locations of qelpki.conf, and the TCOS 3 card's reference file, record-wise
// certificate read and extended signing command; signatures checked with OpenSSL.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mivera/OpenSslPtr.h"
#include "pki/PkiErrors.h"
#include "pki/QelPki.h"
#include "pki/chipcard/ChipCardOsDatev.h"
#include "support/PkiTestManager.h"
#include "support/SimCardInterface.h"
#include "support/TcosTestCard.h"
#include "support/TestPki.h"

namespace {

using namespace qel::test;
using qel::test::der::cat;
using qel::test::der::hex;

// The PIN references the two simulated cards guard their keys with. rightPin has 6 characters and
// tcos3Pin has 8.
constexpr std::uint8_t datevPinRef = 0x01;
constexpr std::uint8_t tcos3PinRef = 0x03;
const std::string rightPin = "123456";
const std::string tcos3Pin = "12345678";

// Copies the characters byte for byte. Used for the DER strings that Cert::der returns.
Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The three keys are made once, on first use, so each index means the same key in every test.
const Key& keyOf(int index) {
  static const Key keys[] = {Key::rsa(1024), Key::rsa(1024), Key::rsa(1024)};
  return keys[index];
}

// The issuer of all three certOf certificates. It also serves as the root with no issuer on the
// card at the end of CertificatesFromTheirConfiguredLocations.
const Cert& caCert() {
  static const Cert ca = CertBuilder().subject("/O=Datev/CN=Datev CA").ca().key(Key::sharedRsa(0)).build();
  return ca;
}

// Certificate index: 0 the card's own (C5 00), 1 and 2 the configured ones.
const Cert& certOf(int index) {
  static const auto make = [](int i) {
    return CertBuilder()
        .subject("/O=Datev/CN=Holder " + std::to_string(i))
        .issuedBy(caCert())
        .key(keyOf(i))
        .build();
  };
  // Built once, so a certificate's DER is the same on the card and in the expectations.
  static const Cert certs[] = {make(0), make(1), make(2)};
  return certs[index];
}

// A DATEV card (V2 ATR): DF 02 with the certificate C5 00 and its CA certificate C0 08 under
// key 82; DF 03 and DF 04 with the configured certificates under keys 83 and 84.
std::shared_ptr<SimCard> datevCard() {
  auto card = std::make_shared<SimCard>();
  // The ATR is taken by name from the DATEV driver's own card types, so detection sees the V2
  // type.
  card->setAtr(cardTypeAtr(ChipCardOsDatev::cardTypes, "Datev Card (V2)"));
  card->addFile({.path = "3F00/DF02/C500", .data = bytesOf(certOf(0).der())});
  card->addFile({.path = "3F00/DF02/C008", .data = bytesOf(caCert().der())});
  card->addFile({.path = "3F00/DF03/C600", .data = bytesOf(certOf(1).der())});
  card->addFile({.path = "3F00/DF03/C009", .data = bytesOf(caCert().der())});
  card->addFile({.path = "3F00/DF04/C700", .data = bytesOf(certOf(2).der())});
  // One PIN guards all three keys, so a single CheckPin allows signing with any of them.
  card->addPin({.reference = datevPinRef, .value = bytesOf(rightPin)});
  card->addKey({.reference = 0x82, .key = keyOf(0).get(), .use = SimAccess::pin(datevPinRef)});
  card->addKey({.reference = 0x83, .key = keyOf(1).get(), .use = SimAccess::pin(datevPinRef)});
  card->addKey({.reference = 0x84, .key = keyOf(2).get(), .use = SimAccess::pin(datevPinRef)});
  // addTcosCommands adds the TCOS command handling, tied to datevPinRef.
  addTcosCommands(*card, datevPinRef);
  return card;
}

// The DATEV TCOS 3 card: EF_REF (00 01) whose second of three records names the certificate
// in record 3 of EF C7 00 in DF 05 and key 8E. READ RECORD with the offset object (B3) answers
// pieces of 100 and 200 bytes (53 64 ... and 53 81 C8 ...), then 6B 00; the extended PSO
// takes 00 and the 256-byte PKCS#1 block.
std::shared_ptr<SimCard> tcos3Card(const Bytes& certificate) {
  auto card = std::make_shared<SimCard>();
  card->setAtr(cardTypeAtr(ChipCardOsDatev2::cardTypes, "Datev Card (TCOS3) EF_REF"));
  card->addFile({.path = "3F00/0001",
                 .kind = SimFileKind::linearVariable,
                 .records = {hex("11 01 01 12 01 02 14 01 8A 19 05 DF 09 C1 00 01"),
                             hex("11 01 03 12 01 02 14 01 8E 19 05 DF 05 C7 00 03"),
                             hex("11 01 03 12 01 02 14 01 8F 19 05 DF 06 C8 00 01")}});
  // C7 00 holds a single one-byte record. The certificate bytes themselves are served only by the
  // B3 handler below.
  card->addFile({.path = "3F00/DF05/C700", .kind = SimFileKind::linearVariable, .records = {hex("00")}});
  card->addPin({.reference = tcos3PinRef, .value = bytesOf(tcos3Pin)});
  card->addKey({.reference = 0x8E, .key = Key::sharedRsa(1).get(), .use = SimAccess::pin(tcos3PinRef)});
  // keyRef is shared by the MSE (22) and PSO (2A) handlers, so a key chosen by one MSE is used by
  // the next signing.
  auto keyRef = std::make_shared<std::uint8_t>(0);
  card->onCommand(0x22, [keyRef](SimCard&, const SimCommand& c) -> std::optional<Bytes> {
    // The last data byte becomes the key reference when the third byte from the end is 84. For
    // example, data 80 01 1D 84 01 8E sets keyRef to 8E.
    if (c.data.size() >= 3 && c.data[c.data.size() - 3] == 0x84) {
      *keyRef = c.data.back();
    }
    return hex("90 00");
  });
  card->onCommand(0x2A, [keyRef](SimCard& sim, const SimCommand& c) -> std::optional<Bytes> {
    // Only P1 80 with P2 86 and exactly 257 data bytes starting with 00 are accepted: the 00 and
    // one 256-byte block.
    if (c.p1 != 0x80 || c.p2 != 0x86 || c.data.size() != 257 || c.data[0] != 0x00) {
      return hex("6A 80");
    }
    // The PIN must have been verified first; otherwise the answer is 69 82.
    if (!sim.pinVerified(tcos3PinRef)) {
      return hex("69 82");
    }
    // Raw RSA with no padding is applied to the 256 bytes after the leading 00. Any OpenSSL
    // failure answers 6A 80.
    const qel::mivera::OpenSslPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(sim.key(*keyRef), nullptr));
    Bytes out(256);
    std::size_t length = out.size();
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1 ||
        EVP_PKEY_sign(ctx.get(), out.data(), &length, c.data.data() + 1, 256) != 1) {
      return hex("6A 80");
    }
    return cat({out, hex("90 00")});
  });
  // The handler answers only after C7 00 in DF 05 has been selected, with P1 03, P2 04 and data 54
  // 02 followed by a two-byte offset. Anything else gets 6A 82.
  card->onCommand(0xB3, [certificate](SimCard& sim, const SimCommand& c) -> std::optional<Bytes> {
    if (sim.currentPath() != "3F00/DF05/C700" || c.p1 != 0x03 || c.p2 != 0x04 || c.data.size() != 4 ||
        c.data[0] != 0x54 || c.data[1] != 0x02) {
      return hex("6A 82");
    }
    // The offset is big-endian: data 54 02 01 2C gives 300.
    const std::size_t offset = static_cast<std::size_t>(c.data[2] << 8 | c.data[3]);
    // An offset at or past the end answers 6B 00, which ends the read. An empty certificate gets
    // 6B 00 on the first request.
    if (offset >= certificate.size()) {
      return hex("6B 00");
    }
    // Offset 0 gives 100 bytes and offset 100 gives 200 (1 % 3 is not 0). Offset 300 gives 100
    // again, then offset 400 gives 200, and so on, as long as the reader asks at the next offset.
    const bool shortForm = (offset / 100) % 3 == 0;  // pieces of 100, then of 200 bytes
    // The last piece is clipped to the bytes that remain.
    const std::size_t piece = std::min<std::size_t>(shortForm ? 100 : 200, certificate.size() - offset);
    const Bytes value(certificate.begin() + static_cast<std::ptrdiff_t>(offset),
                      certificate.begin() + static_cast<std::ptrdiff_t>(offset + piece));
    // The length is one byte below 0x80, otherwise 81 followed by one byte, as in DER: 100 gives
    // 53 64, and 200 gives 53 81 C8.
    const Bytes header = piece < 0x80 ? Bytes{0x53, static_cast<std::uint8_t>(piece)}
                                      : Bytes{0x53, 0x81, static_cast<std::uint8_t>(piece)};
    return cat({header, value, hex("90 00")});
  });
  return card;
}

const Cert& tcos3Cert() {
  // It uses the same shared key as key 8E on the card, so a signature made by the card can be
  // recovered with this certificate.
  static const Cert cert = CertBuilder().subject("/O=Datev/CN=TCOS3 Holder").key(Key::sharedRsa(1)).build();
  return cert;
}

// The digest that the card signs through the session, recovered with the certificate's key.
Bytes signAndRecover(QelPkiSession* session, int certNr, const Cert& cert, int* result) {
  // The block is fixed, so the recovered bytes can be compared with it byte for byte.
  const Bytes digest = hex("30 21 30 09 06 05 2B 0E 03 02 1A 05 00 04 14 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F "
                           "10 11 12 13 14");
  Bytes signature(512);
  int length = static_cast<int>(signature.size());
  int err = 0;
  *result = QelPkiRsaPrivateEncrypt(session, certNr, digest.data(), static_cast<int>(digest.size()), signature.data(),
                                    &length, &err);
  // result 0 tells the caller that the card refused; the empty return then only mirrors it.
  if (*result == 0) {
    return {};
  }
  // verify_recover with PKCS#1 padding strips the block the card signed, leaving the original
  // input.
  const qel::mivera::OpenSslPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(cert.key().get(), nullptr));
  Bytes recovered(512);
  std::size_t recoveredLength = recovered.size();
  if (EVP_PKEY_verify_recover_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_verify_recover(ctx.get(), recovered.data(), &recoveredLength, signature.data(),
                              static_cast<std::size_t>(length)) != 1) {
    return {};
  }
  recovered.resize(recoveredLength);
  // The check sits in the helper, so every caller also checks the round trip.
  EXPECT_EQ(recovered, digest);
  return recovered;
}

// Keeps the logged APDUs whose INS (second byte) is ins. Shorter entries are skipped.
std::vector<Bytes> commandsWith(const SimCard& card, std::uint8_t ins) {
  std::vector<Bytes> out;
  for (const Bytes& c : card.commands()) {
    if (c.size() >= 2 && c[1] == ins) {
      out.push_back(c);
    }
  }
  return out;
}

// The paths use several spellings (DF-03, C6:00, c0 09), which the selects in
// CertificatesFromTheirConfiguredLocations show read as DF 03, C6 00 and C0 09. Certificate
// numbers 1 and 2 use sections -2 and -3. KeyNr 3 and 4 appear as key references 83 and 84 in the
// signing test's MSE.
const std::string configuredCerts =
    "[General]\nLogLevel=99\n"
    "[DatevCert-2]\nCertDir=DF-03\nCertFile=C6:00\nCaCertFile=c0 09\nKeyNr=3\n"
    "[DatevCert-3]\nCertDir=DF04\nCertFile=C700\nKeyNr=4\n";

class DatevDriverTest : public testing::Test {
 protected:
  // Each test starts with an empty log, so no log check can match an earlier test's lines.
  void SetUp() override { PkiTestManager::clearLog(); }

  PkiTestManager manager_{configuredCerts};
};

// ---- Detection

// The DATEV cards share their ATRs with NetKey and Telesec PKS cards: the DATEV driver is
// tried first and kept only when DF 02 with C5 00 is there.
TEST_F(DatevDriverTest, SharedAtrFallsThroughToNetKeyAndTelesec) {
  struct Case {
    const char* what;
    std::vector<SimFileSpec> files;
    const char* driver;
  };
  // Each fall-through case gives DF 01 the AID that its expected driver is told apart by.
  const Bytes netKeyAid = hex("D2 76 00 00 03 01 02");
  const Bytes telesecAid = hex("D2 76 00 00 66");
  const Case cases[] = {
      {"DF 02 with C5 00", {{.path = "3F00/DF02/C500", .data = bytesOf(certOf(0).der())}}, "Datev Card"},
      {"DF 02 without C5 00: NetKey",
       {{.path = "3F00/DF02", .kind = SimFileKind::df},
        {.path = "3F00/DF01", .kind = SimFileKind::df, .aid = netKeyAid}},
       "NetKey Card"},
      {"no DF 02: Telesec PKS", {{.path = "3F00/DF01", .kind = SimFileKind::df, .aid = telesecAid}}, "Telesec PKS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto card = std::make_shared<SimCard>();
    card->setAtr(cardTypeAtr(ChipCardOsDatev::cardTypes, "Datev Card (V2)"));
    for (const SimFileSpec& f : c.files) {
      card->addFile(f);
    }
    // TcosSession runs detection on the card; the driver chosen is then named.
    TcosSession session(card);
    ASSERT_NE(session.reader().GetCardOs(), nullptr);
    EXPECT_STREQ(session.reader().GetCardOs()->GetName(), c.driver);
  }

  // The TCOS 3 ATR leads to ChipCardOsDatev2.
  TcosSession tcos3(tcos3Card(bytesOf(tcos3Cert().der())));
  ASSERT_NE(tcos3.driver<ChipCardOsDatev2>(), nullptr);
  EXPECT_STREQ(tcos3.reader().GetCardOs()->GetName(), "Datev Card (TCOS3.0) EF_REF");
}

// ---- PINs

TEST_F(DatevDriverTest, PinLengthsAndRefusedPins) {
  struct Case {
    const char* what;
    bool tcos3;
    bool transport;      // VERIFY answers 69 85
    std::string pin;     // for CheckPin, or the new PIN when changing
    bool change;
    int result;
    int err;
    const char* message;  // "" unchanged
    bool cardAsked;
    const char* changeRefusal = nullptr;  // CHANGE REFERENCE DATA's answer, when not the card's own
  };
  // Checking needs at least 6 characters. New PINs of 7 and 17 characters are refused before the
  // card is asked, while 8 is accepted. All length refusals carry errPinLength and the same text.
  // The same 69 85 from VERIFY means errAccessDenied on the DATEV card but errWrongPin with the
  // transport text on the TCOS 3 card.
  const Case cases[] = {
      {"5 characters", false, false, "12345", false, 0, qel::pki::errPinLength, "PIN to short! ", false},
      {"6 characters", false, false, rightPin, false, 1, 0, "", true},
      {"a wrong PIN", false, false, "654321", false, 0, qel::pki::errWrongPin, "Wrong PIN! You have another 2 retries.",
       true},
      {"69 85 on the DATEV card", false, true, rightPin, false, 0, qel::pki::errAccessDenied, "Access not allowed!",
       true},
      {"69 85 on the TCOS 3 card", true, true, tcos3Pin, false, 0, qel::pki::errWrongPin, "Transport PIN is activ!",
       true},
      {"new PIN of 7 characters", false, false, "7654321", true, 0, qel::pki::errPinLength, "PIN to short! ", false},
      {"new PIN of 17 characters", false, false, "76543210765432107", true, 0, qel::pki::errPinLength,
       "PIN to short! ", false},
      {"new PIN of 8 characters", false, false, "87654321", true, 1, 0, "", true},
      // Only a VERIFY's 69 85 tells the TCOS 3 card's transport PIN.
      {"69 85 to the new PIN on the TCOS 3 card", true, false, "87654321", true, 0, qel::pki::errAccessDenied,
       "Access not allowed!", true, "69 85"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh card per case, so a changed PIN or a transport state never carries over.
    auto card = c.tcos3 ? tcos3Card(bytesOf(tcos3Cert().der())) : datevCard();
    const std::uint8_t pinRef = c.tcos3 ? tcos3PinRef : datevPinRef;
    if (c.transport) {
      // Adding the PIN again with transport set makes VERIFY answer 69 85.
      card->addPin({.reference = pinRef, .value = bytesOf(c.pin), .transport = true});
    }
    if (c.changeRefusal != nullptr) {
      // Capturing c by reference holds, since the cases array outlives every card built in the
      // loop.
      card->onCommand(0x24, [&c](SimCard&, const SimCommand&) -> std::optional<Bytes> { return hex(c.changeRefusal); });
    }
    TcosSession session(card);
    // Cleared after detection, so cardAsked counts only the PIN command itself.
    card->clearLog();
    // Starting at -1 shows that err is also written, as 0, on success.
    int err = -1;
    const std::string& oldPin = c.tcos3 ? tcos3Pin : rightPin;
    const int result = c.change ? QelPkiChangePin(session.get(), 0, oldPin.c_str(), c.pin.c_str(), &err)
                                : session.checkPin(c.pin, &err);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(session.errorText(), c.message);
    EXPECT_EQ(!card->commands().empty(), c.cardAsked);
    if (c.change && c.result == 1) {
      // Lc 08 covers the new PIN alone. The card's stored value must follow. Only the DATEV case
      // gets here.
      EXPECT_EQ(commandsWith(*card, 0x24), std::vector<Bytes>{cat({hex("00 24 01 01 08"), bytesOf(c.pin)})});
      EXPECT_EQ(card->pinValue(datevPinRef), bytesOf(c.pin));
    }
  }
}

// ---- Certificates and keys

TEST_F(DatevDriverTest, CertificatesFromTheirConfiguredLocations) {
  TcosSession session(datevCard());
  SimCard& card = session.card();
  struct Case {
    int certNr;
    const Cert& cert;
    Bytes pathSelect;
  };
  const Case cases[] = {
      {0, certOf(0), hex("00 A4 08 0C 02 DF 02")},
      {1, certOf(1), hex("00 A4 08 0C 02 DF 03")},
      {2, certOf(2), hex("00 A4 08 0C 02 DF 04")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.certNr);
    card.clearLog();
    EXPECT_EQ(session.cert(c.certNr), bytesOf(c.cert.der()));
    const std::vector<Bytes> selects = commandsWith(card, 0xA4);
    // The path SELECT comes first, then the file SELECT.
    ASSERT_GE(selects.size(), 2u);
    EXPECT_EQ(selects[0], c.pathSelect);
  }

  // The CA certificate follows the certificate read last: C0 09 in DF 03 after certificate 1.
  const std::string der = certOf(1).der();
  Bytes issuer(4096);
  int length = static_cast<int>(issuer.size());
  ASSERT_EQ(session.cert(1), bytesOf(der));
  card.clearLog();
  ASSERT_EQ(QelPkiGetIssuerCert(session.get(), reinterpret_cast<const std::uint8_t*>(der.data()),
                                static_cast<int>(der.size()), issuer.data(), &length),
            1);
  issuer.resize(static_cast<std::size_t>(length));
  EXPECT_EQ(issuer, bytesOf(caCert().der()));
  // The second SELECT picks CaCertFile from the section of the certificate read last.
  EXPECT_EQ(commandsWith(card, 0xA4)[1], hex("00 A4 02 0C 02 C0 09"));

  // A self-signed certificate has no issuer on the card: nothing is sent.
  card.clearLog();
  const std::string root = caCert().der();
  Bytes none(4096);
  length = static_cast<int>(none.size());
  EXPECT_EQ(QelPkiGetIssuerCert(session.get(), reinterpret_cast<const std::uint8_t*>(root.data()),
                                static_cast<int>(root.size()), none.data(), &length),
            0);
  EXPECT_TRUE(card.commands().empty());
}

// Without a section for the certificate the configured path is empty: the SELECT carries
// Lc 00 and no data.
TEST(DatevDriverConfig, CertificateWithoutSectionSelectsAnEmptyPath) {
  PkiTestManager manager("[General]\nLogLevel=99\n");
  TcosSession session(datevCard());
  session.card().clearLog();
  // An empty path finds no certificate, so nothing is returned.
  EXPECT_EQ(session.cert(1), Bytes{});
  const std::vector<Bytes> selects = commandsWith(session.card(), 0xA4);
  ASSERT_FALSE(selects.empty());
  EXPECT_EQ(selects[0], hex("00 A4 08 0C 00"));
}

// Each certificate signs with its own key, whatever certificate was read last.
TEST_F(DatevDriverTest, SigningUsesTheKeyOfTheCertificateSignedFor) {
  TcosSession session(datevCard());
  int err = 0;
  // All three keys require the PIN, so it is verified once before the cases.
  ASSERT_EQ(session.checkPin(rightPin, &err), 1);
  struct Case {
    int readFirst;
    int certNr;
    std::uint8_t key;
  };
  // Each case reads a different certificate first. The MSE must still name the key of the
  // certificate signed for, and certificate 0 uses the built-in 82.
  for (const Case& c : {Case{1, 2, 0x84}, Case{2, 1, 0x83}, Case{1, 0, 0x82}}) {
    SCOPED_TRACE(c.certNr);
    ASSERT_FALSE(session.cert(c.readFirst).empty());
    session.card().clearLog();
    int result = 0;
    EXPECT_FALSE(signAndRecover(session.get(), c.certNr, certOf(c.certNr), &result).empty());
    EXPECT_EQ(result, 1);
    const std::vector<Bytes> mse = commandsWith(session.card(), 0x22);
    ASSERT_EQ(mse.size(), 1u);
    // Only the last byte, the key reference, varies between cases.
    EXPECT_EQ(mse[0], cat({hex("00 22 C1 B8 06 80 01 10 84 01"), Bytes{c.key}}));
  }

  // 256 bytes do not fit the one-byte Lc: nothing is sent.
  const Bytes tooLong(256, 0x11);
  Bytes out(512);
  int length = static_cast<int>(out.size());
  session.card().clearLog();
  EXPECT_EQ(QelPkiRsaPrivateEncrypt(session.get(), 0, tooLong.data(), static_cast<int>(tooLong.size()), out.data(),
                                    &length, &err),
            0);
  EXPECT_TRUE(session.card().commands().empty());
}

TEST_F(DatevDriverTest, DecipheringWithTheCardsKey) {
  TcosSession session(datevCard());
  int err = 0;
  ASSERT_EQ(session.checkPin(rightPin, &err), 1);
  // Encrypts with certificate 0's public key, which pairs with the card's key 82.
  const qel::mivera::OpenSslPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(certOf(0).key().get(), nullptr));
  ASSERT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 1);
  const Bytes secret = bytesOf("session key");
  // 128 bytes match the 1024-bit modulus.
  Bytes cipher(128);
  std::size_t cipherLength = cipher.size();
  ASSERT_EQ(EVP_PKEY_encrypt(ctx.get(), cipher.data(), &cipherLength, secret.data(), secret.size()), 1);
  Bytes plain(256);
  int length = static_cast<int>(plain.size());
  ASSERT_EQ(QelPkiRsaPrivateDecrypt(session.get(), 0, cipher.data(), static_cast<int>(cipherLength), nullptr,
                                    plain.data(), &length, &err),
            1);
  plain.resize(static_cast<std::size_t>(length));
  EXPECT_EQ(plain, secret);
  // For a 128-byte cryptogram: a 5-byte header, the 81, 128 bytes, and Le, which is 135 bytes.
  EXPECT_EQ(commandsWith(session.card(), 0x2A).back().size(), 5 + 1 + cipherLength + 1) << "81, then the cryptogram";
}

// ---- The TCOS 3 card

TEST_F(DatevDriverTest, Tcos3CertificateThroughTheReferenceFileAndItsSignature) {
  const Bytes der = bytesOf(tcos3Cert().der());
  TcosSession session(tcos3Card(der));
  SimCard& card = session.card();
  card.clearLog();
  // Read through EF_REF and the B3 pieces, the certificate must come back whole.
  EXPECT_EQ(session.cert(0), der);
  EXPECT_EQ(commandsWith(card, 0xB2), (std::vector<Bytes>{hex("00 B2 00 00 00"), hex("00 B2 00 02 00")}))
      << "EF_REF is read up to the record that names the certificate";
  // With a buffer one byte short, nothing is returned.
  EXPECT_EQ(session.cert(0, static_cast<int>(der.size()) - 1), Bytes{}) << "a buffer too small";

  int err = 0;
  ASSERT_EQ(session.checkPin(tcos3Pin, &err), 1);
  int result = 0;
  card.clearLog();
  EXPECT_FALSE(signAndRecover(session.get(), 0, tcos3Cert(), &result).empty());
  EXPECT_EQ(result, 1);
  // Key 8E is taken from EF_REF's second record.
  EXPECT_EQ(commandsWith(card, 0x22), std::vector<Bytes>{hex("00 22 41 B8 06 80 01 1D 84 01 8E")});

  // 246 bytes do not fit the block: nothing is signed.
  const Bytes tooLong(246, 0x11);
  Bytes out(512);
  int length = static_cast<int>(out.size());
  card.clearLog();
  EXPECT_EQ(QelPkiRsaPrivateEncrypt(session.get(), 0, tooLong.data(), static_cast<int>(tooLong.size()), out.data(),
                                    &length, &err),
            0);
  // No PSO is sent, though other commands may be.
  EXPECT_TRUE(commandsWith(card, 0x2A).empty());
}

TEST_F(DatevDriverTest, Tcos3RecordReadEndsAtItsEndMarker) {
  struct Case {
    const char* what;
    Bytes certificate;
    Bytes expected;
    int result;
  };
  const Bytes der = bytesOf(tcos3Cert().der());
  const Case cases[] = {
      {"6B 00 at once: an empty certificate", {}, {}, 1},
      {"the whole certificate", der, der, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TcosSession session(tcos3Card(c.certificate));
    // Starting at -1 shows that result is written even when the certificate is empty.
    int result = -1;
    EXPECT_EQ(session.cert(0, 4096, &result), c.expected);
    EXPECT_EQ(result, c.result);
  }
}

}  // namespace
