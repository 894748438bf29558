/*
 * Exercises the library's C entry points end to end: counted start and stop through QelPkiInit and
 * QelPkiExit, the fixed order in which interfaces and card types register, session wrappers that
 * forward to an interface, guards against a null session, and settings made before any start.
 * Every test runs under the QelPki fixture. Before any start, the fixture points qelpki.conf into
 * a private directory through a new PathInfo and names a reader table of its own. In TearDown it
 * calls Exit until no manager is left. Sessions are checked with RecordingInterface, whose
 * lastCall text is compared with describeCall of the expected method and arguments.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pal/PathInfo.h"
#include "pki/QelPki.h"
#include "pki/QelPkiManager.h"
#include "pki/QelPkiSession.h"
#include "pki/startup/QelPkiInit.h"
#include "support/PkiTestManager.h"
#include "support/RecordingInterface.h"
#include "support/TempDir.h"
#include "support/TestPki.h"
#include "x509/CertUtils.h"

namespace {

using qel::test::RecordingInterface;
using qel::test::TempDir;

// Without a pcscd the PC/SC interface waits 15 s for one, and with one it lists the
// machine's readers: the library's own tests switch it off.
const std::string noPcSc = "[Interfaces]\nPCSC=0\n";

// Every test starts the library with a qelpki.conf of its own and a reader table no other
// test process uses, and leaves it stopped.
class QelPki : public testing::Test {
 protected:
  // The default file has a [General] section, so it exists and is read, and it carries the PC/SC
  // switch-off.
  void SetUp() override { useConfig("[General]\n" + noPcSc); }
  // A test may leave several counted starts behind, so Exit is repeated until the last one deletes
  // the manager.
  void TearDown() override {
    while (QelPkiManager::Instance() != nullptr) {
      QelPkiExit();
    }
    // The test's PathInfo maps qelpki.conf into dir_; replacing it keeps later code from resolving
    // the file into this test's directory.
    qel::PathInfo::setInstance(new qel::PathInfo());
  }

  // conf: the text of qelpki.conf; none: no file.
  void useConfig(const std::optional<std::string>& conf) {
    // Each call builds a new PathInfo instead of changing the current one, so only the qelpki.conf
    // entry below is defined.
    auto* paths = new qel::PathInfo();
    paths->define("qelpki.conf", dir_.file("qelpki.conf"));
    if (conf) {
      dir_.write("qelpki.conf", *conf);
    } else {
      // On a missing file std::remove fails and the result is ignored, so "no file" holds whether
      // or not one was written before.
      std::remove(dir_.file("qelpki.conf").c_str());
    }
    qel::PathInfo::setInstance(paths);
    QelPkiManagerOptions options;
    // A fresh name on each call keeps parallel test processes from sharing one reader table.
    options.readerTableName = qel::test::uniqueObjectName("qeltest-api");
    QelPkiSetManagerOptions(options);
  }

  // Returns the registration ids in the manager's walk order. It dereferences Instance()
  // unchecked, so it needs a live manager.
  static std::vector<int> interfaceIds() {
    std::vector<int> ids;
    for (const QelPkiInterfaceRegistration& r : QelPkiManager::Instance()->GetInterfaceList()) {
      ids.push_back(r.id);
    }
    return ids;
  }

  TempDir dir_;
};

// Each row runs from a stopped library, and the checks after it apply only when a manager should
// be alive.
TEST_F(QelPki, LifecycleTable) {
  struct Case {
    const char* what;
    std::function<void()> run;
    bool managerLives;
    std::vector<int> ids;  // registry walk order
    std::size_t cardOsTypes;
    bool configRead;
  };
  // Row 3 expects no interfaces, no card types and no config path, so an Init after
  // QelPkiInitManager adds none of these. Row 4 expects no manager: the early Exit absorbs the
  // later Init's start.
  const Case cases[] = {
      {"Init twice, Exit once",
       [] {
         QelPkiInit(2, 0, nullptr);
         QelPkiInit(0x40, 0, nullptr);
         QelPkiExit();
       },
       true,
       {1},
       21,
       true},
      {"Init (0)", [] { QelPkiInit(0, 0, nullptr); }, true, {}, 21, true},
      {"InitManager, then Init",
       [] {
         QelPkiInitManager();
         QelPkiInit(2, 0, nullptr);
       },
       true,
       {},
       0,
       false},
      {"Exit first: the next Init only counts",
       [] {
         QelPkiExit();
         QelPkiInit(2, 0, nullptr);
       },
       false,
       {},
       0,
       false},
      {"InitAll", [] { QelPkiInitAll(); }, true, {14, 13, 11, 10, 9, 2, 3, 5, 6, 1}, 21, true},
  };
  // The rows share the library, so each row must end fully stopped or the next row's counts would
  // be off.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.run();
    ASSERT_EQ(QelPkiManager::Instance() != nullptr, c.managerLives);
    if (c.managerLives) {
      EXPECT_EQ(interfaceIds(), c.ids);
      EXPECT_EQ(QelPkiManager::Instance()->GetCardOsList().size(), c.cardOsTypes);
      // An empty config path is expected exactly when no configuration was read.
      EXPECT_EQ(std::string(QelPkiManager::Instance()->GetConfigPath()).empty(), !c.configRead);
    }
    // Back to a stopped library, whatever the count.
    while (QelPkiManager::Instance() != nullptr) {
      QelPkiExit();
    }
    // Row 4 can leave the count behind with no manager, which the first loop cannot see. One more
    // Init and the second loop bring it back to a plain stopped state.
    QelPkiInit(0, 0, nullptr);
    while (QelPkiManager::Instance() != nullptr) {
      QelPkiExit();
    }
  }
  // The counted starts balance: the last Exit deletes the manager, and a new Init starts
  // from scratch.
  QelPkiInit(2, 0, nullptr);
  // Trace: two Inits and one Exit leave one start, so the manager lives. The second Exit deletes
  // it, and Init(0x200) then starts anew with only interface 9, so nothing from the earlier starts
  // survives.
  QelPkiInit(2, 0, nullptr);
  QelPkiExit();
  EXPECT_NE(QelPkiManager::Instance(), nullptr);
  QelPkiExit();
  EXPECT_EQ(QelPkiManager::Instance(), nullptr);
  QelPkiInit(0x200, 0, nullptr);
  EXPECT_EQ(interfaceIds(), std::vector<int>{9});
}

TEST_F(QelPki, RegistrationsInTheirFixedOrder) {
  QelPkiInitAll();
  struct Expected {
    int id;
    const char* name;
    int mediaType;
    int mode;
  };
  // The rows are in walk order, not id order. Ids 5 and 6 share a name and media type and differ
  // only in mode.
  const Expected interfaces[] = {
      {14, "IPC Interface", 10, 1},
      {13, "QEL Key Store", 9, 1},
      {11, "QEL PKI Provider", 7, 1},
      {10, "Datev", 6, 1},
      {9, "CSP", 5, 1},
      {2, "CT/API Interface", 2, 2},
      {3, "PC/SC Interface", 2, 2},
      {5, "PKCS11 Interface", 3, 2},
      {6, "PKCS11 Interface", 3, 1},
      {1, "PKCS12 Interface", 1, 1},
  };
  const auto& registered = QelPkiManager::Instance()->GetInterfaceList();
  ASSERT_EQ(registered.size(), std::size(interfaces));
  // Registration at each index must match in id, name, media type and mode.
  for (std::size_t i = 0; i < registered.size(); ++i) {
    EXPECT_EQ(registered[i].id, interfaces[i].id);
    EXPECT_EQ(registered[i].name, interfaces[i].name);
    EXPECT_EQ(registered[i].mediaType, interfaces[i].mediaType);
    EXPECT_EQ(registered[i].mode, interfaces[i].mode);
  }
  // Detection tries the last registered card type first.
  std::vector<std::string> names;
  // Every card type is expected to register at offset 0.
  for (const ChipCardOsRegistration& r : QelPkiManager::Instance()->GetCardOsList()) {
    names.push_back(r.name);
    EXPECT_EQ(r.offset, 0);
  }
  // 21 names, matching the 21 card types the lifecycle table expects. "Telesec PKS (V2)" is
  // registered twice.
  const std::vector<std::string> expected{"BMLVS",
                                          "Atos 5.3",
                                          "Atos 5.0/PkiBW",
                                          "Atos 4.4",
                                          "G&D SmardCafe 5.0",
                                          "G&D SmardCafe 6.0",
                                          "Datev Card (TCOS3) EF_REF",
                                          "Datev Card (V4)",
                                          "Datev Card (V3)",
                                          "Datev Card (V2)",
                                          "Datev Card (V1)",
                                          "NetKey3 V2 Signature Card",
                                          "NetKey Simulated Card",
                                          "NetKey Card (V5)",
                                          "NetKey Card (V4)",
                                          "NetKey Card (V3)",
                                          "NetKey Card (V2)",
                                          "NetKey Card (V1)",
                                          "Telesec PKS (V2)",
                                          "Telesec PKS (V2)",
                                          "Telesec PKS (V1)"};
  EXPECT_EQ(names, expected);
  // The DATEV, NetKey and Telesec PKS types share the first three patterns.
  const auto& list = QelPkiManager::Instance()->GetCardOsList();
  // Index 10 is "Datev Card (V1)", 17 is "NetKey Card (V1)" and 20 is "Telesec PKS (V1)". They are
  // last in the list and so were registered first, and the three must carry identical patterns.
  EXPECT_EQ(list[10].atrPattern, list[17].atrPattern);
  EXPECT_EQ(list[17].atrPattern, list[20].atrPattern);
  EXPECT_EQ(list[17].atrPattern.size(), 19u);
  EXPECT_EQ(list[0].atrPattern.size(), 18u);
}

// The server's road: a PKCS#12 file opened through the API, with its PIN, certificate and key.
TEST_F(QelPki, Pkcs12RegistrationOpensTheSoftCertificate) {
  // The session below is opened with 1, the PKCS#12 interface's id and media type in the
  // registration table.
  QelPkiInit(0x202, 1, nullptr);
  const qel::test::Cert cert = qel::test::CertBuilder().subject("/CN=api.example").build();
  const std::string path = dir_.file("server.p12");
  qel::test::writePkcs12(path, cert, "pin");
  int err = -1;
  // The file path serves as the token name.
  QelPkiSession* session = QelPkiOpenSession(1, path.c_str(), 0, 0, nullptr, &err);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(QelPkiCheckPin(session, 0, "pin", &err), 1);
  std::uint8_t der[4096];
  // length goes in as the buffer's capacity and comes back as the DER byte count, which must equal
  // the built certificate exactly.
  int length = sizeof der;
  ASSERT_EQ(QelPkiGetCert(session, 0, der, &length), 1);
  EXPECT_EQ(std::string(der, der + length), cert.der());
  EXPECT_NE(QelPkiGetSigningKey(session, 0), nullptr);
  QelPkiCloseSession(session);
}

// Listing the readers makes and deletes every interface but the IPC bridge's (the reader
// interfaces with nothing configured) and adds none.
TEST_F(QelPki, ReaderListingMakesEveryInterfaceAndAddsNone) {
  // With a log file configured, the log shows which interfaces were begun during the listing.
  useConfig("[General]\nLogLevel=101\nLogFile=" + dir_.file("pki.log") + "\n" + noPcSc);
  QelPkiInitAll();
  char reader[QelPkiManager::readerNameSize];
  // Nothing is configured for interface 3, so index 0 has no reader and the call returns 0.
  EXPECT_EQ(QelPkiGetReaderName(3, 0, reader), 0);
  const std::string log = TempDir::read(dir_.file("pki.log"));
  // Each non-IPC interface must have logged its begin line. The IPC one must not.
  for (const char* type : {"Softcert", "PKCS11", "PCSC", "CT-API", "Csp", "Datev", "QELPKIPROV", "QELKeyStore"}) {
    EXPECT_NE(log.find(std::string("Interface: begin () ") + type), std::string::npos) << type;
  }
  EXPECT_EQ(log.find("Interface: begin () IPC"), std::string::npos);

  // Reader interfaces open only on a listed reader.
  int err = 0;
  // An open on media type 2 with an unlisted reader name fails; the test expects error 31 and the
  // German text under language 1.
  EXPECT_EQ(QelPkiOpenSession(2, "no reader", 0, 0, nullptr, &err), nullptr);
  EXPECT_EQ(err, 31);
  EXPECT_STREQ(QelPkiGetErrorText(nullptr, 1), "Konfigurierter Kartenleser nicht gefunden!");
}

TEST_F(QelPki, StartUpErrorTexts) {
  // Before any start there is no error, and the text is empty.
  EXPECT_STREQ(QelPkiGetErrorText(nullptr, 1), "");
  // Without the file, Init records a missing-configuration error that reads in German under
  // language 1 and in English under 0.
  useConfig(std::nullopt);
  QelPkiInit(2, 0, nullptr);
  EXPECT_STREQ(QelPkiGetErrorText(nullptr, 1), "PKI Konfigurationsdatei nicht gefunden!");
  EXPECT_STREQ(QelPkiGetErrorText(nullptr, 0), "PKI Configuration file not found!");
}

TEST_F(QelPki, ConfigurationSectionAndFlags) {
  // No flags are set before a start.
  EXPECT_EQ(QelPkiGetFlags(), 0u);
  useConfig("[General]\nDisableKeyUsageCheck=1\n[Server]\nEnableCrlInfo=1\n");
  // With section "Server" the test expects 0x20, and after a restart with no section 0x1. Each
  // result follows only the flag set in the section that was read.
  QelPkiInit(0, 0, "Server");
  EXPECT_EQ(QelPkiGetFlags(), 0x20u);
  QelPkiExit();
  QelPkiInit(0, 0, nullptr);
  EXPECT_EQ(QelPkiGetFlags(), 0x1u);
}

// Start and stop from several threads at once: the count stays balanced and a manager is
// never made twice or deleted while another thread starts one.
TEST_F(QelPki, ConcurrentStartsAndStops) {
  // Set if a thread finds no manager right after its own Init, meaning another thread's Exit
  // deleted the manager while this start still counted.
  std::atomic<bool> sawNoManager{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        QelPkiInit(2, 0, nullptr);
        if (QelPkiManager::Instance() == nullptr) {
          sawNoManager = true;
        }
        QelPkiExit();
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  EXPECT_FALSE(sawNoManager);
  // After the joins, 80 starts and 80 stops have balanced, and no manager is left.
  EXPECT_EQ(QelPkiManager::Instance(), nullptr);
}

// ---- Sessions

QelPkiInterface* createRecording() { return new RecordingInterface(); }

TEST_F(QelPki, WrappersForwardToTheSession) {
  QelPkiInit(0, 0, nullptr);
  // The session below opens by 77, the value passed fourth here, not by the id 42.
  QelPkiRegisterInterface(42, createRecording, "Recording", 77, QelPkiManager::modeDirect);
  int err = 0;
  QelPkiSession* session = QelPkiOpenSession(77, "token", 5, 6, nullptr, &err);
  ASSERT_NE(session, nullptr);
  // GetInterface returns the object createRecording made, so the cast to RecordingInterface holds.
  auto* token = static_cast<RecordingInterface*>(session->GetInterface());
  // Opening calls the interface's Init with the token name, the two ints and the err pointer, all
  // passed through unchanged.
  EXPECT_EQ(token->lastCall(),
            qel::test::describeCall("Init", static_cast<const void*>("token"), 5, 6, static_cast<const void*>(&err)));
  using qel::test::describeCall;
  int a = 0;
  int b = 0;
  std::uint8_t buf[4] = {};
  const char* text = "text";
  const char* other = "other";
  const void* pa = &a;
  const void* pb = &b;
  const void* pbuf = buf;
  const void* ptext = text;
  const void* pother = other;
  const void* psession = session;
  // params serves only as a distinct address to compare in describeCall.
  const PaddingParams* params = reinterpret_cast<const PaddingParams*>(&b);
  const void* pparams = params;

  struct Case {
    std::function<int()> call;
    std::string expected;
  };
  // Each row calls one wrapper and names the interface method with the exact arguments it must
  // receive; pointers are compared by address.
  const std::vector<Case> cases = {
      {[&] { return QelPkiIsPinPadReader(session, &a); }, describeCall("IsPinPadReader", pa)},
      {[&] { return QelPkiIsStatePollingSupported(session, &a); }, describeCall("IsStatePollingSupported", pa)},
      {[&] { return QelPkiGetInfo(session, 1, 2, buf, &a); }, describeCall("GetInfo", 1, 2, pbuf, pa)},
      {[&] { return QelPkiGetSerialNumber(session, const_cast<char*>(text)); }, describeCall("GetSerialNumber", ptext)},
      {[&] { return QelPkiIsCardInserted(session, &a, const_cast<char*>(text)); },
       describeCall("IsCardInserted", pa, ptext)},
      {[&] { return QelPkiInitToken(session, 3, text, other, &a); }, describeCall("InitToken", 3, ptext, pother, pa)},
      {[&] { return QelPkiLogout(session, 3, &a); }, describeCall("Logout", 3, pa)},
      {[&] { return QelPkiCheckPin(session, 3, text, &a); }, describeCall("CheckPin", 3, ptext, pa)},
      {[&] { return QelPkiChangePin(session, 3, text, other, &a); }, describeCall("ChangePin", 3, ptext, pother, pa)},
      {[&] { return QelPkiUnblockPin(session, 3, text, other, &a); }, describeCall("UnblockPin", 3, ptext, pother, pa)},
      {[&] { return QelPkiSetOption(session, 9); }, describeCall("SetOption", 9)},
      {[&] { return QelPkiIsNullPin(session, 3, &a, &b); }, describeCall("IsNullPin", 3, pa, pb)},
      {[&] { return QelPkiIsEnterPin(session, 3, &a); }, describeCall("IsEnterPin", 3, pa)},
      {[&] { return QelPkiGetPinFlag(session, 3, &a); }, describeCall("GetPinFlag", 3, pa)},
      {[&] { return QelPkiGetCert(session, 3, buf, &a); }, describeCall("GetCert", 3, pbuf, pa)},
      {[&] { return QelPkiGetIssuerCert(session, buf, 4, buf, &a); }, describeCall("GetIssuerCert", pbuf, 4, pbuf, pa)},
      {[&] { return QelPkiReserved22(session, &a, &b, buf); }, describeCall("Reserved22", pa, pb, pbuf)},
      {[&] { return QelPkiRsaPrivateEncrypt(session, 3, buf, 4, buf, &a, &b); },
       describeCall("RsaPrivateEncrypt", 3, pbuf, 4, pbuf, pa, pb)},
      {[&] { return QelPkiRsaPrivateDecrypt(session, 3, buf, 4, params, buf, &a, &b); },
       describeCall("RsaPrivateDecrypt", 3, pbuf, 4, pparams, pbuf, pa, pb)},
      {[&] { return QelPkiSignHash(session, 3, buf, 4, params, buf, &a, &b); },
       describeCall("SignHash", 3, pbuf, 4, pparams, pbuf, pa, pb)},
      {[&] { return QelPkiKeyGenerate(session, 3, buf, 4, 8, &a); }, describeCall("KeyGenerate", 3, pbuf, 4, 8, pa)},
      {[&] { return QelPkiReserved27(session, &a, &b, buf, &a, &b, buf, &a, &b); },
       describeCall("Reserved27", pa, pb, pbuf, pa, pb, pbuf, pa, pb)},
      {[&] { return QelPkiGetAvailableEntries(session, 1, buf, 4, buf, &a); },
       describeCall("GetAvailableEntries", 1, pbuf, 4, pbuf, pa)},
      {[&] { return QelPkiGetData(session, 1, 2, buf, &a, &b); }, describeCall("GetData", 1, 2, pbuf, pa, pb)},
      {[&] { return QelPkiUpdateData(session, 1, 2, buf, 4, &b); }, describeCall("UpdateData", 1, 2, pbuf, 4, pb)},
      {[&] { return QelPkiGetRandom(session, buf, 4, &b); }, describeCall("GetRandom", pbuf, 4, pb)},
      {[&] { return QelPkiCopyEntryFrom(session, 5u, session, 1, 2); },
       describeCall("CopyEntryFrom", 5, psession, 1, 2)},
      {[&] { return QelPkiCopyAllFrom(session, 5u, session); }, describeCall("CopyAllFrom", 5, psession)},
      {[&] { return QelPkiSaveToFile(session, text, other); }, describeCall("SaveToFile", ptext, pother)},
      {[&] { return QelPkiCreateCertRequest(session, text, 1, 2, buf, &a); },
       describeCall("CreateCertRequest", ptext, 1, 2, pbuf, pa)},
      {[&] { return QelPkiGetSigningKey(session, 3) == nullptr ? 7 : 0; }, describeCall("GetSigningKey", 3)},
      {[&] { return QelPkiReserved44(session); }, describeCall("Reserved44")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // Each wrapper returns the interface's result unchanged and makes exactly the recorded call.
    EXPECT_EQ(c.call(), token->result);
    EXPECT_EQ(token->lastCall(), c.expected);
  }

  // The session value is stored on the session and read back. Lock and unlock each return 1 on a
  // live session.
  QelPkiSetSessionValue(session, 1234);
  EXPECT_EQ(QelPkiGetSessionValue(session), 1234);
  EXPECT_EQ(QelPkiLockSession(session), 1);
  EXPECT_EQ(QelPkiUnlockSession(session), 1);
  QelPkiCloseSession(session);
}

// A reader interface that lists one reader.
QelPkiInterface* createReaderInterface() {
  auto* reader = new RecordingInterface();
  // The hook adds "Reader A" under media type 2 and the id the manager passes in, so it is listed
  // only when readers are refreshed.
  reader->onGetReader = [](QelPkiManager* manager, int id) { manager->AddReader(2, id, "Reader A", 0); };
  return reader;
}

TEST_F(QelPki, ReadersListedByRefreshOpenSessions) {
  QelPkiInit(0, 0, nullptr);
  QelPkiRegisterInterface(43, createReaderInterface, "Readers", 2, QelPkiManager::modeReader);
  char name[QelPkiManager::readerNameSize];
  // Before QelPkiRefreshReaders no hook has run, so nothing is listed.
  EXPECT_EQ(QelPkiGetReaderName(43, 0, name), 0);
  QelPkiRefreshReaders();
  ASSERT_EQ(QelPkiGetReaderName(43, 0, name), 1);
  EXPECT_STREQ(name, "Reader A");
  // Only index 0 exists after the one refresh.
  EXPECT_EQ(QelPkiGetReaderName(43, 1, name), 0);
  // The only reader belongs to interface 43, so the PC/SC listing stays empty.
  EXPECT_EQ(QelPkiGetPcScReaderName(0, name), 0);
  int err = -1;
  // A reader listed under media type 2 can be opened by name, with err left at 0.
  QelPkiSession* session = QelPkiOpenSession(2, "Reader A", 0, 0, nullptr, &err);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(err, 0);
  QelPkiCloseSession(session);
}

TEST_F(QelPki, NullSessionTouchesNothing) {
  QelPkiInit(0, 0, nullptr);
  // A sentinel: any write by a null-session call would change it.
  constexpr int untouched = 12345;
  int a = untouched;
  int b = untouched;
  std::uint8_t buf[4] = {1, 2, 3, 4};
  const std::vector<std::function<int()>> calls = {
      [&] { return QelPkiIsPinPadReader(nullptr, &a); },
      [&] { return QelPkiIsStatePollingSupported(nullptr, &a); },
      [&] { return QelPkiGetInfo(nullptr, 1, 2, buf, &a); },
      [&] { return QelPkiIsCardInserted(nullptr, &a, nullptr); },
      [&] { return QelPkiInitToken(nullptr, 1, "a", "b", &a); },
      [&] { return QelPkiLogout(nullptr, 0, &a); },
      [&] { return QelPkiCheckPin(nullptr, 0, "1234", &a); },
      [&] { return QelPkiChangePin(nullptr, 0, "1", "2", &a); },
      [&] { return QelPkiUnblockPin(nullptr, 0, "1", "2", &a); },
      [&] { return QelPkiSetOption(nullptr, 1); },
      [&] { return QelPkiIsNullPin(nullptr, 0, &a, &b); },
      [&] { return QelPkiIsEnterPin(nullptr, 0, &a); },
      [&] { return QelPkiGetPinFlag(nullptr, 0, &a); },
      [&] { return QelPkiGetCert(nullptr, 0, buf, &a); },
      [&] { return QelPkiGetIssuerCert(nullptr, buf, 4, buf, &a); },
      [&] { return QelPkiReserved22(nullptr, &a, &b, buf); },
      [&] { return QelPkiRsaPrivateEncrypt(nullptr, 0, buf, 4, buf, &a, &b); },
      [&] { return QelPkiRsaPrivateDecrypt(nullptr, 0, buf, 4, nullptr, buf, &a, &b); },
      [&] { return QelPkiSignHash(nullptr, 0, buf, 4, nullptr, buf, &a, &b); },
      [&] { return QelPkiKeyGenerate(nullptr, 0, buf, 4, 0, &a); },
      [&] { return QelPkiReserved27(nullptr, &a, &b, buf, &a, &b, buf, &a, &b); },
      [&] { return QelPkiGetAvailableEntries(nullptr, 1, buf, 4, buf, &a); },
      [&] { return QelPkiCopyEntryFrom(nullptr, 1, nullptr, 0, 0); },
      [&] { return QelPkiCopyAllFrom(nullptr, 1, nullptr); },
      [&] { return QelPkiSaveToFile(nullptr, "x.p12", "pin"); },
      [&] { return QelPkiCreateCertRequest(nullptr, nullptr, 0, 0, buf, &a); },
      [&] { return QelPkiGetSigningKey(nullptr, 0) != nullptr ? 1 : 0; },
      [&] { return QelPkiReserved44(nullptr); },
      [&] { return QelPkiLockSession(nullptr); },
      [&] { return QelPkiUnlockSession(nullptr); },
      [&] { return QelPkiGetSessionValue(nullptr); },
  };
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    // Every call must return 0 without touching a, b or buf[0].
    EXPECT_EQ(calls[i](), 0);
    EXPECT_EQ(a, untouched);
    EXPECT_EQ(b, untouched);
    EXPECT_EQ(buf[0], 1);
  }
  // These three report the missing session.
  const std::vector<std::function<int()>> reporting = {
      [&] { return QelPkiGetData(nullptr, 1, 0, buf, &a, &b); },
      [&] { return QelPkiUpdateData(nullptr, 1, 0, buf, 4, &b); },
      [&] { return QelPkiGetRandom(nullptr, buf, 4, &b); },
  };
  for (const auto& call : reporting) {
    b = untouched;
    EXPECT_EQ(call(), 0);
    EXPECT_EQ(b, 67);
    EXPECT_EQ(a, untouched);
  }
  // These return nothing, so the test only checks that a null session is accepted.
  QelPkiSetSessionValue(nullptr, 1);
  QelPkiSetSessionLogCallback(nullptr, nullptr, 1);
  QelPkiCloseSession(nullptr);
}

TEST_F(QelPki, SettingsWithoutAStartAreIgnored) {
  // With no manager started, every setting and registration here is dropped, so the listing finds
  // no reader and the open fails.
  QelPkiSetLanguage(1);
  QelPkiSetTextDirectory("/nowhere");
  QelPkiSetLogCallback([](unsigned, const char*) { return 1; }, 9);
  QelPkiRegisterInterface(42, createRecording, "Recording", 77, 1);
  QelPkiRefreshReaders();
  char reader[QelPkiManager::readerNameSize];
  EXPECT_EQ(QelPkiGetPcScReaderName(0, reader), 0);
  int err = 0;
  EXPECT_EQ(QelPkiOpenSession(77, "x", 0, 0, nullptr, &err), nullptr);
}

// Shared by the whole process and never cleared, so the size check below holds only while this is
// the one test that records into it.
std::vector<std::pair<int, std::string>> progressEvents;
void recordProgress(int event, const char* text) { progressEvents.emplace_back(event, text); }

TEST_F(QelPki, ProgressCallbackReachesTheCertificateChecks) {
  // The callback can be set, and read back, before any start.
  QelPkiSetProgressCallback(recordProgress);
  EXPECT_EQ(QelPkiGetProgressCallback(), &recordProgress);
  QelPkiInit(0, 0, nullptr);
  TempDir crls;
  // The unreadable CRL file makes the check report one progress event, which the test expects as 7
  // with the file's name.
  crls.write("broken.crl", "no CRL");
  const qel::test::Cert root = qel::test::CertBuilder().subject("/CN=Root").ca().build();
  int error = 0;
  CheckCertAgainstCrlDir(root.get(), root.get(), crls.path().c_str(), nullptr, 0, nullptr, 0, &error);
  ASSERT_EQ(progressEvents.size(), 1u);
  EXPECT_EQ(progressEvents[0], std::make_pair(7, std::string("broken.crl")));
  // Cleared so no later code calls into a callback that feeds this test's vector.
  QelPkiSetProgressCallback(nullptr);
}

}  // namespace
