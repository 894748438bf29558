// The NetKey3 V2 driver on a simulated card through a session: ECDSA signatures checked
// with OpenSSL, key generation on the card (its gate, the GENERATE template, the public key
// written back and kept), public-key files, random bytes and the card's PIN forms.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "asn1/Mif.h"
#include "mivera/OpenSslPtr.h"
#include "pki/PaddingParams.h"
#include "pki/QelPki.h"
#include "pki/QelPkiManager.h"
#include "pki/chipcard/ChipCardOsNetKey3V2.h"
#include "support/PkiTestManager.h"
#include "support/TcosTestCard.h"
#include "support/TestPki.h"

namespace {

using namespace qel::test;
using qel::mivera::OpenSslPtr;
using qel::test::der::cat;
using qel::test::der::hex;

// The PIN the simulated card holds unless it starts in transport state; login() verifies it, and
// the PIN-change test passes it as the old PIN in both of its cases.
const std::string rightPin = "123456";
// Reference of the card's only PIN. Both keys and the GENERATE handler need it verified, and the
// change test expects it as the last byte of the CHANGE REFERENCE DATA header.
constexpr std::uint8_t pinReference = 0x03;
// Path of the application DF; makeCard creates the certificate and public-key files below it, and
// the generation test reads 4571 back under the same path.
const char* const app = "3F00/DF01";

// Copies the characters one to one, with no terminator, so "123456" gives six bytes and "12345"
// five.
Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Big-endian bytes of n with no leading zeros, sized by BN_num_bytes; P-256's cofactor 1 thus
// comes out as the single byte 01, and its tlv as 87 01 01.
Bytes bignum(const BIGNUM* n) {
  Bytes out(static_cast<std::size_t>(BN_num_bytes(n)));
  BN_bn2bin(n, out.data());
  return out;
}

// Tag, one length byte, then the value. The length byte holds the size directly, which fits every
// value this file passes: the longest is a 65-byte point, length 41.
Bytes tlv(std::uint8_t tag, const Bytes& value) {
  return cat({Bytes{tag, static_cast<std::uint8_t>(value.size())}, value});
}

// P-256's domain parameters as the card's public-key template lists them.
struct P256 {
  // Each field holds big-endian bytes: p, a, b and n are 32 bytes each, g is the 65-byte
  // uncompressed generator, and h is one byte.
  Bytes p, a, b, g, n, h;
};

// Builds the parameters once, on the first call, from OpenSSL's named curve; later calls return
// the same object, so templates of different keys share identical parameter bytes.
const P256& p256() {
  static const P256 params = [] {
    P256 r;
    OpenSslPtr<EC_GROUP> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    OpenSslPtr<BIGNUM> p(BN_new()), a(BN_new()), b(BN_new());
    EC_GROUP_get_curve(group.get(), p.get(), a.get(), b.get(), nullptr);
    r.p = bignum(p.get());
    r.a = bignum(a.get());
    r.b = bignum(b.get());
    // 65 bytes is an uncompressed P-256 point: the byte 04, then x and y of 32 bytes each.
    r.g.resize(65);
    EC_POINT_point2oct(group.get(), EC_GROUP_get0_generator(group.get()), POINT_CONVERSION_UNCOMPRESSED, r.g.data(),
                       r.g.size(), nullptr);
    r.n = bignum(EC_GROUP_get0_order(group.get()));
    r.h = bignum(EC_GROUP_get0_cofactor(group.get()));
    return r;
  }();
  return params;
}

// Reads the key's encoded public point into a 65-byte buffer and trims it to the length OpenSSL
// reports; if the read fails, that is recorded as a test failure and the result is empty.
Bytes pointOf(EVP_PKEY* key) {
  Bytes point(65);
  std::size_t length = 0;
  EXPECT_EQ(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), point.size(),
                                            &length),
            1);
  point.resize(length);
  return point;
}

// DER SubjectPublicKeyInfo of the key. i2d_PUBKEY allocates the buffer, which is freed after
// copying; a negative length gives an empty result.
Bytes spkiOf(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(key, &der);
  Bytes out(der, der + std::max(length, 0));
  OPENSSL_free(der);
  return out;
}

// The public-key template of a key: 7F 49 82 HH LL, the OID, p, a, b, G, n, h and the point.
Bytes publicKeyTemplate(EVP_PKEY* key) {
  // Worked size: OID element 11, p, a, b and n 34 bytes each, G and the point 67 each, h 3, so the
  // body is 284 bytes, 01 1C. The h element (87) precedes the point (86).
  const P256& c = p256();
  const Bytes body = cat({hex("06 09 04 00 7F 00 07 01 01 04 01"), tlv(0x81, c.p), tlv(0x82, c.a), tlv(0x83, c.b),
                          tlv(0x84, c.g), tlv(0x85, c.n), tlv(0x87, c.h), tlv(0x86, pointOf(key))});
  // The two length bytes are the body size, high byte first, after the fixed 7F 49 82.
  return cat({hex("7F 49 82"), Bytes{static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())},
              body});
}

// What the simulated card answers to GENERATE: the new key's public-key template, its
// SubjectPublicKeyInfo, or an element 04 41 that holds only the bare point.
enum class GenerateAnswer { publicKeyTemplate, subjectPublicKeyInfo, neither };

struct CardState {
  std::optional<Bytes> generateData;  // the data of the last GENERATE
  // Key references taken from each accepted 0xE6 command, in order, so a test can see which key
  // was ended and how often.
  std::vector<std::uint8_t> terminated;
  // The key the GENERATE handler made last; it stays empty until a GENERATE is accepted.
  Key generated;
};

// Builds the card: the signer certificate in C000, key 0's template in a padded 4531, key 1's
// template in 4571, keys 80 and 82, the PIN, the TCOS commands, and handlers for 0xE6 and 0x47
// that record into state.
std::shared_ptr<SimCard> makeCard(std::shared_ptr<CardState> state, GenerateAnswer answer = GenerateAnswer::publicKeyTemplate,
                                  bool transport = false) {
  auto card = std::make_shared<SimCard>();
  card->setAtr(cardTypeAtr(ChipCardOsNetKey3V2::cardTypes, "NetKey3 V2 Signature Card"));
  card->addFile({.path = app, .kind = SimFileKind::df, .aid = hex("D2 76 00 00 03 01 02")});
  const std::string dir = app;
  card->addFile({.path = dir + "/C000", .data = bytesOf(CertBuilder().subject("/CN=Signer").key(Key::sharedEc(0)).build().der())});
  Bytes padded = publicKeyTemplate(Key::sharedEc(0).get());
  padded.resize(600, 0x00);  // the file is larger than its template
  card->addFile({.path = dir + "/4531", .data = padded});
  // Capacity 600 leaves room for the 284-byte template of a generated key to replace key 1's
  // template.
  card->addFile({.path = dir + "/4571", .data = publicKeyTemplate(Key::sharedEc(1).get()), .capacity = 600});
  SimPinSpec pin{.reference = pinReference, .value = bytesOf(rightPin)};
  // In transport state the card's PIN is 12345, the same value as the TransportPin in the
  // fixture's settings.
  if (transport) {
    pin.value = bytesOf("12345");
    pin.transport = true;
  }
  card->addPin(pin);
  card->addKey({.reference = 0x80, .key = Key::sharedEc(0).get(), .use = SimAccess::pin(pinReference)});
  card->addKey({.reference = 0x82, .key = Key::sharedEc(1).get(), .use = SimAccess::pin(pinReference)});
  addTcosCommands(*card, pinReference);
  // Handler for 0xE6. It accepts only P1 21 with five data bytes starting with B6, records the
  // fifth byte as the key reference and answers 90 00; any other form gets 6A 80.
  card->onCommand(0xE6, [state](SimCard&, const SimCommand& c) -> std::optional<Bytes> {
    if (c.p1 != 0x21 || c.data.size() != 5 || c.data[0] != 0xB6) {
      return hex("6A 80");
    }
    state->terminated.push_back(c.data[4]);
    return hex("90 00");
  });
  // Handler for 0x47. It answers 69 82 until the PIN is verified. Otherwise it records the data
  // before checking them, so a refused GENERATE still shows what was sent, and it accepts only P1
  // 82 with key reference 82 at data byte 4.
  card->onCommand(0x47, [state, answer](SimCard& sim, const SimCommand& c) -> std::optional<Bytes> {
    if (!sim.pinVerified(pinReference)) {
      return hex("69 82");
    }
    state->generateData = c.data;
    if (c.p1 != 0x82 || c.data.size() < 5 || c.data[4] != 0x82) {
      return hex("6A 80");
    }
    // A fresh P-256 key on each accepted GENERATE, registered under reference 82, so a later
    // signature with certificate 1 uses the new key.
    state->generated = Key::ec("P-256");
    sim.addKey({.reference = c.data[4], .key = state->generated.get(), .use = SimAccess::pin(pinReference)});
    switch (answer) {
      case GenerateAnswer::publicKeyTemplate:
        return cat({publicKeyTemplate(state->generated.get()), hex("90 00")});
      case GenerateAnswer::subjectPublicKeyInfo:
        return cat({spkiOf(state->generated.get()), hex("90 00")});
      case GenerateAnswer::neither:
        return cat({hex("04 41"), pointOf(state->generated.get()), hex("90 00")});
    }
    // Reached only when answer holds a value outside the three enumerators.
    return hex("6F 00");
  });
  return card;
}

// The digest buffer is fixed at 32 bytes, the size of SHA-256; the length OpenSSL reports is not
// used.
Bytes sha256(const std::string& text) {
  Bytes digest(32);
  unsigned length = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

// Verifies a DER ECDSA signature directly over the given hash, with no digest applied by OpenSSL;
// the result is true only when both init and verify return 1.
bool verifiesDer(EVP_PKEY* key, const Bytes& signature, const Bytes& hash) {
  OpenSslPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key, nullptr));
  return EVP_PKEY_verify_init(ctx.get()) == 1 &&
         EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), hash.data(), hash.size()) == 1;
}

// Splits a raw signature into equal halves r and s, so 64 bytes give two 32-byte numbers, and
// encodes them as DER; ECDSA_SIG_set0 takes ownership of both numbers, and the DER buffer is freed
// after copying.
Bytes rawToDer(const Bytes& raw) {
  OpenSslPtr<ECDSA_SIG> sig(ECDSA_SIG_new());
  const std::size_t half = raw.size() / 2;
  ECDSA_SIG_set0(sig.get(), BN_bin2bn(raw.data(), static_cast<int>(half), nullptr),
                 BN_bin2bn(raw.data() + half, static_cast<int>(half), nullptr));
  unsigned char* der = nullptr;
  const int length = i2d_ECDSA_SIG(sig.get(), &der);
  Bytes out(der, der + std::max(length, 0));
  OPENSSL_free(der);
  return out;
}

// The key-description block given to QelPkiKeyGenerate: field 1 holds the key type and field 3 the
// curve name when one is given. The cases use type 1 for RSA and type 2 with a curve for EC.
Bytes keyBlock(int type, const char* curve) {
  Mif block;
  block.AddInt(1, type);
  if (curve != nullptr) {
    block.AddStr(3, curve);
  }
  block.AddEnd();
  return Bytes(block.Data(), block.Data() + block.Length());
}

class NetKey3V2Test : public testing::Test {
 protected:
  // The log is shared through PkiTestManager, so each test starts with it empty and can search
  // only its own lines.
  void SetUp() override { PkiTestManager::clearLog(); }
  // A test that never tracked a card leaves card_ empty and skips the scan for secrets.
  void TearDown() override {
    if (card_) {
      EXPECT_TRUE(linesShowingSecrets(*card_, PkiTestManager::log()).empty()) << "a PIN reached the log";
    }
  }
  // Remembers the card for the scan in TearDown; in a loop only the last card tracked is scanned.
  std::shared_ptr<SimCard> track(std::shared_ptr<SimCard> card) {
    card_ = card;
    return card;
  }
  // Verifies rightPin and then clears the card's command log, so commands() later holds only what
  // the test itself caused after login.
  static void login(const TcosSession& session) {
    int err = -1;
    ASSERT_EQ(session.checkPin(rightPin, &err), 1) << err;
    session.card().clearLog();
  }

  // Log level 99 lets every driver line reach the log the tests search. The NetKey3V2 section
  // gives the transport PIN that a card made with transport set holds.
  PkiTestManager manager_{"[General]\nLogLevel=99\n[NetKey3V2]\nTransportPin=12345\n"};
  // Shared with the card's handlers through the lambdas' captured pointer; the generation test
  // replaces it each round so that a new card records into a fresh state.
  std::shared_ptr<CardState> state_ = std::make_shared<CardState>();
  std::shared_ptr<SimCard> card_;
};

TEST_F(NetKey3V2Test, TheCardIsDetectedAsAnEcCard) {
  TcosSession session(track(makeCard(state_)));
  auto* driver = session.driver<ChipCardOsNetKey3V2>();
  ASSERT_NE(driver, nullptr);
  EXPECT_STREQ(driver->GetName(), "NetKey3V2 Card");
  EXPECT_EQ(driver->GetVariant(), 32u);
  int value = 0;
  int size = sizeof value;
  // Reads two info values through the generic interface; size holds sizeof(int) for each call.
  ASSERT_EQ(QelPkiGetInfo(session.get(), 101, 0, &value, &size), 1);
  EXPECT_EQ(value, 2);
  ASSERT_EQ(QelPkiGetInfo(session.get(), 2, 0, &value, &size), 1);
  EXPECT_EQ(value, 6);
}

TEST_F(NetKey3V2Test, SignaturesVerifyInRawAndDerForm) {
  struct Case {
    int certNr;
    bool der;
    EVP_PKEY* key;
  };
  // Certificate 0 signs in raw and DER form and certificate 1 in DER form; each signature is
  // verified against the key the card holds for that certificate.
  const Case cases[] = {{0, false, Key::sharedEc(0).get()}, {0, true, Key::sharedEc(0).get()},
                        {1, true, Key::sharedEc(1).get()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.certNr) + (c.der ? " der" : " raw"));
    TcosSession session(track(makeCard(state_)));
    login(session);
    PaddingParams params;
    params.SetDerSignature(c.der);
    const Bytes hash = sha256("signed text");
    // 128 bytes is room for either form: 64 bytes raw, or at most 72 bytes DER for P-256.
    Bytes signature(128);
    int length = static_cast<int>(signature.size());
    int err = -1;
    ASSERT_EQ(QelPkiSignHash(session.get(), c.certNr, hash.data(), static_cast<int>(hash.size()), &params,
                             signature.data(), &length, &err),
              1)
        << err;
    signature.resize(static_cast<std::size_t>(length));
    if (!c.der) {
      // A raw P-256 signature is r and s of 32 bytes each, which rawToDer turns into DER for one
      // verification path.
      ASSERT_EQ(signature.size(), 64u);
      signature = rawToDer(signature);
    }
    EXPECT_TRUE(verifiesDer(c.key, signature, hash));
    // The expected security environment names key reference 80 for certificate 0 and 82 for
    // certificate 1, the references makeCard gives the two keys.
    const Bytes mse = cat({hex("00 22 41 B6 03 84 01"), Bytes{static_cast<std::uint8_t>(c.certNr == 0 ? 0x80 : 0x82)}});
    const auto commands = session.card().commands();
    EXPECT_NE(std::find(commands.begin(), commands.end(), mse), commands.end());
    // After the call the reader must hold no open connection.
    EXPECT_EQ(session.reader().connectionDepth(), 0);
  }
}

TEST_F(NetKey3V2Test, SignaturesThatAreRefused) {
  struct Case {
    const char* name;
    int certNr;
    int capacity;
    bool loggedIn;
    const char* log;
    bool psoSent;
  };
  // Certificate 2 has no key and fails before any command; a 66-byte buffer is refused after the
  // card answered 90 00; without login the driver stops before the signature command.
  const Case cases[] = {
      {"certificate without a key", 2, 128, true, "1: NETKEY3V2: Error: wrong certNr", false},
      {"an answer of 66 bytes for a buffer of 66", 0, 66, true, "1: NETKEY3V2: SignHash ret=0 (9000)", true},
      {"no PIN kept", 0, 128, false, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcosSession session(track(makeCard(state_)));
    if (c.loggedIn) {
      login(session);
    }
    // Cleared after the optional login, so the 0x2A count sees only this signature attempt.
    session.card().clearLog();
    const Bytes hash = sha256("x");
    // Eight guard bytes past the stated capacity, all 0xEE like the rest, show that nothing was
    // written even beyond the length given.
    Bytes signature(static_cast<std::size_t>(c.capacity) + 8, 0xEE);
    int length = c.capacity;
    int err = -1;
    EXPECT_EQ(QelPkiSignHash(session.get(), c.certNr, hash.data(), 32, nullptr, signature.data(), &length, &err), 0);
    EXPECT_EQ(countCommands(session.card(), 0x2A) > 0, c.psoSent);
    if (c.log != nullptr) {
      EXPECT_TRUE(PkiTestManager::logged(c.log)) << c.log;
    }
    EXPECT_TRUE(std::all_of(signature.begin(), signature.end(), [](std::uint8_t b) { return b == 0xEE; }));
  }
}

TEST_F(NetKey3V2Test, KeyGenerationIsRefusedBeforeAnyCommand) {
  struct Case {
    const char* name;
    int certNr;
    Bytes block;
  };
  // Every case must fail with err 56: certificates 0 and 8, an RSA block, and EC blocks whose
  // curve is unknown, missing, too large for the template, or not a curve.
  const Case cases[] = {
      {"certificate 0", 0, keyBlock(2, "prime256v1")},
      {"certificate 8", 8, keyBlock(2, "prime256v1")},
      {"RSA", 1, keyBlock(1, nullptr)},
      {"a curve OpenSSL does not know", 1, keyBlock(2, "no-such-curve")},
      {"no curve", 1, keyBlock(2, nullptr)},
      {"a curve whose prime the template cannot carry", 1, keyBlock(2, "secp384r1")},
      {"a name that is no curve", 1, keyBlock(2, "sha256")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcosSession session(track(makeCard(state_)));
    login(session);
    int err = -1;
    EXPECT_EQ(QelPkiKeyGenerate(session.get(), c.certNr, c.block.data(), static_cast<int>(c.block.size()), 0, &err),
              0);
    EXPECT_EQ(err, 56);
    // login() cleared the log, so any command here would come from the refused generation; there
    // must be none.
    EXPECT_TRUE(session.card().commands().empty());
  }
}

// Generation ends the old key first: for a curve the GENERATE template cannot name, nothing
// is sent, so the old key stays.
TEST_F(NetKey3V2Test, TheOldKeyIsEndedOnlyWhenItsSuccessorCanBeAskedFor) {
  TcosSession session(track(makeCard(state_)));
  login(session);
  auto* driver = session.driver<ChipCardOsNetKey3V2>();
  ASSERT_NE(driver, nullptr);
  // secp384r1 has a prime the template cannot carry and sha256 names a digest, not a curve; both
  // must fail before key 82 is terminated.
  for (const int nid : {NID_secp384r1, NID_sha256}) {
    EXPECT_EQ(driver->GenerateEcKey(nid, 1), 0) << nid;
  }
  EXPECT_TRUE(state_->terminated.empty());
  EXPECT_TRUE(session.card().commands().empty());
}

TEST_F(NetKey3V2Test, AGeneratedKeyIsWrittenToItsFileAndKeptForTheRequest) {
  for (const GenerateAnswer answer : {GenerateAnswer::publicKeyTemplate, GenerateAnswer::subjectPublicKeyInfo}) {
    SCOPED_TRACE(static_cast<int>(answer));
    // A new state for each answer form, so generateData, terminated and generated describe only
    // this round's card.
    state_ = std::make_shared<CardState>();
    TcosSession session(track(makeCard(state_, answer)));
    login(session);
    const Bytes block = keyBlock(2, "prime256v1");
    int err = -1;
    ASSERT_EQ(QelPkiKeyGenerate(session.get(), 1, block.data(), static_cast<int>(block.size()), 0, &err), 1) << err;
    ASSERT_TRUE(state_->generated);
    // Only key 82 was ended, once, before the new key was made.
    EXPECT_EQ(state_->terminated, std::vector<std::uint8_t>{0x82});

    // The GENERATE data: the key reference, then P-256's parameters.
    ASSERT_TRUE(state_->generateData);
    const P256& c = p256();
    const Bytes parameters = cat({hex("06 09 04 00 7F 00 07 01 01 04 01"), tlv(0x81, c.p), tlv(0x82, c.a),
                                  tlv(0x83, c.b), tlv(0x84, c.g), tlv(0x85, c.n), tlv(0x87, c.h)});
    // Worked length: the parameters without the point are 284 - 67 = 217 bytes, so the template
    // header carries 00 D9 after 7F 49 82.
    EXPECT_EQ(*state_->generateData,
              cat({hex("B6 03 84 01 82 7F 49 82 00"), Bytes{static_cast<std::uint8_t>(parameters.size())}, parameters}));

    // The file holds the new key's template; the card and the interface know the same key.
    const auto file = session.card().fileData(std::string(app) + "/4571");
    ASSERT_TRUE(file);
    const Bytes expectedFile = publicKeyTemplate(state_->generated.get());
    // Only the prefix is compared, since the file has capacity 600 and its bytes past the template
    // are not checked.
    EXPECT_EQ(Bytes(file->begin(), file->begin() + static_cast<std::ptrdiff_t>(expectedFile.size())), expectedFile);
    EXPECT_EQ(Bytes(expectedFile.begin(), expectedFile.begin() + 5), hex("7F 49 82 01 1C"));
    Bytes fromCard(256);
    int length = static_cast<int>(fromCard.size());
    // Data type 2, number 1 gives an SPKI built from the template in 4571, here the generated
    // key's template.
    ASSERT_EQ(QelPkiGetData(session.get(), 2, 1, fromCard.data(), &length, &err), 1) << err;
    fromCard.resize(static_cast<std::size_t>(length));
    EXPECT_EQ(fromCard, spkiOf(state_->generated.get()));
    Bytes kept(256);
    length = static_cast<int>(kept.size());
    // 32 is the variant the first test expects of this driver; the reader keeps the generated key
    // under it and certificate 1, and what it keeps must equal what the card gives.
    ASSERT_EQ(session.reader().GetGeneratedKeyData(32, 1, kept.data(), &length), 1);
    kept.resize(static_cast<std::size_t>(length));
    EXPECT_EQ(kept, fromCard);

    // The new key signs.
    const Bytes hash = sha256("after generation");
    Bytes signature(128);
    length = static_cast<int>(signature.size());
    PaddingParams der;
    der.SetDerSignature(true);
    // Certificate 1 now signs with the generated key registered under 82, which the OpenSSL check
    // confirms.
    ASSERT_EQ(QelPkiSignHash(session.get(), 1, hash.data(), 32, &der, signature.data(), &length, &err), 1);
    signature.resize(static_cast<std::size_t>(length));
    EXPECT_TRUE(verifiesDer(state_->generated.get(), signature, hash));
  }
}

TEST_F(NetKey3V2Test, AGenerateAnswerThatIsNoPublicKeyIsRefused) {
  TcosSession session(track(makeCard(state_, GenerateAnswer::neither)));
  login(session);
  // A snapshot of 4571 before the request; a refused answer must leave the file and the kept key
  // data as they were.
  const auto before = session.card().fileData(std::string(app) + "/4571");
  const Bytes block = keyBlock(2, "prime256v1");
  int err = -1;
  EXPECT_EQ(QelPkiKeyGenerate(session.get(), 1, block.data(), static_cast<int>(block.size()), 0, &err), 0);
  EXPECT_EQ(session.card().fileData(std::string(app) + "/4571"), before);
  Bytes kept(256);
  int length = static_cast<int>(kept.size());
  // No key data is kept when the answer held neither a template nor an SPKI.
  EXPECT_EQ(session.reader().GetGeneratedKeyData(32, 1, kept.data(), &length), 0);
}

// The card has no CREATE FILE template for a user-data file: replacing one would delete it
// for good, so the write is refused and the old data stay.
TEST_F(NetKey3V2Test, UserDataIsNotReplacedOnThisCard) {
  auto card = makeCard(state_);
  // The file holds a two-byte length, 08 00 for eight bytes, low byte first, then the data read
  // back below.
  card->addFile({.path = std::string(app) + "/CC01", .data = cat({hex("08 00"), bytesOf("old data")})});
  TcosSession session(track(card));
  login(session);
  const Bytes fresh(20, 0x42);
  int err = -1;
  EXPECT_EQ(QelPkiUpdateData(session.get(), ChipCardOsNetKey::dataUserData, 1, fresh.data(),
                             static_cast<int>(fresh.size()), &err),
            0);
  EXPECT_EQ(err, 1);
  EXPECT_EQ(session.errorText(), "Not supported!");
  // No instruction that deletes, creates or writes a file reaches the card.
  for (const std::uint8_t ins : {0xE4, 0xE0, 0xD6}) {
    EXPECT_EQ(countCommands(session.card(), ins), 0) << std::hex << int{ins};
  }
  Bytes back(64);
  int length = static_cast<int>(back.size());
  ASSERT_EQ(QelPkiGetData(session.get(), ChipCardOsNetKey::dataUserData, 1, back.data(), &length, &err), 1) << err;
  back.resize(static_cast<std::size_t>(length));
  EXPECT_EQ(back, bytesOf("old data"));
}

TEST_F(NetKey3V2Test, PublicKeyFilesAreReadFromTheirTemplate) {
  Bytes noPoint = publicKeyTemplate(Key::sharedEc(1).get());
  // The final 86 element is tag, length 41 and the 65-byte point, 67 bytes, so the template ends
  // after h.
  noPoint.resize(noPoint.size() - 67);  // without 86 41 04 ...
  Bytes otherCurve = publicKeyTemplate(Key::sharedEc(1).get());
  // Index 121 is 5 header bytes, the 11-byte OID element, p, a and b of 34 bytes each, then 84, 41
  // and G's leading 04; the flip hits the first byte of G's x.
  otherCurve[5 + 11 + 34 * 3 + 3] ^= 0x01;  // the base point's x no longer P-256's
  Bytes offCurve = publicKeyTemplate(Key::sharedEc(1).get());
  // Flips the low bit of the last byte of the point's y.
  offCurve.back() ^= 0x01;
  struct Case {
    const char* name;
    Bytes file;
    Bytes expected;  // empty: refused
  };
  const Case cases[] = {
      {"a whole template", publicKeyTemplate(Key::sharedEc(1).get()), spkiOf(Key::sharedEc(1).get())},
      {"no public point", noPoint, {}},
      {"another base point", otherCurve, {}},
      {"a point not on the curve", offCurve, {}},
      {"no template", hex("7F 4E 00"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto card = makeCard(state_);
    // Each case replaces 4571, the file that data type 2, number 1 reads.
    card->setFileData(std::string(app) + "/4571", c.file);
    TcosSession session(track(card));
    login(session);
    Bytes key(256);
    int length = static_cast<int>(key.size());
    int err = -1;
    // An empty expected value means refusal: result 0 and, after the resize, no bytes.
    EXPECT_EQ(QelPkiGetData(session.get(), 2, 1, key.data(), &length, &err), c.expected.empty() ? 0 : 1);
    key.resize(static_cast<std::size_t>(length));
    EXPECT_EQ(key, c.expected);
  }
}

TEST_F(NetKey3V2Test, RandomBytesComeInPiecesAndOnlyWhole) {
  struct Case {
    const char* name;
    std::optional<SimFault> fault;
    int result;
  };
  // 200 bytes take two requests, 80 (128 bytes) then 48 (72 bytes); each fault hits only the
  // second, refusing it with 6A86 or cutting its answer to 40 bytes.
  const Case cases[] = {
      {"all pieces", std::nullopt, 1},
      {"the second piece refused", SimFault{.commandPrefix = hex("00 84 00 00 48"), .status = 0x6A86}, 0},
      {"the second piece short", SimFault{.commandPrefix = hex("00 84 00 00 48"), .truncate = 40}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcosSession session(track(makeCard(state_)));
    session.card().clearLog();
    if (c.fault) {
      session.card().addFault(*c.fault);
    }
    Bytes random(200, 0xEE);
    int err = -1;
    EXPECT_EQ(QelPkiGetRandom(session.get(), random.data(), static_cast<int>(random.size()), &err), c.result);
    std::vector<Bytes> asked;
    for (const Bytes& a : session.card().commands()) {
      if (isCommand(a, 0x00, 0x84)) {
        asked.push_back(a);
      }
    }
    // Both requests are sent in every case, so a failing second piece is found only after the
    // first has arrived.
    EXPECT_EQ(asked, (std::vector<Bytes>{hex("00 84 00 00 80"), hex("00 84 00 00 48")}));
    if (c.result == 1) {
      EXPECT_LT(std::count(random.begin(), random.end(), 0xEE), 10);  // every byte came from the card
    } else {
      EXPECT_EQ(err, 83);
      // err 83 names the failure, and the zeroing covers the first 128 bytes that did arrive.
      EXPECT_EQ(std::count(random.begin(), random.end(), 0x00), 200);  // nothing stale or partial left
    }
  }
}

TEST_F(NetKey3V2Test, ChangePinUsesTheCardsPinReference) {
  struct Case {
    const char* name;
    bool transport;
    Bytes header;
  };
  // Transport state sends P1 00 and a change after the old PIN P1 01; both end in PIN reference
  // 03.
  const Case cases[] = {
      {"transport PIN", true, hex("00 24 00 03")},
      {"after the old PIN", false, hex("00 24 01 03")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcosSession session(track(makeCard(state_, GenerateAnswer::publicKeyTemplate, c.transport)));
    ASSERT_NE(session.driver<ChipCardOsNetKey3V2>(), nullptr);
    int isNull = -1;
    // The null locked pointer is accepted; isNull reports transport state as 1.
    ASSERT_EQ(QelPkiIsNullPin(session.get(), 0, &isNull, nullptr), 1);
    EXPECT_EQ(isNull, c.transport ? 1 : 0);
    session.card().clearLog();
    int err = -1;
    // In the transport case the card's PIN is 12345, the configured TransportPin, not the rightPin
    // passed as the old PIN; the change still succeeds.
    ASSERT_EQ(QelPkiChangePin(session.get(), 0, rightPin.c_str(), "246810", &err), 1) << err;
    const auto commands = session.card().commands();
    const auto change =
        std::find_if(commands.begin(), commands.end(), [](const Bytes& a) { return isCommand(a, 0x00, 0x24); });
    ASSERT_NE(change, commands.end());
    EXPECT_EQ(Bytes(change->begin(), change->begin() + 4), c.header);
    EXPECT_EQ(session.card().pinValue(pinReference), bytesOf("246810"));
  }
}

TEST_F(NetKey3V2Test, RsaAndUnblockingAreNotOffered) {
  TcosSession session(track(makeCard(state_)));
  login(session);
  Bytes in(32, 1);
  Bytes out(256);
  int length = static_cast<int>(out.size());
  int err = -1;
  EXPECT_EQ(QelPkiRsaPrivateEncrypt(session.get(), 0, in.data(), 32, out.data(), &length, &err), 0);
  EXPECT_EQ(QelPkiRsaPrivateDecrypt(session.get(), 0, in.data(), 32, nullptr, out.data(), &length, &err), 0);
  EXPECT_EQ(QelPkiUnblockPin(session.get(), 0, "1234", "654321", &err), 0);
  // RSA private encryption, decryption and unblocking are refused without any command reaching the
  // card.
  EXPECT_TRUE(session.card().commands().empty());
}

}  // namespace
