/*
 * Drives the Datev card interface, through sessions opened by the PKI manager, against a fake card
 * library that records each call as a string. Most tests build a FakeDatevLibrary before open(),
 * and its first recorded call, made while the session opens, is DVCCSAbase_Universal 2 1. The
 * tests then compare the fake's later calls, cut at a recorded count by callsAfter, with the
 * expected call strings. They also check results, err values, session error texts and log lines.
 * The last test drives the card watch one check at a time through a Stepped wrapper instead of a
 * session.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mivera/OpenSslPtr.h"
#include "pki/PkiErrors.h"
#include "pki/QelPkiSession.h"
#include "pki/interfaces/DatevInterface.h"
#include "pki/startup/PkiRegistrations.h"
#include "pki/startup/QelPkiInit.h"
#include "support/FailureReport.h"
#include "support/FakeDatevLibrary.h"
#include "support/PkiTestManager.h"
#include "support/StateLog.h"
#include "support/SteppedInterface.h"
#include "support/TestPki.h"

namespace {

using qel::test::Cert;
using qel::test::CertBuilder;
using qel::test::FakeDatevLibrary;
using qel::test::Key;
using qel::test::PkiTestManager;
using qel::test::StateLog;
using Build = FakeDatevLibrary::Build;
using SessionPtr = std::unique_ptr<QelPkiSession>;

// The tests expect CheckPin with this PIN to succeed when no PIN was set on the fake; 87654321
// serves as the wrong one.
constexpr char goodPin[] = "12345678";
// A library result code used to make calls fail. One above it, 0x6582, is the code the fake has no
// text for.
constexpr int cardError = 0x6581;


// The cards' keys are RSA-1024: the PIN check's crypt call gives room for 128 bytes.
Key cardKey(int index) {
  // Generated once, on first use, and then shared by every test. A certificate built for an index
  // and the key set on the fake therefore stay the same pair. index must be 0 or 1.
  static const Key keys[] = {Key::rsa(1024), Key::rsa(1024)};
  return keys[index];
}

// A view of the string's own bytes, valid only while s lives and is unchanged.
const std::uint8_t* bytes(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// How the card library is asked for the text of result.
std::string errorTextCall(int result) {
  // The result goes in decimal, so for 300 the call reads "DVCCSAbase_GetErrorText 300 255 0".
  std::string call = "DVCCSAbase_GetErrorText ";
  call.append(std::to_string(result)).append(" 255 0");
  return call;
}

// The calls that came after the first skip ones.
std::vector<std::string> callsAfter(const FakeDatevLibrary& datev, std::size_t skip) {
  std::vector<std::string> calls = datev.calls();
  // skip is clamped to the list's size, so a skip past the end gives an empty list instead of an
  // invalid range; with 5 calls and skip 3 the last 2 remain.
  calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(std::min(skip, calls.size())));
  return calls;
}

class DatevTest : public testing::Test {
 protected:
  // Registration must come before any session opens. StateLog is static, so it is cleared to drop
  // state events heard in earlier tests.
  DatevTest() {
    qel::pki::registerInterfaces(manager_.manager(), qelPkiDatev);
    StateLog::clear();
  }

  // Opens a Datev session with an empty configuration and StateLog::record as the state callback.
  // err is optional; without it the result lands in ignored. A session object is expected even
  // when Init fails, and the tests go on using it.
  SessionPtr open(int* err = nullptr) {
    int ignored = 0;
    SessionPtr session(
        manager_->OpenSession(DatevInterface::mediaType, "", 0, 0, StateLog::record, err != nullptr ? err : &ignored));
    EXPECT_NE(session, nullptr);
    return session;
  }

  // A GetCert result of 0 gives "", so "" in the expectations means refused. Otherwise length is
  // read back as the size of the certificate written into the 4096 bytes.
  static std::string certOf(QelPkiSession& session, int certNr) {
    std::vector<std::uint8_t> buffer(4096);
    int length = static_cast<int>(buffer.size());
    if (session.GetCert(certNr, buffer.data(), &length) == 0) {
      return {};
    }
    return std::string(buffer.begin(), buffer.begin() + length);
  }

  PkiTestManager manager_;
};

// ---- Binding the libraries

TEST_F(DatevTest, RegisteredAsTheDatevInterface) {
  // Looked up by its number 10: it must be named Datev, with media type 6 and direct mode.
  const QelPkiInterfaceRegistration* registration = manager_->FindInterface(10);
  ASSERT_NE(registration, nullptr);
  EXPECT_EQ(registration->name, "Datev");
  EXPECT_EQ(registration->mediaType, 6);
  EXPECT_EQ(registration->mode, QelPkiManager::modeDirect);

  FakeDatevLibrary datev;
  int err = -1;
  SessionPtr session = open(&err);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(session->GetInterface()->GetTypeName(), "Datev");
  int polling = 0;
  EXPECT_EQ(session->IsStatePollingSupported(&polling), 1);
  EXPECT_EQ(polling, 1);
  // Opening a session makes exactly one library call.
  EXPECT_EQ(datev.calls(), std::vector<std::string>{"DVCCSAbase_Universal 2 1"});

  struct Info {
    int type;
    int length;
    int result;
  };
  // Type 8 with 4 bytes of room succeeds and writes 6. The same type with 8 bytes of room, and
  // type 7, fail and leave value at 0.
  for (const Info& i : {Info{8, 4, 1}, Info{8, 8, 0}, Info{7, 4, 0}}) {
    std::int32_t value = 0;
    int length = i.length;
    EXPECT_EQ(session->GetInfo(i.type, 0, &value, &length), i.result) << i.type << "/" << i.length;
    EXPECT_EQ(value, i.result != 0 ? 6 : 0);
  }
}

TEST_F(DatevTest, MissingLibraryOrFunctionFailsTheSession) {
  struct Case {
    const char* what;
    bool loaded;  // a card library is there at all
    const char* logLine;
  };
  const Case cases[] = {
      {"no card library", false, "1: Datev: DLL DVCCSAbase002.dll not found"},
      {"a required function missing", true, "1: Datev: Function not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<FakeDatevLibrary> datev;
    if (c.loaded) {
      // A library that loads but lacks a required function; in the other case no fake exists at
      // all.
      datev = std::make_unique<FakeDatevLibrary>(Build::incomplete);
    }
    PkiTestManager::clearLog();
    int err = -1;
    SessionPtr session = open(&err);
    EXPECT_EQ(err, qel::pki::errFunctionMissing);
    EXPECT_TRUE(PkiTestManager::logged(c.logLine));
    // The failed session still answers, but reads come back empty and PIN checks fail.
    EXPECT_EQ(certOf(*session, 0), "");
    int pinErr = 0;
    EXPECT_EQ(session->CheckPin(0, goodPin, &pinErr), 0);
    if (datev != nullptr) {
      // The message is one of the existing comments; the point is that not even the Universal call
      // made at open is recorded.
      EXPECT_EQ(datev->calls(), std::vector<std::string>{}) << "nothing of it is called";
    }
  }
}

// Where the PIN-cache query comes from decides how the PIN is checked.
TEST_F(DatevTest, PinCacheQueryFromEitherLibraryOrNone) {
  struct Case {
    const char* what;
    Build build;
    std::string pinCall;    // the call that checks the PIN (certificate number 1)
    std::string cacheCall;  // the call behind IsEnterPin; "" none
  };
  const Case cases[] = {
      {"in the card library", Build::complete, "DVCCSAbase_CryptOnCardPIN 7 2 10 128", "DVCCSAbase_IsPinInCache"},
      {"in the PIN-cache library", Build::withPinCacheLibrary, "DVCCSAbase_CryptOnCardPIN 7 2 10 128",
       "DVCCSAqel_IsPinInCache"},
      {"in neither", Build::withoutPinCacheQuery, "DVCCSAbase_Universal 1 255", ""},
  };
  // The key goes in as the first-key kind, so the PIN check for certificate 1 can run its crypt
  // call.
  const Key key = cardKey(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDatevLibrary datev(c.build);
    datev.setKey(datevKindFirstKey, key.privateDer());
    datev.setErrorText(fakeDatevWrongPin, "PIN falsch");
    SessionPtr session = open();
    // Calls made while opening are left out of the comparison below.
    const std::size_t atInit = datev.calls().size();

    int value = -1;
    ASSERT_EQ(session->IsEnterPin(1, &value), 1);
    EXPECT_EQ(value, 0);
    // With the PIN marked cached, IsEnterPin reports 1 only where a cache query exists; without
    // one it stays 0.
    datev.setPinCached(true);
    ASSERT_EQ(session->IsEnterPin(1, &value), 1);
    EXPECT_EQ(value, c.cacheCall.empty() ? 0 : 1);

    int err = -1;
    EXPECT_EQ(session->CheckPin(1, goodPin, &err), 1);
    // The wrong PIN gives errPinCheckFailed, and the library's text for fakeDatevWrongPin becomes
    // the session's error.
    EXPECT_EQ(session->CheckPin(1, "87654321", &err), 0);
    EXPECT_EQ(err, qel::pki::errPinCheckFailed);
    EXPECT_STREQ(session->GetErrorText(), "PIN falsch");

    const std::vector<std::string> cacheCalls =
        c.cacheCall.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.cacheCall, c.cacheCall};
    // Each CheckPin sets the PIN cache before its check. The failing one adds one lookup of the
    // error text.
    std::vector<std::string> pinCalls{"DVCCSAbase_SetPINCache 1", c.pinCall, "DVCCSAbase_SetPINCache 1", c.pinCall};
    pinCalls.push_back(errorTextCall(fakeDatevWrongPin));
    // The PIN-cache library's calls are listed after the card library's.
    std::vector<std::string> expected = c.build == Build::withPinCacheLibrary ? pinCalls : cacheCalls;
    const std::vector<std::string>& then = c.build == Build::withPinCacheLibrary ? cacheCalls : pinCalls;
    expected.insert(expected.end(), then.begin(), then.end());
    EXPECT_EQ(callsAfter(datev, atInit), expected);
  }
}

// A PIN that does not fit the library's 255-byte buffer never reaches it: cut, it would be a
// wrong PIN and use up a retry.
TEST_F(DatevTest, PinTooLongForTheBufferIsRefusedBeforeTheLibrary) {
  struct Case {
    std::size_t length;
    bool reachesLibrary;
  };
  // Without a cache query, the check runs through DVCCSAbase_Universal 1 255, as the expected
  // calls show.
  FakeDatevLibrary datev(Build::withoutPinCacheQuery);
  SessionPtr session = open();
  // 254 is the longest PIN accepted; 255 and 1000 are refused with errPinLength and no call.
  for (const Case& c : {Case{254, true}, Case{255, false}, Case{1000, false}}) {
    SCOPED_TRACE(c.length);
    const std::string pin(c.length, '7');
    // The fake expects this exact PIN, so the 254 case passes the check and returns 1.
    datev.setPin(pin);
    const std::size_t before = datev.calls().size();
    int err = -1;
    EXPECT_EQ(session->CheckPin(0, pin.c_str(), &err), c.reachesLibrary ? 1 : 0);
    if (c.reachesLibrary) {
      EXPECT_EQ(callsAfter(datev, before),
                (std::vector<std::string>{"DVCCSAbase_SetPINCache 1", "DVCCSAbase_Universal 1 255"}));
    } else {
      EXPECT_EQ(err, qel::pki::errPinLength);
      EXPECT_EQ(callsAfter(datev, before), std::vector<std::string>{});
    }
  }
}

// ---- Certificates and keys by kind

// Certificate 1 is kind 7, every other number kind 3, the issuer kind 4: for reading,
// signing and the PIN check alike. Signing for one certificate uses that certificate's key.
TEST_F(DatevTest, KindsOfCertificateNumbers) {
  FakeDatevLibrary datev;
  const Cert first = CertBuilder().subject("/O=Datev/CN=First").key(cardKey(0)).build();
  const Cert other = CertBuilder().subject("/O=Datev/CN=Other").key(cardKey(1)).build();
  // The issuer gets no private key on the fake; it is only read, never used to sign.
  const Cert issuer = CertBuilder().subject("/O=Datev/CN=Issuer").ca().key(Key::sharedRsa(2)).build();
  datev.setCert(datevKindFirstKey, first.der());
  datev.setKey(datevKindFirstKey, first.key().privateDer());
  datev.setCert(datevKindOtherKey, other.der());
  datev.setKey(datevKindOtherKey, other.key().privateDer());
  datev.setCert(datevKindIssuer, issuer.der());
  SessionPtr session = open();

  struct Case {
    int certNr;
    const Cert& cert;
    int kind;
  };
  // Number 0 maps to kind 3 like any number other than 1.
  for (const Case& c : {Case{1, first, 7}, Case{2, other, 3}, Case{0, other, 3}}) {
    SCOPED_TRACE(c.certNr);
    const std::size_t before = datev.calls().size();
    EXPECT_EQ(certOf(*session, c.certNr), c.cert.der());

    // Only the digest length, 32, appears in the expected crypt call; the first four bytes are set
    // and the rest stay zero.
    const std::uint8_t digest[32] = {1, 2, 3, 4};
    std::uint8_t signature[512];
    int length = sizeof signature;
    int err = 0;
    ASSERT_EQ(session->SignHash(c.certNr, digest, sizeof digest, nullptr, signature, &length, &err), 1);
    // SignHash returns 1 and still leaves err at errKeyOperation.
    EXPECT_EQ(err, qel::pki::errKeyOperation) << "set before the call and left so";
    // Recovering with the certificate's public key under PKCS#1 padding must yield exactly the 32
    // digest bytes. This shows the card signed the digest as given, with nothing put before it,
    // and with that certificate's key.
    const qel::mivera::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(c.cert.key().get(), nullptr));
    ASSERT_EQ(EVP_PKEY_verify_recover_init(ctx.get()), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 1);
    std::uint8_t recovered[512];
    std::size_t recoveredLength = sizeof recovered;
    ASSERT_EQ(EVP_PKEY_verify_recover(ctx.get(), recovered, &recoveredLength, signature,
                                      static_cast<std::size_t>(length)),
              1)
        << "signed with the key of certificate " << c.certNr;
    EXPECT_EQ(std::string(recovered, recovered + recoveredLength), std::string(digest, digest + sizeof digest));

    EXPECT_EQ(session->CheckPin(c.certNr, goodPin, &err), 1);
    const std::string kind = std::to_string(c.kind);
    // Four calls per certificate number: read, crypt with the digest length 32, cache setting, and
    // the PIN crypt with 128 bytes of room.
    EXPECT_EQ(callsAfter(datev, before),
              (std::vector<std::string>{"DVCCSAbase_ReadCertificates " + kind + " 0 0 0 0",
                                        "DVCCSAbase_CryptOnCard " + kind + " 2 32", "DVCCSAbase_SetPINCache 1",
                                        "DVCCSAbase_CryptOnCardPIN " + kind + " 2 10 128"}));
  }

  const std::string der = first.der();
  std::vector<std::uint8_t> buffer(4096);
  int length = static_cast<int>(buffer.size());
  const std::size_t before = datev.calls().size();
  // The issuer read passes kind 4 and ends with the length of the subject certificate's DER.
  ASSERT_EQ(session->GetIssuerCert(bytes(der), static_cast<int>(der.size()), buffer.data(), &length), 1);
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + length), issuer.der());
  EXPECT_EQ(callsAfter(datev, before),
            std::vector<std::string>{"DVCCSAbase_ReadCertificates 4 1 0 0 " + std::to_string(der.size())});
}

// The length handed out is the certificate's own (from its DER header), and only when the
// library delivered that much.
TEST_F(DatevTest, CertificateLengthFromItsHeaderWithinWhatWasDelivered) {
  const std::string der = CertBuilder().subject("/CN=Datev").key(Key::sharedRsa()).build().der();
  struct Case {
    const char* what;
    std::string delivered;
    std::string expected;  // "" refused
  };
  // Trailing bytes beyond the header's length are dropped. A header whose length exceeds the bytes
  // delivered, or fewer bytes than a header, are refused.
  const Case cases[] = {
      {"exactly the certificate", der, der},
      {"the certificate in a larger file", der + std::string(300, '\0'), der},
      {"cut short", der.substr(0, der.size() - 1), ""},
      {"a header claiming 64 KiB", "\x30\x82\xFF\xFF" + der.substr(4), ""},
      {"less than a header", "\x30\x82\x01", ""},
  };
  FakeDatevLibrary datev;
  SessionPtr session = open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The same session re-reads whatever the fake now delivers, so each case stands alone.
    datev.setCert(datevKindOtherKey, c.delivered);
    EXPECT_EQ(certOf(*session, 0), c.expected);
  }
}

// A library's error text becomes the session's error; a result it has no text for is told
// by its code.
TEST_F(DatevTest, LibraryErrorTextBecomesTheSessionError) {
  FakeDatevLibrary datev;
  datev.setCert(datevKindOtherKey, CertBuilder().key(Key::sharedRsa()).build().der());
  datev.setErrorText(cardError, "Karte nicht lesbar");
  SessionPtr session = open();

  // A code with no text gives a generic text with the code in hex.
  datev.fail("DVCCSAbase_ReadCertificates", cardError + 1);
  EXPECT_EQ(certOf(*session, 0), "");
  EXPECT_STREQ(session->GetErrorText(), "card library call (0x6582) failed!");

  // With a text, the text becomes the session's error and is also logged at level 1.
  datev.fail("DVCCSAbase_ReadCertificates", cardError);
  PkiTestManager::clearLog();
  EXPECT_EQ(certOf(*session, 0), "");
  EXPECT_STREQ(session->GetErrorText(), "Karte nicht lesbar");
  EXPECT_TRUE(PkiTestManager::logged("1:   Error: Karte nicht lesbar"));

  datev.fail("DVCCSAbase_CryptOnCard", cardError);
  const std::uint8_t digest[20] = {};
  std::uint8_t signature[512];
  int length = sizeof signature;
  int err = 0;
  EXPECT_EQ(session->RsaPrivateEncrypt(0, digest, sizeof digest, signature, &length, &err), 0);
  EXPECT_EQ(err, qel::pki::errKeyOperation);
  // The failing signature logs its code in decimal at level 5.
  EXPECT_TRUE(PkiTestManager::logged("5: DatevInterface::RsaPrivatEncrypt err=" + std::to_string(cardError)));
}

// Every failing operation says why, also where the library has no text and where the
// operation is not offered: err, text, and no output.
TEST_F(DatevTest, FailingOperationsReportWhy) {
  using qel::test::FailureReport;
  // Opened before any fake exists, so this session has no library; the next one binds datev.
  SessionPtr unbound = open();  // no card library
  FakeDatevLibrary datev;
  datev.setCert(datevKindOtherKey, CertBuilder().key(Key::sharedRsa()).build().der());
  SessionPtr session = open();
  // Collects result, err and error text of ChangePin into a FailureReport; err starts at 0 so a
  // value written by the call shows.
  const auto changePin = [&] {
    FailureReport report;
    report.err = 0;
    report.result = session->ChangePin(0, goodPin, "87654321", &report.err);
    report.text = session->GetErrorText();
    return report;
  };
  // Each entry names the failure, runs it, and gives the expected err and text. The certificate
  // read expects err 0, since GetCert takes no err.
  qel::test::expectReportedFailures({
      {"a PIN check without the library", [&] { return qel::test::checkPinReport(*unbound, 0, goodPin); },
       qel::pki::errFunctionMissing, "Init failure"},
      {"a certificate read the library refuses without a text",
       [&] {
         datev.fail("DVCCSAbase_ReadCertificates", cardError);
         return qel::test::getCertReport(*session, 0);
       },
       0, "card library call (0x6581) failed!"},
      {"a signature the library refuses without a text",
       [&] {
         datev.fail("DVCCSAbase_CryptOnCard", cardError);
         return qel::test::rsaPrivateEncryptReport(*session, 0);
       },
       qel::pki::errKeyOperation, "card library call (0x6581) failed!"},
      {"deciphering", [&] { return qel::test::rsaPrivateDecryptReport(*session, 0); }, qel::pki::errNotSupported,
       "Not supported!"},
      {"changing the PIN", changePin, qel::pki::errNotSupported, "Not supported!"},
      {"data", [&] { return qel::test::getDataReport(*session, QelPkiInterface::dataCertificate, 0); },
       qel::pki::errNotSupported, "Not supported!"},
  });
}

// ---- The card watch

TEST_F(DatevTest, WatchFromTheFourthCheckSeesInsertionSwapAndRemoval) {
  FakeDatevLibrary datev;
  // A card is already in when Init runs, so no insertion is heard for it.
  datev.setCard(41);
  auto owned = MakeQelPkiInterface<qel::test::Stepped<DatevInterface>>();
  qel::test::Stepped<DatevInterface>& datevInterface = *owned;
  datevInterface.SetStateCallback(StateLog::record);
  int err = -1;
  ASSERT_EQ(datevInterface.Init("", 0, 0, &err), 1);
  // Init's own check counts as the first; two more make three that record no call and no state.
  ASSERT_TRUE(datevInterface.firstCheckDone());
  ASSERT_TRUE(datevInterface.checkOnce());
  ASSERT_TRUE(datevInterface.checkOnce());
  EXPECT_EQ(datev.calls(), std::vector<std::string>{"DVCCSAbase_Universal 2 1"}) << "three checks that do nothing";
  EXPECT_EQ(StateLog::heard(), std::vector<int>{});

  struct Step {
    const char* what;
    std::int32_t card;  // 0: none
    std::vector<int> heard;
  };
  const Step steps[] = {
      {"the card that was there", 41, {1}},
      {"still there", 41, {1}},
      {"another card: absent for one check", 42, {1, 0}},
      {"then present", 42, {1, 0, 1}},
      {"removed", 0, {1, 0, 1, 0}},
      {"the first card again: a new insertion", 41, {1, 0, 1, 0, 1}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    datev.setCard(s.card);
    ASSERT_TRUE(datevInterface.checkOnce());
    EXPECT_EQ(StateLog::heard(), s.heard);
    int inserted = -1;
    ASSERT_EQ(datevInterface.IsCardInserted(&inserted, nullptr), 1);
    // IsCardInserted agrees with the last state heard.
    EXPECT_EQ(inserted, s.heard.back());
  }
}

}  // namespace
