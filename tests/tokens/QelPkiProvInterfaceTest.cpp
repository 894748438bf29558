/*
 * Drives the provider interface against a test provider library whose behaviour each test sets up:
 * which functions it exports, its API version, PIN, key, certificates and error text. ProviderTest
 * registers the interfaces, clears the state log and opens sessions by media type with the library
 * path as init data, passing StateLog::record as the state callback. Card states the provider
 * reports, from its own thread, at once or inside its next call, reach that callback and fill or
 * empty the session's cache of CA certificates, which GetIssuerCert searches. PINs that CheckPin
 * or ChangePin get accepted are kept and handed to the provider's private-key functions, and
 * closing the session closes the provider.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "mivera/OpenSslPtr.h"
#include "pki/PkiErrors.h"
#include "pki/QelPki.h"
#include "pki/QelPkiSession.h"
#include "pki/interfaces/QelPkiProvInterface.h"
#include "pki/startup/PkiRegistrations.h"
#include "pki/startup/QelPkiInit.h"
#include "support/FailureReport.h"
#include "support/PkiTestManager.h"
#include "support/StateLog.h"
#include "support/TestPki.h"
#include "support/TestProviderLibrary.h"

namespace {

using qel::test::Cert;
using qel::test::CertBuilder;
using qel::test::Key;
using qel::test::PkiTestManager;
using qel::test::StateLog;
using qel::test::TestProviderLibrary;
using Variant = TestProviderLibrary::Variant;
using SessionPtr = std::unique_ptr<QelPkiSession>;

// The media type every session here is opened with.
constexpr int mediaType = QelPkiProvInterface::mediaType;
// The PIN the test provider accepts when a test sets no other.
constexpr char goodPin[] = "1234";


// Byte pointer and int length of a string, for the session's C-style calls.
const std::uint8_t* bytes(const std::string& der) { return reinterpret_cast<const std::uint8_t*>(der.data()); }
int size(const std::string& der) { return static_cast<int>(der.size()); }

// CA certificate n of the card, made once (cheap: one EC key signs them all). Not for
// threads.
const Cert& caCert(int n) {
  // Map nodes stay in place on insertion, so references handed out earlier stay valid as later CAs
  // are made; try_emplace builds each certificate only on the first request for n.
  static std::map<int, Cert> made;
  const auto [slot, added] = made.try_emplace(n);
  if (added) {
    slot->second = CertBuilder().subject("/O=Provider/CN=CA " + std::to_string(n)).ca().key(Key::sharedEc(0)).build();
  }
  return slot->second;
}

// A certificate whose issuer is CA n; only the issuer's name matters to the lookup.
Cert issuedBy(int n) {
  // The subject's key is shared EC key 1 and the signer is EC key 0, the key of every caCert.
  return CertBuilder()
      .subject("/CN=User of CA " + std::to_string(n))
      .issuerName("/O=Provider/CN=CA " + std::to_string(n))
      .key(Key::sharedEc(1))
      .signingKey(Key::sharedEc(0))
      .build();
}

// The issuer certificate the session finds for cert, "" when none.
std::string issuerOf(QelPkiSession& session, const Cert& cert) {
  // A 4096-byte buffer; any failure of GetIssuerCert becomes "", which is also what the tests
  // expect when there is no issuer.
  const std::string der = cert.der();
  std::vector<std::uint8_t> buffer(4096);
  int length = static_cast<int>(buffer.size());
  if (session.GetIssuerCert(bytes(der), size(der), buffer.data(), &length) == 0) {
    return {};
  }
  return std::string(buffer.begin(), buffer.begin() + length);
}

// Signs a digest through the session as a TLS server would (SignHash, which the provider
// interface leaves to RsaPrivateEncrypt); true when the provider signed.
bool sign(QelPkiSession& session) {
  // A 32-byte digest starting 1, 2, 3 and zero after that; only whether the provider signs
  // matters.
  const std::uint8_t digest[32] = {1, 2, 3};
  std::uint8_t signature[512];
  int length = sizeof signature;
  int err = 0;
  return session.SignHash(0, digest, sizeof digest, nullptr, signature, &length, &err) != 0;
}

class ProviderTest : public testing::Test {
 protected:
  // Registers the interfaces on the test manager and clears the state log, so heard() shows only
  // this test's callbacks.
  ProviderTest() {
    qel::pki::registerInterfaces(manager_.manager(), qelPkiProvider);
    StateLog::clear();
  }

  // A session on the library at path (the complete test provider by default).
  SessionPtr open(const std::string& path, int* err = nullptr) {
    int ignored = 0;
    // The path is passed as the init data with length 0. A session is expected even when loading
    // fails, so failed loads are checked through its error text and later calls.
    SessionPtr session(manager_->OpenSession(mediaType, path.c_str(), 0, 0, StateLog::record,
                                             err != nullptr ? err : &ignored));
    EXPECT_NE(session, nullptr);
    return session;
  }
  SessionPtr open(int* err = nullptr) { return open(provider_.path(), err); }

  // The provider holds an RSA key with its certificate (number 0).
  Cert giveKey() {
    // The card's key and certificate; a session can sign with them once a PIN is kept.
    const Key key = Key::sharedRsa();
    const Cert cert = CertBuilder().subject("/O=Provider/CN=Signer").key(key).build();
    provider_.setKey(key.privateDer());
    provider_.setCert(0, cert.der());
    return cert;
  }

  // The manager that sessions come from.
  PkiTestManager manager_;
  // The default library, whose path open() uses and whose behaviour each test sets.
  TestProviderLibrary provider_;
};

// ---- Loading

TEST_F(ProviderTest, RegisteredAsTheProviderInterface) {
  // The provider interface is looked up as interface 11 and must carry media type 7 and direct
  // mode.
  const QelPkiInterfaceRegistration* registration = manager_->FindInterface(11);
  ASSERT_NE(registration, nullptr);
  EXPECT_EQ(registration->name, "QEL PKI Provider");
  EXPECT_EQ(registration->mediaType, 7);
  EXPECT_EQ(registration->mode, QelPkiManager::modeDirect);

  SessionPtr session = open();
  EXPECT_EQ(session->GetInterface()->GetTypeName(), "QELPKIPROV");
  EXPECT_EQ(session->GetInterface()->GetReaderName(), provider_.path());
  // Polling is reported as supported with an interval of 0, because states arrive through the
  // callback.
  int polling = -1;
  EXPECT_EQ(session->IsStatePollingSupported(&polling), 1);
  EXPECT_EQ(polling, 0) << "the provider reports the card itself";
}

TEST_F(ProviderTest, LoadChecks) {
  // Each case loads a library variant and prepares it. It then checks err, the error text and the
  // expected log lines, and whether CheckPin and GetInfo still reach the provider.
  struct Case {
    const char* what;
    Variant variant;
    const char* otherPath;  // a library other than the test provider
    std::function<void(TestProviderLibrary&)> setUp;
    int err;
    std::string sessionError;
    std::vector<std::string> logLines;
    bool usable;   // the provider was started: its functions are called
    bool getInfo;  // the session's GetInfo reaches the provider
  };
  const auto none = [](TestProviderLibrary&) {};
  const std::string missing = "QEL PKI Provider: Functions in library not found!";
  // A missing library or a missing required function gives errLibraryNotFound or
  // errFunctionMissing and an unusable session. An API version answer of 0 is read as 1. A
  // version-3 library without GetInfoQelPki still loads, but GetInfo no longer reaches it. A
  // refused status callback reports errLibraryInit, yet the provider stays loaded and usable.
  const Case cases[] = {
      {"complete", Variant::complete, nullptr, none, 0, "",
       {"1: QelPkiProv: Open Dll " + TestProviderLibrary::pathOf(Variant::complete),
        "4: QelPkiProv: vor QelPkiProvInit", "3: test provider: 100% ready", "3: QelPkiProv: DLL has API version 2",
        "3: QelPkiProv: QelPkiProvInit ok !"},
       true, true},
      {"no answer to the version question: version 1", Variant::complete, nullptr,
       [](auto& p) { p.setApiVersion(0); }, 0, "", {"3: QelPkiProv: DLL has API version 1"}, true, true},
      {"version 3 with every function", Variant::complete, nullptr, [](auto& p) { p.setApiVersion(3); }, 0, "",
       {"3: QelPkiProv: DLL has API version 3"}, true, true},
      {"version 3 without GetInfoQelPki loads with a warning", Variant::version3WithoutGetInfoQelPki, nullptr, none,
       0, "",
       {"3: QelPkiProv: DLL has API version 3",
        "1: QelPkiProv: optional v3 function \"QelPkiProvGetInfoQelPki\" is missing"},
       true, false},
      {"no such library", Variant::complete, "/nonexistent/libprovider.so", none, qel::pki::errLibraryNotFound,
       "QEL PKI Provider: Library not found! (/nonexistent/libprovider.so)", {"1: QelPkiProv: DLL not found !"},
       false, false},
      {"no library named", Variant::complete, "", none, qel::pki::errLibraryNotFound,
       "QEL PKI Provider: Library not found! ()", {"1: QelPkiProv: DLL not found !"}, false, false},
      {"not a provider: QelPkiProvInit is the first missing", Variant::complete, "libcrypto.so.3", none,
       qel::pki::errFunctionMissing, missing, {"1: QelPkiProv: Function not found ! Nr=2"}, false, false},
      {"without QelPkiProvGetStatus", Variant::withoutGetStatus, nullptr, none, qel::pki::errFunctionMissing, missing,
       {"1: QelPkiProv: Function not found ! Nr=7"}, false, false},
      {"without QelPkiProvRsaPrivatDecrypt", Variant::withoutRsaPrivatDecrypt, nullptr, none,
       qel::pki::errFunctionMissing, missing, {"1: QelPkiProv: Function not found ! Nr=15"}, false, false},
      {"QelPkiProvInit fails", Variant::complete, nullptr, [](auto& p) { p.failInit(0x2a); },
       qel::pki::errLibraryInit, "QEL PKI Provider: Init failure", {"1: QelPkiProv: QelPkiProvInit  failure 2a"},
       false, false},
      {"status callback refused: loaded all the same", Variant::complete, nullptr,
       [](auto& p) { p.refuseStatusCallback(true); }, qel::pki::errLibraryInit, "QEL PKI Provider: Not supported!",
       {"1: QelPkiProv: Provider does not support status callback. Old version?",
        "3: QelPkiProv: QelPkiProvInit ok !"},
       true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case has its own library, so one case's setup cannot carry over into the next.
    TestProviderLibrary library(c.variant);
    c.setUp(library);
    // The log is cleared so each case's lines come from its own load.
    PkiTestManager::clearLog();
    int err = -1;
    SessionPtr session = open(c.otherPath != nullptr ? c.otherPath : library.path(), &err);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(session->GetErrorText(), c.sessionError);
    for (const std::string& line : c.logLines) {
      EXPECT_TRUE(PkiTestManager::logged(line)) << line;
    }
    int pinErr = -1;
    // CheckPin with the good PIN succeeds only where the provider started.
    EXPECT_EQ(session->CheckPin(0, goodPin, &pinErr), c.usable ? 1 : 0);
    std::int32_t value = 0;
    int length = sizeof value;
    EXPECT_EQ(session->GetInfo(qelPkiProvInfoCertificatesChanged, 0, &value, &length), c.getInfo ? 1 : 0);
  }
}

// ---- The card state and the CA cache

TEST_F(ProviderTest, CardStateFromAProviderThreadFillsAndEmptiesTheCaCache) {
  // Twelve CAs are offered to a cache that, as checked below, keeps ten.
  for (int n = 0; n < 12; ++n) {
    provider_.addCaCert(caCert(n).der());
  }
  SessionPtr session = open();
  // Before any card state the cache is empty.
  EXPECT_EQ(issuerOf(*session, issuedBy(0)), "") << "no card yet";

  // The state is sent from a provider thread; join() waits for it, so the checks that follow see
  // its result.
  provider_.setCard(1, testProviderThread);
  provider_.join();
  EXPECT_EQ(StateLog::heard(), std::vector<int>{1});
  for (int n = 0; n < 12; ++n) {
    SCOPED_TRACE(n);
    // Issuers 0 to 9 are found, 10 and 11 are not.
    EXPECT_EQ(issuerOf(*session, issuedBy(n)), n < 10 ? caCert(n).der() : "") << "ten slots";
  }
  EXPECT_TRUE(PkiTestManager::logged("9: QelPkiProv: readCaCerts [3] subject=/O=Provider/CN=CA 3 issuer=/O=Provider/CN=CA 3"));

  // The same state again changes nothing.
  provider_.setCard(1, testProviderThread);
  provider_.join();
  // A repeated state is not passed to the callback again.
  EXPECT_EQ(StateLog::heard(), std::vector<int>{1});

  // A certificates-changed notice reads them again; one that does not decode is logged and left out.
  provider_.clearCaCerts();
  provider_.addCaCert("\x30\x03\x02\x01\x01");
  provider_.addCaCert(caCert(11).der());
  std::int32_t value = 0;
  int length = sizeof value;
  // The certificates-changed info makes the interface read the CA list again. The entry at index 0
  // does not decode and is logged, so only CA 11 is cached and CA 0 is gone.
  ASSERT_EQ(session->GetInfo(qelPkiProvInfoCertificatesChanged, 0, &value, &length), 1);
  EXPECT_TRUE(PkiTestManager::logged("1: QelPkiProv: readCaCerts [0] CertGetSubjectAndIssuer failed!!"));
  EXPECT_EQ(issuerOf(*session, issuedBy(0)), "");
  EXPECT_EQ(issuerOf(*session, issuedBy(11)), caCert(11).der());

  // Card removal empties the cache and is passed on as state 0.
  provider_.setCard(0, testProviderThread);
  provider_.join();
  EXPECT_EQ(StateLog::heard(), (std::vector<int>{1, 0}));
  EXPECT_EQ(issuerOf(*session, issuedBy(11)), "");
  EXPECT_TRUE(PkiTestManager::logged("3: QelPkiProv: CheckState: card absent"));
}

TEST_F(ProviderTest, CardStatesFromProviderThreadsWhileCallersReadTheCache) {
  provider_.addCaCert(caCert(0).der());
  provider_.addCaCert(caCert(1).der());
  SessionPtr session = open();
  const Cert probe = issuedBy(1);
  const std::string ca = caCert(1).der();
  std::atomic<bool> stop{false};
  // Reads the cache in a loop while states change; every answer must be either nothing or the
  // whole CA, never a partial one.
  std::thread caller([&] {
    while (!stop) {
      const std::string found = issuerOf(*session, probe);
      EXPECT_TRUE(found.empty() || found == ca);
    }
  });
  constexpr int changes = 40;
  // Even i reports the card present and odd i absent, and joining each thread keeps them in order.
  // The last, i = 39, is absent, so the cache ends empty.
  for (int i = 0; i < changes; ++i) {
    provider_.setCard(i % 2 == 0 ? 1 : 0, testProviderThread);
    provider_.join();
  }
  stop = true;
  caller.join();
  const std::vector<int> heard = StateLog::heard();
  // Consecutive states always differ, so every one of the 40 must be heard, alternating 1 and 0.
  ASSERT_EQ(heard.size(), static_cast<std::size_t>(changes));
  for (int i = 0; i < changes; ++i) {
    EXPECT_EQ(heard[static_cast<std::size_t>(i)], i % 2 == 0 ? 1 : 0) << i;
  }
  EXPECT_EQ(issuerOf(*session, probe), "") << "the card went last";
}

// The provider reports the card from inside one of its functions, which the interface
// calls holding its lock (or from inside the registration of the callback).
TEST_F(ProviderTest, CardStateFromInsideAProviderFunction) {
  // atRegistration: the state arrives while the session registers its callback rather than during
  // call.
  struct Case {
    const char* what;
    bool atRegistration;
    std::function<void(QelPkiSession&)> call;
  };
  const Case cases[] = {
      {"QelPkiProvSetParam registering the callback", true, [](QelPkiSession&) {}},
      {"QelPkiProvGetCert", false,
       [](QelPkiSession& s) {
         std::uint8_t buffer[4096];
         int length = sizeof buffer;
         EXPECT_EQ(s.GetCert(0, buffer, &length), 1);
       }},
      {"QelPkiProvCheckPin", false,
       [](QelPkiSession& s) {
         int err = 0;
         EXPECT_EQ(s.CheckPin(0, goodPin, &err), 1);
       }},
      {"QelPkiProvRsaPrivatEncrypt", false, [](QelPkiSession& s) { sign(s); }},
  };
  // A key and one CA, so GetCert, CheckPin and signing all have something to act on.
  giveKey();
  provider_.addCaCert(caCert(0).der());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t heardBefore = StateLog::heard().size();
    // testProviderNextCall fires inside the provider's next function. Set before open, it fires
    // while the callback is registered; set after open, it fires inside the case's call.
    if (c.atRegistration) {
      provider_.setCard(1, testProviderNextCall);
    }
    SessionPtr session = open();
    if (!c.atRegistration) {
      provider_.setCard(1, testProviderNextCall);
    }
    c.call(*session);
    // Whichever path it took, the state arrived exactly once and filled the cache.
    EXPECT_EQ(issuerOf(*session, issuedBy(0)), caCert(0).der());
    EXPECT_EQ(StateLog::heard().size(), heardBefore + 1);
  }
}

TEST_F(ProviderTest, GetIssuerCert) {
  const Cert ca = caCert(0);
  provider_.addCaCert(ca.der());
  SessionPtr session = open();
  // testProviderNow reports the card at once, so the cache is filled before the cases run.
  provider_.setCard(1, testProviderNow);

  struct Case {
    const char* what;
    std::string cert;
    int room;
    int result;
  };
  const std::string der = ca.der();
  // The buffer must hold the whole issuer: room equal to its size succeeds, and one byte less
  // fails. A self-issued certificate, an issuer not on the card, empty input and input that does
  // not decode all fail.
  const Case cases[] = {
      {"issuer in the cache", issuedBy(0).der(), 4096, 1},
      {"exactly the room it needs", issuedBy(0).der(), size(der), 1},
      {"one byte short", issuedBy(0).der(), size(der) - 1, 0},
      {"issuer not on the card", issuedBy(5).der(), 4096, 0},
      {"self-issued", der, 4096, 0},
      {"no certificate", "", 4096, 0},
      {"not a certificate", "\x30\x03\x02\x01\x01", 4096, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Filled with 0xEE, so a successful answer must overwrite it.
    std::vector<std::uint8_t> buffer(4096, 0xEE);
    int length = c.room;
    EXPECT_EQ(session->GetIssuerCert(bytes(c.cert), size(c.cert), buffer.data(), &length), c.result);
    if (c.result != 0) {
      EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + length), der);
    } else {
      // Every failure reports length 0 and leaves an error text.
      EXPECT_EQ(length, 0);
      EXPECT_STRNE(session->GetErrorText(), "");
    }
  }
}

// ---- Certificates and keys

// Every failing operation says why, in the provider's words where it has some: err, text,
// and no output.
TEST_F(ProviderTest, FailingOperationsReportWhy) {
  using qel::test::FailureReport;
  // The first session is opened while QelPkiProvInit fails with 7, so its provider never starts;
  // the failure is switched off again before the second session opens.
  provider_.failInit(7);
  SessionPtr stopped = open();
  provider_.failInit(0);
  provider_.setPin(goodPin);
  // The provider's own text, which failures of the started provider must report instead of a
  // generic one.
  provider_.setErrorText("Karte fehlt");
  SessionPtr session = open();
  qel::test::expectReportedFailures({
      {"a PIN check on a provider that did not start", [&] { return qel::test::checkPinReport(*stopped, 0, goodPin); },
       qel::pki::errLibraryInit, "QEL PKI Provider: Init failure"},
      {"a certificate of a provider that did not start", [&] { return qel::test::getCertReport(*stopped, 0); }, 0,
       "QEL PKI Provider: Init failure"},
      {"a wrong PIN", [&] { return qel::test::checkPinReport(*session, 0, "9999"); }, qel::pki::errWrongPin,
       "Karte fehlt"},
      {"a certificate the provider does not have", [&] { return qel::test::getCertReport(*session, 3); }, 0,
       "Karte fehlt"},
      {"signing without a key", [&] { return qel::test::rsaPrivateEncryptReport(*session, 0); }, 0, "Karte fehlt"},
  });
}

TEST_F(ProviderTest, GetCertHandsOutOnlyCertificatesThatDecode) {
  // Certificate 0 decodes; 1 is a DER header followed by text; 2 is not set. Only the first is
  // handed out, and each outcome leaves its own log line.
  const Cert cert = caCert(3);
  provider_.setCert(0, cert.der());
  provider_.setCert(1, "\x30\x82\x01\x00 not a certificate");
  SessionPtr session = open();
  struct Case {
    int certNr;
    int result;
    const char* logLine;
  };
  const Case cases[] = {
      {0, 1, "3: QelPkiProv::GetCert Subject=/O=Provider/CN=CA 3"},
      {1, 0, "1: QelPkiProv::GetCert invalid certificate"},
      {2, 0, "3: QelPkiProv: Get Cert ret=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.certNr);
    PkiTestManager::clearLog();
    std::vector<std::uint8_t> buffer(4096);
    int length = static_cast<int>(buffer.size());
    EXPECT_EQ(session->GetCert(c.certNr, buffer.data(), &length), c.result);
    EXPECT_TRUE(PkiTestManager::logged(c.logLine));
    if (c.result != 0) {
      EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + length), cert.der());
    }
  }
}

TEST_F(ProviderTest, KeyObjectSignsAndDecryptsThroughTheProvider) {
  const Cert cert = giveKey();
  SessionPtr session = open();
  int err = 0;
  // The accepted PIN is kept and is what the provider's signing receives.
  ASSERT_EQ(session->CheckPin(0, goodPin, &err), 1);

  // The key returned here sends its private operations to the provider. EVP_DigestSign with it is
  // checked through lastPin and by verifying with the certificate's public key.
  EVP_PKEY* key = session->GetSigningKey(0);
  ASSERT_NE(key, nullptr);
  const std::string message = "signed on the card";
  std::vector<unsigned char> signature(512);
  std::size_t signatureLength = signature.size();
  const qel::mivera::OpenSslPtr<EVP_MD_CTX> signing(EVP_MD_CTX_new());
  ASSERT_EQ(EVP_DigestSignInit(signing.get(), nullptr, EVP_sha256(), nullptr, key), 1);
  ASSERT_EQ(EVP_DigestSign(signing.get(), signature.data(), &signatureLength, bytes(message), message.size()), 1);
  EXPECT_EQ(provider_.lastPin(), goodPin);

  const qel::mivera::OpenSslPtr<EVP_MD_CTX> verifying(EVP_MD_CTX_new());
  ASSERT_EQ(EVP_DigestVerifyInit(verifying.get(), nullptr, EVP_sha256(), nullptr, cert.key().get()), 1);
  EXPECT_EQ(EVP_DigestVerify(verifying.get(), signature.data(), signatureLength, bytes(message), message.size()), 1);

  // Enciphered with the certificate's key, deciphered by the provider.
  const qel::mivera::EvpPkeyCtxPtr encrypting(EVP_PKEY_CTX_new(cert.key().get(), nullptr));
  ASSERT_EQ(EVP_PKEY_encrypt_init(encrypting.get()), 1);
  // PKCS#1 v1.5 padding is set explicitly; RsaPrivateDecrypt with no padding parameters then
  // returns just the secret.
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(encrypting.get(), RSA_PKCS1_PADDING), 1);
  const std::string secret = "session key";
  std::vector<std::uint8_t> cipher(256);
  std::size_t cipherLength = cipher.size();
  ASSERT_EQ(EVP_PKEY_encrypt(encrypting.get(), cipher.data(), &cipherLength, bytes(secret), secret.size()), 1);
  std::vector<std::uint8_t> plain(256);
  int plainLength = static_cast<int>(plain.size());
  ASSERT_EQ(session->RsaPrivateDecrypt(0, cipher.data(), static_cast<int>(cipherLength), nullptr, plain.data(),
                                       &plainLength, &err),
            1);
  EXPECT_EQ(std::string(plain.begin(), plain.begin() + plainLength), secret);
}

// ---- PINs

// The PIN the provider's private-key functions get is the one kept by the last PIN
// operation the provider accepted.
TEST_F(ProviderTest, KeptPin) {
  // check uses pin; change and unblock take pin as the old PIN or code and newPin as the new one.
  struct Step {
    enum { check, change, unblock } what;
    std::string pin;
    std::string newPin;
  };
  // The card's PIN, the steps in order, the PIN the provider must have last received at signing,
  // and whether signing succeeds.
  struct Case {
    const char* what;
    std::string cardPin;
    std::vector<Step> steps;
    std::string pinAtSigning;
    bool signs;
  };
  // 55, 56, 64 and 200 characters check that the kept PIN reaches the provider unchanged at
  // lengths around 56 and 64 and well beyond them.
  const std::string long55(55, '5');
  const std::string long56(56, '6');
  const std::string long64(64, '4');
  const std::string long200(200, '2');
  // Without an accepted PIN the provider gets "" and refuses to sign. A refused check or change
  // keeps the PIN from before, and an accepted change keeps the new one.
  const Case cases[] = {
      {"none kept: the provider gets \"\"", goodPin, {}, "", false},
      {"a good CheckPin keeps it", goodPin, {{Step::check, goodPin, ""}}, goodPin, true},
      {"a refused CheckPin keeps the one before",
       goodPin,
       {{Step::check, goodPin, ""}, {Step::check, "9999", ""}},
       goodPin,
       true},
      {"a refused first CheckPin keeps nothing", goodPin, {{Step::check, "9999", ""}}, "", false},
      {"ChangePin keeps the new one", goodPin, {{Step::check, goodPin, ""}, {Step::change, goodPin, "5678"}}, "5678",
       true},
      {"a refused ChangePin keeps the one before",
       goodPin,
       {{Step::check, goodPin, ""}, {Step::change, "0000", "5678"}},
       goodPin,
       true},
      {"UnblockPin keeps nothing",
       goodPin,
       {{Step::check, goodPin, ""}, {Step::unblock, testProviderUnblockCode, "4321"}},
       goodPin,
       false},
      {"55 characters", long55, {{Step::check, long55, ""}}, long55, true},
      {"56 characters: the padding takes a block of its own", long56, {{Step::check, long56, ""}}, long56, true},
      {"64 characters", long64, {{Step::check, long64, ""}}, long64, true},
      {"200 characters", long200, {{Step::check, long200, ""}}, long200, true},
  };
  giveKey();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case sets the card PIN and then opens its own session; the steps' own results are not
    // checked, only their effect on signing.
    provider_.setPin(c.cardPin);
    SessionPtr session = open();
    for (const Step& step : c.steps) {
      int err = 0;
      switch (step.what) {
        case Step::check:
          session->CheckPin(0, step.pin.c_str(), &err);
          break;
        case Step::change:
          session->ChangePin(0, step.pin.c_str(), step.newPin.c_str(), &err);
          break;
        case Step::unblock:
          session->UnblockPin(0, step.pin.c_str(), step.newPin.c_str(), &err);
          break;
      }
    }
    EXPECT_EQ(sign(*session), c.signs);
    EXPECT_EQ(provider_.lastPin(), c.pinAtSigning);
  }
}

// A refused PIN operation reports err 11 and the provider's own text, fetched in the
// manager's language; the text is not a format.
TEST_F(ProviderTest, PinOperationResults) {
  const std::string providerText = "PIN wrong: 2 tries left (66% of %s %n)";
  provider_.setErrorText(providerText);
  // Language 1 must reach the provider before it is asked for the text.
  manager_->SetLanguage(1);
  SessionPtr session = open();
  struct Case {
    const char* what;
    std::function<int(QelPkiSession&, int*)> call;
    int result;
    int err;
  };
  // The cases run in order on one session. An accepted ChangePin or UnblockPin returns 1 but
  // leaves err at errPinFailed.
  const Case cases[] = {
      {"CheckPin refused", [](QelPkiSession& s, int* err) { return s.CheckPin(0, "9999", err); }, 0,
       qel::pki::errWrongPin},
      {"ChangePin refused", [](QelPkiSession& s, int* err) { return s.ChangePin(0, "9999", "5678", err); }, 0,
       qel::pki::errWrongPin},
      {"UnblockPin refused", [](QelPkiSession& s, int* err) { return s.UnblockPin(0, "0000", "5678", err); }, 0,
       qel::pki::errWrongPin},
      {"CheckPin accepted", [](QelPkiSession& s, int* err) { return s.CheckPin(0, goodPin, err); }, 1, 0},
      {"ChangePin accepted: err 13 stays", [](QelPkiSession& s, int* err) { return s.ChangePin(0, goodPin, "5678", err); },
       1, qel::pki::errPinFailed},
      {"UnblockPin accepted: err 13 stays",
       [](QelPkiSession& s, int* err) { return s.UnblockPin(0, testProviderUnblockCode, goodPin, err); }, 1,
       qel::pki::errPinFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int err = -1;
    EXPECT_EQ(c.call(*session, &err), c.result);
    EXPECT_EQ(err, c.err);
    if (c.result == 0) {
      EXPECT_EQ(session->GetErrorText(), providerText);
      // After a refusal, the provider's last two calls must be setting parameter 1 and then
      // fetching the text for its wrong-PIN code.
      const std::vector<std::string> calls = provider_.calls();
      ASSERT_GE(calls.size(), 2U);
      EXPECT_EQ(calls[calls.size() - 2], "QelPkiProvSetParam 1");
      EXPECT_EQ(calls.back(), "QelPkiProvGetErrorStr " + std::to_string(testProviderWrongPin));
      EXPECT_EQ(provider_.language(), 1);
    }
  }
}

TEST_F(ProviderTest, PinAndReaderQuestions) {
  // Info answers the provider gives as id and value pairs, and the four flags the session must
  // report.
  struct Case {
    const char* what;
    std::vector<std::pair<int, int>> info;
    int enterPin;
    int nullPin;
    int pinFlag;
    int pinPad;
  };
  // Only the value 1 reads as true. 2, -1 and 256 read as false, and so does a missing answer.
  const Case cases[] = {
      {"the provider tells nothing", {}, 0, 0, 0, 0},
      {"every answer 1", {{1, 1}, {3, 1}, {4, 1}}, 1, 1, 1, 1},
      {"only 1 counts as true", {{1, 2}, {3, -1}, {4, 256}}, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestProviderLibrary library;
    for (const auto& [id, value] : c.info) {
      library.setInfo(id, value);
    }
    SessionPtr session = open();
    int enterPin = -1;
    int nullPin = -1;
    int pinFlag = -1;
    int pinPad = -1;
    EXPECT_EQ(session->IsEnterPin(0, &enterPin), 1);
    EXPECT_EQ(session->IsNullPin(0, &nullPin, nullptr), 1);
    EXPECT_EQ(session->GetPinFlag(0, &pinFlag), 1);
    // Only the flag this call writes is checked, not its return value.
    session->IsPinPadReader(&pinPad);
    EXPECT_EQ(enterPin, c.enterPin);
    EXPECT_EQ(nullPin, c.nullPin);
    EXPECT_EQ(pinFlag, c.pinFlag);
    EXPECT_EQ(pinPad, c.pinPad);
  }
  SessionPtr session = open();
  // The buffer is filled with text first, so the check shows GetSerialNumber writes an empty
  // string instead of leaving it as it was.
  char serial[64] = "stale";
  EXPECT_EQ(session->GetSerialNumber(serial), 1);
  EXPECT_STREQ(serial, "");
}

// ---- Closing

TEST_F(ProviderTest, ClosingTheSessionClosesTheProvider) {
  // One CA, so a card state has something to fill.
  provider_.addCaCert(caCert(0).der());
  SessionPtr session = open();
  // A card state on its way from a provider thread while the session closes.
  provider_.setCard(1, testProviderThread);
  // Destroying the session closes it while the provider thread may still be delivering the state;
  // Close must be the provider's last call. The state sent after closing only has to return, since
  // the callback is no longer registered.
  session.reset();
  const std::vector<std::string> calls = provider_.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "QelPkiProvClose");
  EXPECT_TRUE(PkiTestManager::logged("101: QelPkiProv: close end"));
  // The provider forgot the callback when it was closed.
  provider_.setCard(0, testProviderNow);
}

}  // namespace
