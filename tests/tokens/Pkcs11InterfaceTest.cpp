/*
 * Tests for the PKCS#11 token interface, run against a SoftHSM2 token through a shim library that
 * counts calls and can force return codes, alter flags and drop functions. The fixtures open
 * sessions through the PKI manager and reach the interface behind them to drive its token watch
 * one step at a time with check() or to steadiness with watch(). Tests cover loading and sharing
 * the module, configuration, the watch, login and PIN handling, token information, and how
 * certificates and keys are numbered and read. The last tests call the text helpers directly.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pki/PkiErrors.h"
#include "pki/interfaces/Pkcs11Text.h"
#include "pki/startup/PkiRegistrations.h"
#include "pki/startup/QelPkiInit.h"
#include "support/Eventually.h"
#include "tokens/Pkcs11Fixture.h"

namespace {

using qel::test::Cert;
using qel::test::CertBuilder;
using qel::test::createManualPkcs11;
using qel::test::Key;
using qel::test::leafCert;
using qel::test::ManualPkcs11;
using qel::test::Pkcs11Test;
using qel::test::PkiTestManager;
using qel::test::rootCa;
using qel::test::SessionPtr;
using qel::test::SoftHsm;
using qel::test::StateLog;
using qel::test::subCa;
using qel::test::TempDir;
using qel::test::tokenCert;
using qel::test::tokenInfo;
using qel::test::tokenPublicKey;
using namespace std::chrono_literals;

// Leaf certificates and keys are numbered from 0 and CA certificates from caBase upward, so
// tokenCert(session, caBase) is the first CA.
constexpr int caBase = QelPkiInterface::caNumberBase;

// ---- Loading and sharing the module

TEST_F(Pkcs11Test, ModuleChecksAtLoad) {
  // One load scenario: the shim setup to apply, the module name or path to open, whether the token
  // should come up, and the error and log line expected from open().
  struct Case {
    const char* what;
    std::function<void(qel::test::Pkcs11Shim&)> setUp;
    const char* module;
    bool loads;
    int err;
    const char* logLine;
  };
  const Case cases[] = {
      {"cryptoki 2", [](auto&) {}, "SoftHSM", true, 0, "4: PKCS11: Version Major : 2"},
      {"cryptoki 3 is accepted", [](auto& shim) { shim.cryptokiMajor(3); }, "SoftHSM", true, 0,
       "4: PKCS11: Version Major : 3"},
      {"cryptoki 1 is refused", [](auto& shim) { shim.cryptokiMajor(1); }, "SoftHSM", false, qel::pki::errLibraryInit,
       "1: PKCS11: Major version <> 2"},
      {"no C_Finalize", [](auto& shim) { shim.drop("C_Finalize"); }, "SoftHSM", false, qel::pki::errFunctionMissing,
       "1: PKCS11: Function not found ! Nr=3"},
      {"no C_CancelFunction", [](auto& shim) { shim.drop("C_CancelFunction"); }, "SoftHSM", false,
       qel::pki::errFunctionMissing, "1: PKCS11: Function not found ! Nr=68"},
      {"no C_WaitForSlotEvent is fine", [](auto& shim) { shim.drop("C_WaitForSlotEvent"); }, "SoftHSM", true, 0,
       "3: PKCS11: C_Initialize ok !"},
      {"C_Initialize fails", [](auto& shim) { shim.force("C_Initialize", CKR_GENERAL_ERROR); }, "SoftHSM", false,
       qel::pki::errLibraryInit, "1: PKCS11: C_Initialize failure 5"},
      {"no module", [](auto&) {}, "/nonexistent/libnothing.so", false, qel::pki::errLibraryNotFound,
       "1: PKCS11: DLL not found !"},
      {"no C_GetFunctionList", [](auto&) {}, "libcrypto.so.3", false, qel::pki::errFunctionMissing,
       "1: PKCS11: Function (GetFunctionList) not found !"},
  };
  // Each case builds its own shim, so forced codes and dropped functions from one case do not
  // reach the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qel::test::Pkcs11Shim shim;
    c.setUp(shim);
    PkiTestManager::clearLog();
    int err = -1;
    // open() returns a session even when the module is refused, so the watch and tokenReady below
    // still run and must report the token as absent.
    SessionPtr session = open(c.module, 0, &err);
    EXPECT_EQ(err, c.err);
    EXPECT_TRUE(PkiTestManager::logged(c.logLine));
    interface(*session).watch();
    EXPECT_EQ(tokenReady(*session), c.loads);
    session.reset();
    // A refused module is left as it was found: nothing stays initialised.
    const bool initialiseFailed = std::string_view(c.what) == "C_Initialize fails";
    // Every successful C_Initialize must be matched by one C_Finalize once the session is gone.
    // Only a failed C_Initialize is left unmatched, as there is nothing to finalise. For a missing
    // file or a library without C_GetFunctionList both counts stay 0.
    EXPECT_EQ(shim.count("C_Initialize"), shim.count("C_Finalize") + (initialiseFailed ? 1 : 0));
  }
}

// A refused module keeps its reason in the session's error text, with the path added when the file
// was not found.
TEST_F(Pkcs11Test, ErrorTextsOfRefusedModules) {
  int err = 0;
  SessionPtr missing = open("/nonexistent/libnothing.so", 0, &err);
  EXPECT_STREQ(missing->GetErrorText(), "PKCS#11: Library not found! (/nonexistent/libnothing.so)");
  shim_.force("C_Initialize", CKR_GENERAL_ERROR);
  SessionPtr failing = open();
  EXPECT_STREQ(failing->GetErrorText(), "PKCS#11: C_Initialize failure!");
}

// The first C_Initialize asks for OS locking. When the module answers CKR_CANT_LOCK, exactly one
// retry follows, whose flags the shim reports as -1, and the token still comes up.
TEST_F(Pkcs11Test, InitialisesWithOsLockingAndFallsBackOnlyWhenTheModuleCannotLock) {
  SessionPtr first = open();
  EXPECT_EQ(shim_.lastInitFlags(), static_cast<long>(CKF_OS_LOCKING_OK));
  first.reset();

  // Clearing the counts makes the count of 2 below cover only the second open.
  shim_.clearCalls();
  shim_.force("C_Initialize", CKR_CANT_LOCK);
  SessionPtr second = open();
  EXPECT_EQ(shim_.count("C_Initialize"), 2);
  EXPECT_EQ(shim_.lastInitFlags(), -1);
  interface(*second).watch();
  EXPECT_TRUE(tokenReady(*second));
}

// A symlink gives the shim library a second name. Both sessions must resolve to the same module
// key, so C_Initialize runs once and C_Finalize runs only after the last of the two sessions is
// released.
TEST_F(Pkcs11Test, OneFileUnderTwoNamesIsOneModule) {
  TempDir links;
  const std::string link = links.file("libother.so");
  std::filesystem::create_symlink(qel::test::Pkcs11Shim::path(), link);
  qel::test::PkiTestManager::clearLog();
  SessionPtr first = open();
  SessionPtr second = open(link.c_str());
  EXPECT_EQ(shim_.count("C_Initialize"), 1);
  EXPECT_EQ(interface(*first).GetModuleKey(), interface(*second).GetModuleKey());
  first.reset();
  second.reset();
  EXPECT_EQ(shim_.count("C_Finalize"), 1);
}

// The Access object uses the token first, so the module is already in use when the session opens.
// Closing the session must then leave C_Finalize uncalled.
TEST_F(Pkcs11Test, ModuleInitialisedElsewhereIsNeverFinalisedHere) {
  SoftHsm::Access elsewhere;
  {
    SessionPtr session = open();
    EXPECT_EQ(shim_.count("C_Initialize"), 1);
    interface(*session).watch();
    EXPECT_TRUE(tokenReady(*session));
  }
  EXPECT_EQ(shim_.count("C_Finalize"), 0);
  // The other user's session still works.
  EXPECT_NO_THROW(elsewhere.objects(CKO_CERTIFICATE));
}

// ---- Configuration and readers

class Pkcs11Readers : public Pkcs11Test {
 protected:
  // Adds two modules that must never become readers: "Hidden" has a library but Visible=0, and
  // "NoDll" has no PKCS11-DLL line. Each subclass appends its own configuration after them.
  explicit Pkcs11Readers(const std::string& conf)
      : Pkcs11Test("[PKCS11 3]\nModulName=Hidden\nPKCS11-DLL=" + qel::test::Pkcs11Shim::path() +
                   "\nVisible=0\n[PKCS11 4]\nModulName=NoDll\n" + conf) {}

  // Registers both the interface and its reader registration before refreshing, then collects
  // names until GetReaderName returns 0.
  std::vector<std::string> readers() {
    qel::pki::registerInterfaces(manager_.manager(), qelPkiPkcs11 | qelPkiPkcs11Reader);
    manager_->RefreshReaders();
    std::vector<std::string> names;
    char name[QelPkiManager::readerNameSize];
    for (int i = 0; manager_->GetReaderName(5, i, name) != 0; ++i) {
      names.emplace_back(name);
    }
    return names;
  }
};

// Nothing appended, so the PKCS#11 interface is switched on.
class Pkcs11ReadersOn : public Pkcs11Readers {
 protected:
  Pkcs11ReadersOn() : Pkcs11Readers("") {}
};

// The [Interfaces] section turns PKCS#11 off as a whole.
class Pkcs11ReadersOff : public Pkcs11Readers {
 protected:
  Pkcs11ReadersOff() : Pkcs11Readers("[Interfaces]\nPKCS11=0\n") {}
};

// Only the fixture's visible modules that name a library are listed, in this order. "Hidden" and
// "NoDll" are excluded.
TEST_F(Pkcs11ReadersOn, VisibleModulesWithALibraryAreReaders) {
  EXPECT_EQ(readers(), (std::vector<std::string>{"SoftHSM", "Direct"}));
  // A reader opens through the reader registration.
  int err = -1;
  // Opening by reader name through the media type yields a session whose interface reports itself
  // as PKCS11.
  SessionPtr session(manager_->OpenSession(Pkcs11Interface::mediaType, "Direct", 0, 0, nullptr, &err));
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(session->GetInterface()->GetTypeName(), "PKCS11");
}

// With PKCS11=0 no reader is listed and the switch-off is logged at level 3.
TEST_F(Pkcs11ReadersOff, SwitchedOffModulesAreNoReaders) {
  EXPECT_TRUE(readers().empty());
  EXPECT_TRUE(PkiTestManager::logged("3: PKCS11: disabled "));
}

class Pkcs11SlotConfig : public Pkcs11Test {
 protected:
  // "Slot2" selects slot index 2 with MaxCommandTime=0. "NoPin" uses the same library with
  // PinNotRequired=1.
  Pkcs11SlotConfig()
      : Pkcs11Test("[PKCS11 3]\nModulName=Slot2\nPKCS11-DLL=" + qel::test::Pkcs11Shim::path() +
                   "\nSlotIndex=2\nMaxCommandTime=0\n[PKCS11 4]\nModulName=NoPin\nPKCS11-DLL=" +
                   qel::test::Pkcs11Shim::path() + "\nPinNotRequired=1\n") {}
};

// The token is never opened, and the error text names the bad index. Unlike the usual watch, which
// lists slots only on every third check, each check here calls C_GetSlotList again: two checks add
// exactly two calls. No state change is reported.
TEST_F(Pkcs11SlotConfig, SlotIndexBeyondTheSlotsIsReportedAndWatchedOnEveryCheck) {
  // SoftHSM2 lists the token and one free slot.
  SessionPtr session = open("Slot2", 0);
  ManualPkcs11& watched = interface(*session);
  watched.watch();
  EXPECT_FALSE(tokenReady(*session));
  EXPECT_STREQ(session->GetErrorText(), "PKCS#11: Invalid slot index configured!");
  const int lists = shim_.count("C_GetSlotList");
  watched.check();
  watched.check();
  EXPECT_EQ(shim_.count("C_GetSlotList"), lists + 2);
  EXPECT_TRUE(StateLog::heard().empty());
}

// The shim's second argument clears token flags before each case opens its session. IsEnterPin
// itself succeeds with 1 in every case, and its out value reads 0 for SoftHSM as found. It reads 1
// once CKF_LOGIN_REQUIRED is cleared, and 1 for the module configured with PinNotRequired=1.
TEST_F(Pkcs11SlotConfig, PinNotRequiredAndTheTokenFlagsDecideWhetherAPinIsEntered) {
  struct Case {
    const char* module;
    CK_FLAGS cleared;
    int enterPin;
  };
  const Case cases[] = {
      {"SoftHSM", 0, 0},
      {"SoftHSM", CKF_LOGIN_REQUIRED, 1},
      {"NoPin", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module);
    shim_.tokenFlags(0, c.cleared);
    SessionPtr session = open(c.module);
    interface(*session).watch();
    int value = -1;
    EXPECT_EQ(session->IsEnterPin(0, &value), 1);
    EXPECT_EQ(value, c.enterPin);
  }
}

// ---- The token watch

TEST_F(Pkcs11Test, WatchOpensTheTokenOnEveryThirdCheck) {
  SessionPtr session = open();
  ManualPkcs11& watched = interface(*session);
  watched.check();
  watched.check();
  EXPECT_EQ(shim_.count("C_GetSlotList"), 0);
  EXPECT_FALSE(tokenReady(*session));
  watched.check();
  EXPECT_TRUE(tokenReady(*session));
  EXPECT_EQ(StateLog::heard(), std::vector<int>{1});
  EXPECT_TRUE(PkiTestManager::logged("3: PKCS11: readCert later"));
  EXPECT_EQ(shim_.count("C_OpenSession"), 1);
}

// Uses a token holding one certificate with its key, opened and logged in by openToken, so
// certificate 0 is readable from the start.
TEST_F(Pkcs11Test, RemovalClearsTheTokenAndReinsertionReopensIt) {
  const Cert leaf = leafCert(Key::sharedRsa(0), "watched");
  {
    SoftHsm::Access access;
    access.addCertificate("C1", leaf.der());
    access.addKey("C1", Key::sharedRsa(0));
  }
  SessionPtr session = openToken();
  ManualPkcs11& watched = interface(*session);
  ASSERT_FALSE(tokenCert(*session, 0).empty());

  // Clearing CKF_TOKEN_PRESENT makes the slot look empty. The watch then reports state 0, closes
  // the token session once and forgets certificates and key data: key bits answer -1.
  shim_.slotFlags(0, CKF_TOKEN_PRESENT);
  watched.watch();
  EXPECT_EQ(StateLog::heard(), (std::vector<int>{1, 0}));
  EXPECT_FALSE(tokenReady(*session));
  EXPECT_EQ(tokenCert(*session, 0), "");
  EXPECT_EQ(tokenInfo(*session, QelPkiInterface::infoKeyBits, 0), -1);
  EXPECT_TRUE(PkiTestManager::logged("1: PKCS11: Token gezogen"));
  EXPECT_EQ(shim_.count("C_CloseSession"), 1);

  // Nothing changes while it stays away.
  watched.watch();
  // A second watch while the slot stays empty must not report removal again.
  EXPECT_EQ(StateLog::heard().size(), 2u);

  // Restoring the flags makes the slot look full again. The watch reopens the token and reports
  // state 1.
  shim_.slotFlags(0, 0);
  watched.watch();
  EXPECT_EQ(StateLog::heard(), (std::vector<int>{1, 0, 1}));
  EXPECT_TRUE(tokenReady(*session));
  // The PIN went with the token: a login is needed again before the certificates are read.
  EXPECT_EQ(tokenCert(*session, 0), "");
  ASSERT_EQ(session->CheckPin(0, SoftHsm::userPin, nullptr), 1);
  EXPECT_EQ(tokenCert(*session, 0), leaf.der());
}

// The interface as registered, its status thread turning every millisecond.
class QuickPkcs11 : public Pkcs11Interface {
 protected:
  // Skips the real wait between turns, whatever the thread kind or period, so the status thread
  // runs about once a millisecond.
  void WaitTurn(ThreadKind /*kind*/, std::chrono::milliseconds /*period*/) override {
    std::this_thread::sleep_for(1ms);
  }
};

// Factory handed to RegisterInterface so the manager creates the quick variant instead of the
// standard one.
QelPkiInterface* createQuickPkcs11() { return new QuickPkcs11(); }

TEST_F(Pkcs11Test, StatusThreadOpensTheToken) {
  // The registration replaces the standard PKCS#11 interface for this test only, before any
  // session is opened.
  manager_->RegisterInterface(6, createQuickPkcs11, "PKCS11 Interface", Pkcs11Interface::mediaType, 1);
  SessionPtr session = open();
  int polling = 0;
  session->IsStatePollingSupported(&polling);
  EXPECT_EQ(polling, 1);
  // No check() is called here: the token can only come up through the status thread, so the test
  // polls until it is ready.
  EXPECT_TRUE(qel::test::eventually([&] { return tokenReady(*session); }));
  EXPECT_EQ(StateLog::heard(), std::vector<int>{1});
  EXPECT_EQ(session->CheckPin(0, SoftHsm::userPin, nullptr), 1);
}

// ---- Login and PIN

TEST_F(Pkcs11Test, LoginOutcomes) {
  // One login scenario: forced C_Login answers, the PIN given, CheckPin's result, the error code,
  // the error text for failures, and how many C_Login calls the shim must count.
  struct Case {
    const char* what;
    std::function<void(qel::test::Pkcs11Shim&)> setUp;
    const char* pin;
    int result;
    int err;
    const char* errorText;
    int logins;
  };
  const Case cases[] = {
      {"right PIN", [](auto&) {}, SoftHsm::userPin, 1, 0, "", 1},
      {"wrong PIN", [](auto&) {}, "9999", 0, qel::pki::errWrongPin, "PKCS#11: Wrong PIN", 1},
      {"locked PIN", [](auto& shim) { shim.force("C_Login", CKR_PIN_LOCKED); }, SoftHsm::userPin, 0,
       qel::pki::errPinLocked, "PKCS#11: PIN locked!", 1},
      {"another failure", [](auto& shim) { shim.force("C_Login", CKR_GENERAL_ERROR); }, SoftHsm::userPin, 0,
       qel::pki::errPinFailed, "PKCS#11: Cant open PKCS#11 Session!", 1},
      {"already logged in", [](auto& shim) { shim.force("C_Login", CKR_USER_ALREADY_LOGGED_IN); }, "9999", 1, 0, "", 1},
      {"device removed once", [](auto& shim) { shim.force("C_Login", CKR_DEVICE_REMOVED); }, SoftHsm::userPin, 1, 0, "",
       2},
      {"session gone twice", [](auto& shim) { shim.force("C_Login", CKR_SESSION_HANDLE_INVALID, 2); }, SoftHsm::userPin,
       1, 0, "", 3},
      {"device removed for good", [](auto& shim) { shim.force("C_Login", CKR_DEVICE_REMOVED, -1); }, SoftHsm::userPin,
       0, qel::pki::errPinFailed, "PKCS#11: Cant open PKCS#11 Session!", 3},
  };
  // Each case opens and watches a fresh session, then logs out at the end so the next case starts
  // without a login.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SessionPtr session = open();
    interface(*session).watch();
    // Forced answers apply from the first C_Login after setUp. A plain force affects one call, a
    // count affects that many calls, and -1 affects every call. So "device removed once" succeeds
    // on the second try, "session gone twice" on the third, and "for good" gives up after three
    // tries with errPinFailed.
    qel::test::Pkcs11Shim shim;
    c.setUp(shim);
    int err = 0;
    EXPECT_EQ(session->CheckPin(0, c.pin, &err), c.result);
    EXPECT_EQ(err, c.err);
    if (c.result == 0) {
      EXPECT_STREQ(session->GetErrorText(), c.errorText);
    }
    EXPECT_EQ(shim.count("C_Login"), c.logins);
    session->Logout(0, nullptr);
  }
}

// Three wrong PINs in a row still report errWrongPin, and the right PIN works after them.
TEST_F(Pkcs11Test, SoftHsmPinNeverLocks) {
  // What a real token would lock, SoftHSM2 keeps answering as a wrong PIN.
  SessionPtr session = open();
  interface(*session).watch();
  for (int i = 0; i < 3; ++i) {
    int err = 0;
    EXPECT_EQ(session->CheckPin(0, "0000", &err), 0);
    EXPECT_EQ(err, qel::pki::errWrongPin);
  }
  EXPECT_EQ(session->CheckPin(0, SoftHsm::userPin, nullptr), 1);
}

class Pkcs11Quirk : public Pkcs11Test {
 protected:
  // A module path that starts with "asign", relative to the working directory.
  Pkcs11Quirk()
      : Pkcs11Test("[PKCS11 3]\nModulName=Asign\nPKCS11-DLL=asign/libqelp11shim.so\n"),
        oldDirectory_(std::filesystem::current_path()) {
    // The module path in the configuration is relative, so the symlink sits under the temporary
    // directory and the working directory moves there. The module is only loaded at open(), after
    // this move.
    std::filesystem::create_directory(dir_.file("asign"));
    std::filesystem::create_symlink(qel::test::Pkcs11Shim::path(), dir_.file("asign/libqelp11shim.so"));
    std::filesystem::current_path(dir_.path());
  }
  // Restores the working directory in the destructor body, which runs before the member dir_ and
  // its files are destroyed.
  ~Pkcs11Quirk() override { std::filesystem::current_path(oldDirectory_); }

  TempDir dir_;
  std::filesystem::path oldDirectory_;
};

// The token claims a protected authentication path and the shim accepts the PIN as if typed on the
// pad. Under SoftHSM the session reports a pin pad and logs in without a PIN, and certificates
// wait for that login. Under the quirk module there is no pin pad: the PIN is passed to C_Login
// and certificates are read at open. In both cases no PIN entry is needed after a successful
// login.
TEST_F(Pkcs11Quirk, ProtectedAuthenticationPathLogsInThroughThePinPadExceptUnderTheQuirk) {
  {
    SoftHsm::Access access;
    access.addCertificate("C1", leafCert(Key::sharedRsa(0), "pad").der());
  }
  shim_.tokenFlags(CKF_PROTECTED_AUTHENTICATION_PATH);
  shim_.padPin(SoftHsm::userPin);
  struct Case {
    const char* module;
    int pinPad;
    int loginHadPin;
    bool certificatesAtOpen;
  };
  const Case cases[] = {
      {"SoftHSM", CKF_PROTECTED_AUTHENTICATION_PATH, 0, false},
      {"Asign", 0, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module);
    SessionPtr session = open(c.module);
    interface(*session).watch();
    int pinPad = -1;
    session->IsPinPadReader(&pinPad);
    EXPECT_EQ(pinPad, c.pinPad);
    EXPECT_EQ(tokenCert(*session, 0).empty(), !c.certificatesAtOpen);
    EXPECT_EQ(session->CheckPin(0, SoftHsm::userPin, nullptr), 1);
    EXPECT_EQ(shim_.lastLoginHadPin(), c.loginHadPin);
    int enterPin = -1;
    session->IsEnterPin(0, &enterPin);
    EXPECT_EQ(enterPin, 0);
    session->Logout(0, nullptr);
  }
}

// The manufacturer string set here makes the interface read certificates as soon as the token
// opens, before any login.
TEST_F(Pkcs11Test, ManufacturerThatWantsCertificatesAtOpen) {
  const Cert leaf = leafCert(Key::sharedRsa(0), "early");
  {
    SoftHsm::Access access;
    access.addCertificate("C1", leaf.der());
  }
  shim_.manufacturer("KOBIL Systems");
  SessionPtr session = open();
  interface(*session).watch();
  EXPECT_EQ(tokenCert(*session, 0), leaf.der());
}

// A wrong old PIN leaves the PIN unchanged. After a successful change and a logout only the new
// PIN logs in, and unblocking is refused as unsupported.
TEST_F(Pkcs11Test, ChangePinAndUnblockPin) {
  SessionPtr session = openToken();
  int err = 0;
  EXPECT_EQ(session->ChangePin(0, "0000", "4321", &err), 0);
  EXPECT_EQ(err, qel::pki::errWrongPin);
  EXPECT_EQ(session->ChangePin(0, SoftHsm::userPin, "4321", &err), 1);
  session->Logout(0, nullptr);
  EXPECT_EQ(session->CheckPin(0, SoftHsm::userPin, &err), 0);
  EXPECT_EQ(session->CheckPin(0, "4321", &err), 1);

  EXPECT_EQ(session->UnblockPin(0, "5678", "1111", &err), 0);
  EXPECT_STREQ(session->GetErrorText(), "PKCS#11: Not supported!");
}

// Opened with one certificate and key, so the check after the refusals can show that refused calls
// leave the token untouched.
TEST_F(Pkcs11Test, InitTokenChecksThePinLengthsAndStartsAfresh) {
  {
    SoftHsm::Access access;
    access.addCertificate("C1", leafCert(Key::sharedRsa(0), "old").der());
    access.addKey("C1", Key::sharedRsa(0));
  }
  SessionPtr session = openToken();
  ASSERT_FALSE(tokenCert(*session, 0).empty());
  struct Case {
    std::string userPin;
    std::string soPin;
    const char* errorText;
  };
  // SoftHSM2 takes PINs of 4 to 255 characters.
  const Case refused[] = {
      {"123", SoftHsm::soPin, "PKCS#11: Wrong PIN to lenght!"},
      {std::string(256, '1'), SoftHsm::soPin, "PKCS#11: Wrong PIN to lenght!"},
      {"1234", "567", "PKCS#11: Wrong PUK to lenght!"},
  };
  // Each refused InitToken returns 0 with errPinLength. A user PIN that is too short or too long
  // and an SO PIN that is too short get different texts.
  for (const Case& c : refused) {
    SCOPED_TRACE(c.errorText);
    int err = 0;
    EXPECT_EQ(session->InitToken(0, c.userPin.c_str(), c.soPin.c_str(), &err), 0);
    EXPECT_EQ(err, qel::pki::errPinLength);
    EXPECT_STREQ(session->GetErrorText(), c.errorText);
  }
  EXPECT_FALSE(tokenCert(*session, 0).empty());

  // A successful InitToken empties the token and sets the new user PIN. The old PIN then fails,
  // and even after logging in with the new one no certificate is left.
  int err = 0;
  ASSERT_EQ(session->InitToken(0, "24680", SoftHsm::soPin, &err), 1);
  EXPECT_EQ(tokenCert(*session, 0), "");
  EXPECT_EQ(session->CheckPin(0, SoftHsm::userPin, &err), 0);
  EXPECT_EQ(session->CheckPin(0, "24680", &err), 1);
  EXPECT_EQ(tokenCert(*session, 0), "");
  SoftHsm::Access access;
  EXPECT_TRUE(access.objects(CKO_CERTIFICATE).empty());
}

// ---- Token information

TEST_F(Pkcs11Test, TokenInformation) {
  {
    SoftHsm::Access access;
    access.addCertificate("C1", leafCert(Key::sharedRsa(0), "rsa").der());
    access.addKey("C1", Key::sharedRsa(0));
    access.addKey("K", Key::sharedEc(0));
  }
  SessionPtr session = openToken();
  struct Case {
    int type;
    int index;
    int value;
  };
  const Case cases[] = {
      {Pkcs11Interface::infoMinPinLength, 0, 4},
      {Pkcs11Interface::infoMaxPinLength, 0, 255},
      {Pkcs11Interface::infoNotInitialized, 0, 0},
      {Pkcs11Interface::infoMediaType, 0, 3},
      {QelPkiInterface::infoKeyBits, 0, 2048},
      {QelPkiInterface::infoKeyType, 0, QelPkiInterface::keyTypeRsa},
      {QelPkiInterface::infoKeyType, 1, QelPkiInterface::keyTypeEc},
      {QelPkiInterface::infoKeyType, 2, -1},
      {Pkcs11Interface::infoPssSupported, 0, 1},
      {99, 0, -1},
  };
  // Unknown info types and indexes without a key answer -1 instead of failing the call.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(tokenInfo(*session, c.type, c.index), c.value);
  }
  EXPECT_GT(tokenInfo(*session, Pkcs11Interface::infoMaxRsaBits), 2048);
  // Integer answers need room for an integer.
  int value = 0;
  int length = 2;
  EXPECT_EQ(session->GetInfo(Pkcs11Interface::infoNotInitialized, 0, &value, &length), 0);

  // GetSerialNumber fills the caller's buffer; 64 bytes leave room for the short serial the test
  // token carries.
  char serial[64];
  EXPECT_EQ(session->GetSerialNumber(serial), 1);
  EXPECT_STREQ(serial, "qel");
  int isNull = -1;
  int second = -1;
  EXPECT_EQ(session->IsNullPin(0, &isNull, &second), 1);
  EXPECT_EQ(isNull + second, 0);
}

// ---- Certificates and keys

TEST_F(Pkcs11Test, CertificatesAndKeysAreNumbered) {
  const Cert leaf = leafCert(Key::sharedRsa(0), "leaf");
  const Key lone = Key::sharedEc(1);
  {
    SoftHsm::Access access;
    access.addCertificate("R", rootCa().der(), "root");
    access.addKey("R", rootCa().key());
    access.addCertificate("I", subCa().der(), "intermediate");
    access.addCertificate("E", leaf.der(), "leaf");
    access.addKey("E", leaf.key());
    access.addKey("K", lone);
  }
  SessionPtr session = openToken();
  EXPECT_EQ(tokenCert(*session, 0), leaf.der());
  EXPECT_EQ(tokenCert(*session, 1), "");
  // The two CA certificates take caBase and caBase+1 in an order the test does not fix, hence the
  // set. Only one leaf exists, so number 1 is empty.
  const std::set<std::string> cas{tokenCert(*session, caBase), tokenCert(*session, caBase + 1)};
  EXPECT_EQ(cas, (std::set<std::string>{rootCa().der(), subCa().der()}));
  EXPECT_EQ(tokenCert(*session, caBase + 2), "");

  // Keys: the leaf's as 0, the root's under the root's number, the lone key after the
  // highest number.
  const int rootNumber = tokenCert(*session, caBase) == rootCa().der() ? caBase : caBase + 1;
  EXPECT_EQ(tokenPublicKey(*session, 0), qel::test::tokenPublicKeyDer(leaf.key()));
  EXPECT_EQ(tokenPublicKey(*session, rootNumber), qel::test::tokenPublicKeyDer(rootCa().key()));
  EXPECT_EQ(tokenPublicKey(*session, caBase + 2), qel::test::tokenPublicKeyDer(lone));
  EXPECT_EQ(tokenInfo(*session, QelPkiInterface::infoKeyType, caBase + 2), QelPkiInterface::keyTypeEc);
  EXPECT_EQ(tokenPublicKey(*session, 1), "");
}

// Without certificates the keys take 0 and 1 in an unfixed order, and the session's error text
// reports that no private key was found.
TEST_F(Pkcs11Test, KeysAloneAreNumberedFromZero) {
  {
    SoftHsm::Access access;
    access.addKey("A", Key::sharedRsa(0));
    access.addKey("B", Key::sharedEc(0));
  }
  SessionPtr session = openToken();
  const std::set<std::string> keys{tokenPublicKey(*session, 0), tokenPublicKey(*session, 1)};
  EXPECT_EQ(keys, (std::set<std::string>{qel::test::tokenPublicKeyDer(Key::sharedRsa(0)),
                                         qel::test::tokenPublicKeyDer(Key::sharedEc(0))}));
  EXPECT_STREQ(session->GetErrorText(), "PKCS#11: Private Key not found!");
}

TEST_F(Pkcs11Test, CertificateValuesFromTheTokenAreNotTrusted) {
  const std::string good = leafCert(Key::sharedRsa(0), "good").der();
  std::string claimsMore = good;
  // The value is far shorter than that, so the length check must reject it.
  claimsMore[2] = '\x7f';  // the header says 32 KiB
  std::string shortened = good.substr(0, good.size() - 10);
  struct Case {
    const char* what;
    std::string value;
    std::string kept;
  };
  // A value is kept only when it holds a complete certificate. Bytes after the length the header
  // gives are cut off, and anything shorter or unparsable yields an empty answer.
  const Case cases[] = {
      {"a certificate", good, good},
      {"followed by other bytes", good + "trailing bytes", good},
      {"header longer than the value", claimsMore, ""},
      {"cut short", shortened, ""},
      {"not a certificate", "\x30\x82\x00\x02\x05\x00", ""},
      {"header only", "\x30\x82", ""},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      SoftHsm::Access access;
      access.addCertificate("C1", c.value);
    }
    // The session is released before the certificates are destroyed, so each case starts on a
    // token holding only its own certificate.
    SessionPtr session = openToken();
    EXPECT_EQ(tokenCert(*session, 0), c.kept);
    session.reset();
    SoftHsm::Access access;
    for (const SoftHsm::Object& object : access.objects(CKO_CERTIFICATE)) {
      access.destroy(object.handle);
    }
  }
}

// IDs and labels longer than 64 bytes do not fit their fields. An oversized ID drops the whole
// certificate, while an oversized label only drops the label. Number 1 stays empty, which shows
// the skipped copy is not numbered.
TEST_F(Pkcs11Test, AttributesTooLongForTheirFieldsAreRefusedOrDropped) {
  const std::string der = leafCert(Key::sharedRsa(0), "long").der();
  {
    SoftHsm::Access access;
    access.addCertificate(std::string(65, 'i'), der);             // the ID does not fit: skipped
    access.addCertificate("C1", der, std::string(65, 'l'));       // the label does not fit: no label
    access.addCertificate(std::string(64, 'i'), rootCa().der());  // fits
  }
  SessionPtr session = openToken();
  EXPECT_EQ(tokenCert(*session, 0), der);
  EXPECT_EQ(tokenCert(*session, 1), "");
  EXPECT_EQ(tokenCert(*session, caBase), rootCa().der());
}

TEST_F(Pkcs11Test, GetCertAndGetIssuerCert) {
  const Cert leaf = leafCert(Key::sharedRsa(0), "leaf");
  {
    SoftHsm::Access access;
    access.addCertificate("R", rootCa().der());
    access.addCertificate("I", subCa().der());
    access.addCertificate("E", leaf.der());
  }
  SessionPtr session = openToken();
  // The buffer is exactly the certificate's size, so size minus one must fail.
  std::vector<std::uint8_t> buffer(leaf.der().size());
  int length = static_cast<int>(buffer.size()) - 1;
  // A buffer too small makes GetCert return 0 and set the length to 0 instead of writing part of
  // the certificate.
  EXPECT_EQ(session->GetCert(0, buffer.data(), &length), 0);
  EXPECT_EQ(length, 0);
  length = static_cast<int>(buffer.size());
  EXPECT_EQ(session->GetCert(0, buffer.data(), &length), 1);

  // Returns the issuer's DER as reported by GetIssuerCert, or "none" when the call returns 0.
  const auto issuer = [&](const Cert& of) {
    std::vector<std::uint8_t> out(8192);
    int outLength = static_cast<int>(out.size());
    const std::string der = of.der();
    const int ok = session->GetIssuerCert(reinterpret_cast<const std::uint8_t*>(der.data()),
                                          static_cast<int>(der.size()), out.data(), &outLength);
    return ok != 0 ? std::string(out.begin(), out.begin() + outLength) : std::string("none");
  };
  EXPECT_EQ(issuer(leaf), subCa().der());
  EXPECT_EQ(issuer(subCa()), rootCa().der());
  EXPECT_EQ(issuer(rootCa()), "none");  // self-issued
  // A certificate whose issuer is not on the token has no issuer to return.
  EXPECT_EQ(issuer(CertBuilder().subject("/CN=Stranger").issuerName("/CN=Unknown CA").build()), "none");
}

// ---- Texts

TEST(Pkcs11Text, ReturnValueNames) {
  struct Case {
    CK_RV rv;
    const char* text;
  };
  const Case cases[] = {
      {CKR_OK, "OK"},
      {CKR_PIN_INCORRECT, "PIN INCORRECT"},
      {CKR_PIN_LEN_RANGE, "PIN LEN_RANGE"},
      {CKR_ATTRIBUTE_READ_ONLY, "ATTRIBUTE READ_ONLY"},
      {CKR_USER_NOT_LOGGED_IN, "USER NOT LOGGED IN"},
      {CKR_VENDOR_DEFINED, "VENDOR DEFINED"},
      {CKR_ATTRIBUTE_TYPE_INVALID, "ATTRIBUTE TYPE INVALID"},
      {CKR_ATTRIBUTE_VALUE_INVALID, "ATTRIBUTE VALUE INVALID"},
      {CKR_DEVICE_MEMORY, "DEVICE MEMORY"},
      {CKR_DEVICE_REMOVED, "DEVICE REMOVED"},
      {CKR_CRYPTOKI_ALREADY_INITIALIZED, "unknown error"},
      {0x4, "unknown error"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(qel::pki::Pkcs11ErrorText(c.rv), c.text) << c.rv;
  }
}

// Each byte becomes two hex digits and a space, 3 characters. After 27 bytes the text has 81
// characters, past 80, so it stops there and "..." follows. With 26 bytes it is 78 characters and
// nothing is added, and with no bytes it is empty.
TEST(Pkcs11Text, IdTextIsCutOnceItPassesEightyCharacters) {
  const std::vector<std::uint8_t> id(64, 0xab);
  std::string expected;
  for (int i = 0; i < 27; ++i) {
    expected += "ab ";
  }
  EXPECT_EQ(qel::pki::Pkcs11IdText(id.data(), id.size()), expected + "...");
  EXPECT_EQ(qel::pki::Pkcs11IdText(id.data(), 26), expected.substr(0, 78));
  EXPECT_EQ(qel::pki::Pkcs11IdText(id.data(), 0), "");
}

TEST(Pkcs11Text, ObjectIdsOfWrittenObjects) {
  struct Case {
    int number;
    std::string id;
  };
  // The IDs tokens written earlier carry; they repeat every 256 numbers.
  const Case cases[] = {
      {0, "C1"},   {1, "D2"},      {2, "C3"},          {0xCE, "C\xff"},      {0xCF, std::string("C\0", 2)},
      {256, "C1"}, {caBase, "C2"}, {caBase + 1, "E2"}, {caBase + 256, "E1"},
  };
  for (const Case& c : cases) {
    // The two ID bytes are compared as a string. The case for 0xCF builds its expected ID with an
    // explicit length because its second byte is a NUL.
    const std::array<std::uint8_t, 2> id = qel::pki::Pkcs11ObjectId(c.number);
    EXPECT_EQ(std::string(id.begin(), id.end()), c.id) << c.number;
  }
}

}  // namespace
