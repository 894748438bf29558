// The CSP interface in smart-card mode: the reader watch on the fake PC/SC library, the
// keys of card entries and the PIN check through the stand-in's smart-card providers (CNG
// and CryptoAPI), the providers listed as readers, and signing while the card is pulled.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "asn1/Mif.h"
#include "mivera/OpenSslPtr.h"
#include "pki/PkiErrors.h"
#include "pki/QelPkiManager.h"
#include "pki/QelPkiSession.h"
#include "pki/interfaces/CspInterface.h"
#include "support/FakePcscLibrary.h"
#include "support/PkiTestManager.h"
#include "support/ReaderRecord.h"
#include "support/TestCertStore.h"
#include "support/TestPki.h"
#include "support/WinCryptControl.h"
#include "support/fakes/CardEndpoint.h"
#include "wincrypt/SystemLibraries.h"
#include "wincrypt/WinCrypt.h"

namespace qel::test {
namespace {

namespace record = readerRecord;

constexpr const char* readerA = "Reader A";
constexpr const char* readerB = "Reader B";
constexpr const char* readerC = "Reader C";
constexpr const char* cngProvider = "Microsoft Smart Card Key Storage Provider";
constexpr const char* capiProvider = "Microsoft Base Smart Card Crypto Provider";
constexpr const char* clientAuth = "clientAuth";
// Values CheckPin writes through its err argument in the PIN cases below: a wrong PIN, a blocked
// PIN, and a PIN the CNG path could not pass on.
constexpr int wrongPin = 11;
constexpr int pinLocked = 12;
constexpr int pinFailed = 13;

// The interface with its status thread left out: the test makes the status thread's calls.
class CardCsp : public CspInterface {
 public:
  CardCsp() { statusThreadEnabled_ = 0; }
  // One acting turn of the watch (it acts on every fifth call).
  void tick() {
    for (int i = 0; i < 5; ++i) CheckState();
  }
};

// Factory registered with the manager; open and csp cast GetInterface's result to CardCsp, which
// holds only for interfaces made here.
QelPkiInterface* createCardCsp() { return new CardCsp(); }

// A card that only needs to be there.
class PresentCard : public CardEndpoint {
 public:
  std::vector<std::uint8_t> atr() override { return {0x3B, 0x00}; }
  std::vector<std::uint8_t> transmit(const std::vector<std::uint8_t>&) override { return {0x6D, 0x00}; }
  void reset() override {}
  void powerOff() override {}
  void powerOn() override {}
};

// Deleter for session_, so resetting it deletes the old session.
struct SessionClose {
  void operator()(QelPkiSession* session) const { delete session; }
};

// Three readers of the fake PC/SC library and the stand-in's key storage; sessions of the
// interface in smart-card mode.
class CspCardTest : public testing::Test {
 protected:
  // The manager reads pcsc_'s configuration, which is why pcsc_ is declared, and so built, before
  // manager_.
  CspCardTest() : manager_(pcsc_.conf()) {
    manager_->RegisterInterface(9, createCardCsp, "CSP", 5, QelPkiManager::modeDirect);
    // The readers are added in this order, so the log names Reader A as idx=0 and Reader B as
    // idx=1.
    for (const char* reader : {readerA, readerB, readerC}) pcsc_.addReader(reader);
    record::clear();
  }

  // Builds the smart-card init block with the given provider; the extended-key-usage record goes
  // in only for a non-empty usage, and without it the key tests show client authentication being
  // the one looked for.
  CardCsp& open(const std::string& provider = cngProvider, const std::string& usage = {}) {
    Mif block;
    block.AddInt(CspInterface::recordCspType, std::int32_t{CspInterface::modeSmartCard});
    block.AddStr(CspInterface::recordProvider, provider);
    if (!usage.empty()) block.AddStr(CspInterface::recordExtKeyUsage, usage);
    // The old session is deleted before the new one is opened; if OpenSession then returns null,
    // session_ stays empty and the throw reports it.
    session_.reset();
    int err = 0;
    session_.reset(manager_->OpenSession(5, reinterpret_cast<const char*>(block.Data()),
                                         static_cast<int>(block.Length()), 0, record::state, &err));
    if (session_ == nullptr) throw std::runtime_error("no session");
    return static_cast<CardCsp&>(*session_->GetInterface());
  }
  CardCsp& csp() { return static_cast<CardCsp&>(*session_->GetInterface()); }

  // The reader the last status query asked about first ("" without one).
  std::string lastWatched() const {
    // Each bare SCardGetStatusChange clears the result and each one with a reader list replaces
    // it, so the last query wins. substr skips the 21-character prefix and the closing
    // parenthesis: "SCardGetStatusChange(Reader A)" is 30 characters, so it takes 8 from index 21,
    // "Reader A".
    std::string last = "-";  // no query
    for (const std::string& call : pcsc_.calls()) {
      if (call == "SCardGetStatusChange") last.clear();  // no readers asked about
      if (call.rfind("SCardGetStatusChange(", 0) == 0) last = call.substr(21, call.size() - 22);
    }
    return last;
  }
  std::vector<std::uint8_t> cert(int entry) {
    // GetCert returns 0 for an entry it cannot give, and the empty vector then stands for that.
    std::vector<std::uint8_t> der(8000);
    int length = static_cast<int>(der.size());
    if (session_->GetCert(entry, der.data(), &length) == 0) return {};
    der.resize(static_cast<std::size_t>(length));
    return der;
  }
  static std::vector<std::uint8_t> derOf(const Cert& c) {
    const std::string der = c.der();
    return {der.begin(), der.end()};
  }
  std::string sessionError() const { return session_->GetErrorText(); }

  // A certificate with its own key and the given extended key usage ("" for none).
  static Cert cardCert(const std::string& cn, const std::string& usage, int keyIndex) {
    CertBuilder builder;
    // Each key index gives its own key and serial, index 1 for example serial 101, so the
    // certificates differ.
    builder.subject("/CN=" + cn).key(Key::sharedRsa(keyIndex)).serial(keyIndex + 100);
    if (!usage.empty()) builder.extKeyUsage(usage);
    return builder.build();
  }

  TestCertStore store_;
  FakePcscLibrary pcsc_;
  PkiTestManager manager_;
  // Declared after manager_, so it is destroyed first and the session never outlives the manager
  // it came from.
  std::unique_ptr<QelPkiSession, SessionClose> session_;
  PresentCard cardB_;
  PresentCard cardC_;
  PresentCard cardA_;
};

// Four calls make no PC/SC call at all; the fifth establishes a context, lists the readers and
// asks about Reader A first, and with the card in Reader B reports state 1.
TEST_F(CspCardTest, TheWatchActsOnEveryFifthCallOnly) {
  CardCsp& watch = open();
  pcsc_.insert(readerB, cardB_);
  pcsc_.clearCalls();
  for (int i = 0; i < 4; ++i) watch.CheckState();
  EXPECT_TRUE(pcsc_.calls().empty());
  watch.CheckState();
  EXPECT_EQ(pcsc_.calls(), (std::vector<std::string>{"SCardEstablishContext", "SCardListReaders",
                                                     "SCardGetStatusChange(Reader A)"}));
  EXPECT_EQ(record::states(), std::vector<int>{1});
}

// Steps run in order on one session and build on each other; each forced result lasts only for the
// turn of its step, as the unchanged step after each one shows by getting normal answers.
TEST_F(CspCardTest, WatchSequence) {
  pcsc_.insert(readerB, cardB_);
  pcsc_.insert(readerC, cardC_);
  CardCsp& watch = open();
  struct Step {
    const char* what;
    std::function<void()> change;
    std::vector<int> states;  // everything reported so far
    const char* watched;      // the reader the last status query asked about first
    const char* line;         // a log line the step writes (or "")
  };
  const Step steps[] = {
      {"cards in the second and third reader: the second is taken", [] {}, {1}, readerA,
       "9: CSP: new card state=1: Reader B idx=1"},
      {"while in use only its reader is watched", [] {}, {1}, readerB, ""},
      {"a card inserted elsewhere changes nothing", [&] { pcsc_.insert(readerA, cardA_); }, {1}, readerB, ""},
      {"the card in use removed", [&] { pcsc_.remove(readerB); }, {1, 0}, readerB,
       "9: CSP: new card state=0: Reader B"},
      {"the next turn takes a card still present", [] {}, {1, 0, 1}, readerA,
       "9: CSP: new card state=1: Reader A idx=0"},
      {"service stopped: a new context, the card kept",
       [&] { pcsc_.forceResult("SCardGetStatusChange", SCARD_E_SERVICE_STOPPED); }, {1, 0, 1}, readerA,
       "9: CSP: reestablishing context err=0x00000000"},
      {"no service: the same", [&] { pcsc_.forceResult("SCardGetStatusChange", SCARD_E_NO_SERVICE); }, {1, 0, 1},
       readerA, "9: CSP: reestablishing context err=0x00000000"},
      {"after a new context the card's reader is still the one watched", [] {}, {1, 0, 1}, readerA, ""},
      {"the last reader unplugged", [&] { pcsc_.forceResult("SCardListReaders", SCARD_E_NO_READERS_AVAILABLE); },
       {1, 0, 1, 0}, "", ""},  // then asks about no reader
      {"no readers: state 0 on every turn, card or not",
       [&] { pcsc_.forceResult("SCardGetStatusChange", SCARD_E_NO_READERS_AVAILABLE); }, {1, 0, 1, 0, 0},
       readerA, ""},
      {"no token: the same", [&] { pcsc_.forceResult("SCardGetStatusChange", 1008); }, {1, 0, 1, 0, 0, 0}, readerA,
       ""},
      {"readers back: the first card is taken again", [] {}, {1, 0, 1, 0, 0, 0, 1}, readerA,
       "9: CSP: new card state=1: Reader A idx=0"},
      {"other failures are only logged",
       [&] { pcsc_.forceResult("SCardGetStatusChange", SCARD_E_READER_UNAVAILABLE); }, {1, 0, 1, 0, 0, 0, 1},
       readerA, "9: CSP: pSCardGetStatusChange failed err=0x80100017"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    // Calls and log are cleared after the change and before the turn, so lastWatched and logged
    // see only what this step's tick did.
    pcsc_.clearCalls();
    PkiTestManager::clearLog();
    watch.tick();
    EXPECT_EQ(record::states(), step.states);
    EXPECT_EQ(lastWatched(), step.watched);
    if (step.line[0] != '\0') {
      EXPECT_TRUE(PkiTestManager::logged(step.line));
    }
  }
  // The sequence ends with the card in Reader A taken again, its last report being 1.
  EXPECT_EQ(watch.IsCardPresent(), 1);
}

// Once taken, the card's reader alone is watched, so an UNKNOWN_READER answer to that query ends
// the card with a state 0 report.
TEST_F(CspCardTest, TheUnpluggedReaderOfTheCardInUseEndsIt) {
  pcsc_.insert(readerB, cardB_);
  CardCsp& watch = open();
  watch.tick();
  ASSERT_EQ(record::states(), std::vector<int>{1});
  // The fake answers a query about a reader it no longer has with UNKNOWN_READER.
  pcsc_.forceResult("SCardGetStatusChange", SCARD_E_UNKNOWN_READER);
  watch.tick();
  EXPECT_EQ(record::states(), (std::vector<int>{1, 0}));
}

// The card in Reader B with three keys: without the client-authentication usage, with it,
// with it again.
class CspCardKeys : public CspCardTest, public testing::WithParamInterface<const char*> {
 protected:
  // Keys and PIN are stored for Reader B before the card goes in, so they are there when the
  // interface takes the card.
  void SetUp() override {
    store_.addCardKey(readerB, "k1", first_.key(), &first_);
    store_.addCardKey(readerB, "k2", second_.key(), &second_);
    store_.addCardKey(readerB, "k3", third_.key(), &third_);
    store_.setCardPin(readerB, "1234");
    pcsc_.insert(readerB, cardB_);
  }
  CardCsp& openOnCard(const std::string& usage = {}) {
    // One tick after opening makes the card in Reader B current before any key call.
    CardCsp& watch = open(GetParam(), usage);
    watch.tick();
    return watch;
  }
  bool cng() const { return std::string(GetParam()) == cngProvider; }

  // Only first_ lacks client authentication; key indices 0, 1 and 2 give three separate keys,
  // stored as k1, k2 and k3.
  const Cert first_ = cardCert("first", "serverAuth", 0);
  const Cert second_ = cardCert("second", clientAuth, 1);
  const Cert third_ = cardCert("third", clientAuth, 2);
};

INSTANTIATE_TEST_SUITE_P(Providers, CspCardKeys, testing::Values(cngProvider, capiProvider),
                         [](const auto& info) { return std::string(info.param) == cngProvider ? "Cng" : "CryptoApi"; });

// Entries 0 to 2 name the keys in their stored order whatever their usage; -1 takes the first key
// with the wanted usage; an entry past the last key returns nothing and sets the session's error
// text.
TEST_P(CspCardKeys, EntriesNameKeysInOrderOrByUsage) {
  openOnCard();
  EXPECT_EQ(cert(-1), derOf(second_)) << "entry -1 skips the key without client authentication";
  EXPECT_EQ(cert(0), derOf(first_));
  EXPECT_EQ(cert(2), derOf(third_));
  EXPECT_TRUE(cert(3).empty());
  EXPECT_EQ(sessionError(), "CSP: Certificate could not be found!");

  // A new session whose init block asks for another usage; entry -1 then matches first_, the
  // serverAuth key.
  open(GetParam(), "1.3.6.1.5.5.7.3.1").tick();
  EXPECT_EQ(cert(-1), derOf(first_)) << "the usage of the init block";
}

TEST_P(CspCardKeys, TheSameEntryAgainAsksTheProviderNothing) {
  openOnCard();
  ASSERT_FALSE(cert(1).empty());
  // Made after the first cert(1), so its counts cover only the calls that follow: entry 1 again
  // opens nothing, while entry 2 opens the provider once through CNG and twice through CryptoAPI.
  WinCryptControl control;
  const char* opening = cng() ? "NCryptOpenStorageProvider" : "CryptAcquireContextW";
  ASSERT_FALSE(cert(1).empty());
  EXPECT_EQ(control.calls(opening), 0u);
  ASSERT_FALSE(cert(2).empty());
  EXPECT_EQ(control.calls(opening), cng() ? 1u : 2u);
}

TEST_P(CspCardKeys, WithoutTheCardOrAKeyNothingIsOpened) {
  openOnCard();
  // Removing the card and turning the watch leaves no current reader, so the entry, the error text
  // and the signing call below all report it.
  pcsc_.remove(readerB);
  csp().tick();
  EXPECT_TRUE(cert(0).empty()) << "no current reader";
  EXPECT_TRUE(PkiTestManager::logged(std::string("6: ") + (cng() ? "CNG" : "CSP") + " getTokenHndls []"));
  EXPECT_EQ(sessionError(), "CSP: Chipcard reader not found!");
  const std::vector<std::uint8_t> hash(32, 1);
  std::vector<std::uint8_t> signature(512);
  int length = static_cast<int>(signature.size());
  int err = 0;
  EXPECT_EQ(session_->SignHash(0, hash.data(), 32, nullptr, signature.data(), &length, &err), 0);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(err, qel::pki::errNoKeyEntry);

  // A key container the provider cannot open.
  pcsc_.insert(readerB, cardB_);
  csp().tick();
  WinCryptControl control;
  // The card is back but opening the key fails with NTE_BAD_KEYSET, which the session reports as a
  // private key it cannot find.
  control.injectFault(cng() ? "NCryptOpenKey" : "CryptGetUserKey", wincrypt::NTE_BAD_KEYSET, cng() ? 1 : 2);
  EXPECT_TRUE(cert(0).empty());
  EXPECT_EQ(sessionError(), "CSP: Private Key not found!");
}

TEST_P(CspCardKeys, CheckPin) {
  struct Case {
    const char* what;
    std::function<void()> card;
    std::string pin;
    int result;
    int err;
    const char* sessionError;
  };
  // The providers differ in three cases: for the empty PIN type CNG accepts any PIN as cached
  // while CryptoAPI still rejects the wrong one, and for the unconvertible and the 128-character
  // PIN CNG fails with pinFailed and an invalid-parameter text where CryptoAPI reports a wrong
  // PIN. The literal is split after \x81 so the 4 is not read into the hex escape.
  const Case cases[] = {
      {"the right PIN", [] {}, "1234", 1, 0, ""},
      {"a wrong PIN", [] {}, "9999", 0, wrongPin, "CSP: Wrong PIN"},
      {"a blocked PIN", [&] { store_.setCardPin(readerB, "1234", true); }, "1234", 0, pinLocked, "CSP: PIN locked!"},
      {"an empty PIN type: cached", [&] { store_.setCardPin(readerB, "1234", false, 3); }, "9999", cng() ? 1 : 0,
       cng() ? 0 : wrongPin, cng() ? "" : "CSP: Wrong PIN"},
      {"a PIN the code page cannot convert", [] {}, "12\x81" "4", 0, cng() ? pinFailed : wrongPin,
       cng() ? "CSP: Invalid parameter!" : "CSP: Wrong PIN"},
      {"a PIN too long for the buffer", [] {}, std::string(128, '1'), 0, cng() ? pinFailed : wrongPin,
       cng() ? "CSP: Invalid parameter!" : "CSP: Wrong PIN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Reset first, since the blocked case would otherwise carry into every case after it.
    store_.setCardPin(readerB, "1234");
    c.card();
    // A new session and tick for each case, so the error text checked is this case's alone.
    openOnCard();
    int err = 0;
    EXPECT_EQ(session_->CheckPin(0, c.pin.c_str(), &err), c.result);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(sessionError(), c.sessionError);
  }
  if (cng()) {
    // Written on the CNG path by the two failing conversion cases and the cached case.
    EXPECT_TRUE(PkiTestManager::logged("1: CNG: CheckPin failed to translate PIN to unicode"));
    EXPECT_TRUE(PkiTestManager::logged("1: CNG: CheckPin unicode translation of PIN failed err=0x7a"));
    EXPECT_TRUE(PkiTestManager::logged("6: CNG: CheckPin: EmptyPinType --> PIN seems to be cached"));
  }
}

// The readers an interface made now lists into a reader table of its own.
std::vector<std::string> providersListed() {
  // A fresh manager with its own reader table, and an interface made directly rather than through
  // a session; GetReader fills the table under 9, and names are read by index until GetReaderName
  // returns 0.
  PkiTestManager manager;
  const QelPkiInterfacePtr<> csp(createCardCsp());
  csp->GetReader(&manager.manager(), 9);
  std::vector<std::string> names;
  for (int i = 0;; ++i) {
    char name[QelPkiManager::readerNameSize] = {};
    if (manager->GetReaderName(9, i, name) == 0) break;
    names.emplace_back(name);
  }
  return names;
}

TEST(CspInterfaceReaders, ProvidersAreListedAsReaders) {
  const std::vector<std::string> capi{"Microsoft Base Cryptographic Provider v1.0",
                                      "Microsoft Enhanced Cryptographic Provider v1.0",
                                      "Microsoft Strong Cryptographic Provider",
                                      "Microsoft Enhanced RSA and AES Cryptographic Provider", capiProvider};
  std::vector<std::string> all = capi;
  all.insert(all.end(), {"Microsoft Software Key Storage Provider", cngProvider});
  EXPECT_EQ(providersListed(), all);
  // With ncrypt.dll pointed at a file that is not there, the two CNG providers drop out and the
  // CryptoAPI ones remain; EXPECT rather than ASSERT lets the reset to "" run even when the lists
  // differ.
  wincrypt::setLibraryFile("ncrypt.dll", "libqelncrypt-not-there.so");
  EXPECT_EQ(providersListed(), capi);
  wincrypt::setLibraryFile("ncrypt.dll", "");
}

// Signing goes on while the watch, on its own thread, takes the card away and finds it
// again: every signature either verifies or fails cleanly, never on a released key.
TEST_F(CspCardTest, SigningWhileTheCardIsPulled) {
  // Stored in Reader B with client authentication, so entry -1 below finds it.
  const Cert cert = cardCert("signer", clientAuth, 1);
  store_.addCardKey(readerB, "k1", cert.key(), &cert);
  pcsc_.insert(readerB, cardB_);
  CardCsp& watch = open();
  watch.tick();
  ASSERT_EQ(record::states(), std::vector<int>{1});

  std::atomic<bool> done{false};
  // Removes the card on even turns and inserts it on odd ones, ticking after each, until done is
  // set.
  std::thread watcher([&] {
    for (int turn = 0; !done; ++turn) {
      if (turn % 2 == 0) {
        pcsc_.remove(readerB);
      } else {
        pcsc_.insert(readerB, cardB_);
      }
      watch.tick();
    }
  });
  std::array<std::uint8_t, 32> hash{};
  hash.fill(0x5A);
  int signatures = 0;
  // 100 attempts, and more while none has found the card in (a loaded machine may let the
  // watcher win many turns in a row).
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // At least 100 attempts; past that, attempts go on only while none has succeeded and the 20
  // seconds have not run out.
  for (int attempt = 0; attempt < 100 || (signatures == 0 && std::chrono::steady_clock::now() < giveUp); ++attempt) {
    std::array<std::uint8_t, 512> signature{};
    int length = static_cast<int>(signature.size());
    int err = 0;
    // A failed signature is accepted while the card is out; only signatures that succeed must
    // verify.
    if (session_->SignHash(-1, hash.data(), static_cast<int>(hash.size()), nullptr, signature.data(), &length,
                           &err) != 1) {
      continue;
    }
    ++signatures;
    const mivera::EvpPkeyCtxPtr verify(EVP_PKEY_CTX_new(cert.key().get(), nullptr));
    std::array<std::uint8_t, 512> recovered{};
    std::size_t recoveredLength = recovered.size();
    // Recovery with the certificate's key must give back exactly the 32 hash bytes; the
    // four-iterator std::equal also fails when recoveredLength is not 32.
    EXPECT_TRUE(verify && EVP_PKEY_verify_recover_init(verify.get()) == 1 &&
                EVP_PKEY_verify_recover(verify.get(), recovered.data(), &recoveredLength, signature.data(),
                                        static_cast<std::size_t>(length)) == 1 &&
                std::equal(hash.begin(), hash.end(), recovered.begin(), recovered.begin() + recoveredLength));
  }
  // The watcher stops and is joined before the members it uses are destroyed.
  done = true;
  watcher.join();
  EXPECT_GT(signatures, 0);
}

}  // namespace
}  // namespace qel::test
