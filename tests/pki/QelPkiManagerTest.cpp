/*
 * Tests the PKI manager. It reads qelpki.conf into flag bits and log settings, writes log lines to
 * a file and a callback, and keeps interface and card-OS registries. It also keeps a reader table
 * in shared memory across processes, opens sessions in direct and reader mode, loads a
 * process-wide shared library and exposes the living instance. Most tests build a PkiTestManager
 * from the text of a configuration file, reach the manager through its arrow operator and read
 * lines that reached the log callback through its static log(), logged() and clearLog().
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "pal/SharedLib.h"
#include "pki/QelPkiManager.h"
#include "pki/QelPkiSession.h"
#include "support/PkiTestManager.h"
#include "support/RecordingInterface.h"
#include "support/RunInChild.h"
#include "support/TempDir.h"
#include "support/TestPki.h"
#include "util/OsSharedMemory.h"
#include "x509/CertUtils.h"

namespace {

using qel::test::PkiTestManager;
using qel::test::RecordingInterface;

std::string readerName(const QelPkiManager& manager, int interfaceId, int index) {
  char name[QelPkiManager::readerNameSize];
  return manager.GetReaderName(interfaceId, index, name) == 1 ? std::string(name) : std::string("<none>");
}

// ---- qelpki.conf and the log

TEST(QelPkiManagerConfig, SwitchKeysSetTheirFlagBits) {
  // Each case pairs one switch key with the single bit it should set when it is the only key in
  // the file.
  struct Case {
    const char* key;
    unsigned flag;
  };
  const Case cases[] = {
      {"DisableKeyUsageCheck", 0x1}, {"DisableExtKeyUsageCheck", 0x2}, {"DisableSchalenModel", 0x4},
      {"DisableCrlDownLoad", 0x8},   {"DisableChipCardReset", 0x10},  {"EnableCrlInfo", 0x20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // The key alone is set to 1, so GetFlags must show exactly that key's bit and no other.
    PkiTestManager manager("[General]\n" + std::string(c.key) + " = 1\nLogLevel = 0\n");
    EXPECT_EQ(manager->GetFlags(), c.flag);
  }
  // Any nonzero value counts as on, including 2 and -1, so all six bits are set:
  // 0x1|0x2|0x4|0x8|0x10|0x20 = 0x3F.
  PkiTestManager all(
      "[General]\nDisableKeyUsageCheck=2\nDisableExtKeyUsageCheck=1\nDisableSchalenModel=1\n"
      "DisableCrlDownLoad=1\nDisableChipCardReset=1\nEnableCrlInfo=-1\n");
  EXPECT_EQ(all->GetFlags(), 0x3Fu);
  // A value of 0 leaves the bit clear, and absent keys stay clear too.
  PkiTestManager zeros("[General]\nDisableKeyUsageCheck=0\nEnableCrlInfo=0\n");
  EXPECT_EQ(zeros->GetFlags(), 0u);
}

TEST(QelPkiManagerConfig, ReadsTheCallersSectionAndFindsTheFileThroughPathInfo) {
  // The second argument names the section to read, so DisableKeyUsageCheck under [General] is
  // ignored and only EnableCrlInfo's 0x20 remains.
  PkiTestManager manager("[General]\nDisableKeyUsageCheck=1\n[Other]\nEnableCrlInfo=1\n", "Other");
  EXPECT_EQ(manager->GetFlags(), 0x20u);
  EXPECT_EQ(std::string(manager->GetConfigPath()), manager.dir().file("qelpki.conf"));
  // When the file is found, text 0 of the static error texts is empty.
  EXPECT_STREQ(manager->GetStaticErrorText(0), "");
}

TEST(QelPkiManagerConfig, CertificateChecksReadTheSwitches) {
  // The leaf allows only keyEncipherment, so asking for this usage fails with certErrKeyUsage.
  // When the switch is on, the same check passes with error 0.
  constexpr unsigned digitalSignature = 0x80;
  for (const bool disabled : {false, true}) {
    SCOPED_TRACE(disabled);
    PkiTestManager manager(std::string("[General]\nDisableKeyUsageCheck=") + (disabled ? "1" : "0") + "\n");
    const qel::test::Cert root = qel::test::CertBuilder().subject("/CN=Root").ca().build();
    const qel::test::Cert leaf =
        qel::test::CertBuilder().subject("/CN=Leaf").issuedBy(root).keyUsage("keyEncipherment").build();
    int error = 0;
    EXPECT_EQ(VerifyCertWithIssuer(leaf.get(), root.get(), 0, digitalSignature, nullptr, &error), disabled ? 1 : 0);
    EXPECT_EQ(error, disabled ? 0 : certErrKeyUsage);
  }
}

// Without a configuration file, flags and log level stay 0, and texts 1 and 2 hold the German and
// English "file not found" messages.
TEST(QelPkiManagerConfig, MissingFileKeepsDefaultsAndSetsTheStartUpTexts) {
  PkiTestManager manager;  // no qelpki.conf
  EXPECT_EQ(manager->GetFlags(), 0u);
  EXPECT_EQ(manager->GetLogLevel(), 0u);
  EXPECT_STREQ(manager->GetStaticErrorText(2), "PKI Configuration file not found!");
  EXPECT_STREQ(manager->GetStaticErrorText(1), "PKI Konfigurationsdatei nicht gefunden!");
}

TEST(QelPkiManagerLog, FileTakesLinesUpToLogLevelAndCallbackUpToItsOwn) {
  qel::test::TempDir dir;
  const std::string logFile = dir.file("pki.log");
  // LogLevel 8 lets the file take lines of level 8 and below.
  PkiTestManager manager("[General]\nLogLevel = 8\nLogFile = " + logFile + "\n");
  // A null callback keeps the one the test manager installed and only lowers its level to 3.
  manager->SetLogCallback(nullptr, 3);  // keeps the callback, changes its level
  PkiTestManager::clearLog();

  // Level 8 reaches the file only, level 9 reaches nothing, and level 3 reaches both the file and
  // the callback.
  manager->Log(8, "line %d", 8);
  manager->WriteLog(9, "line 9");
  manager->WriteLog(3, "line 3");

  const std::string text = qel::test::TempDir::read(logFile);
  EXPECT_NE(text.find(" line 8\n"), std::string::npos);
  EXPECT_NE(text.find(" line 3\n"), std::string::npos);
  EXPECT_EQ(text.find("line 9"), std::string::npos);
  // "2024-05-01 10:03:07 line 8": a four-digit year, then date and time.
  ASSERT_GE(text.size(), 20u);
  // Each file line starts with "YYYY-MM-DD HH:MM:SS", which is 19 characters, so the separator
  // space sits at index 19 and the text follows it.
  EXPECT_EQ(text[4], '-');
  EXPECT_EQ(text[10], ' ');
  EXPECT_EQ(text[13], ':');
  EXPECT_EQ(text.substr(19, 8), " line 8\n");

  // Only the level-3 line reached the callback, recorded as "level: text".
  EXPECT_EQ(PkiTestManager::log(), (std::vector<std::string>{"3: line 3"}));
}

TEST(QelPkiManagerLog, NoFileWithoutNameOrLevelButTheCallbackStillHearsIt) {
  qel::test::TempDir dir;
  // LogLevel without LogFile opens no file, yet the callback still receives lines at its own
  // level.
  PkiTestManager noFile("[General]\nLogLevel = 5\n");
  noFile->SetLogCallback(nullptr, 5);
  PkiTestManager::clearLog();
  noFile->WriteLog(5, "five");
  EXPECT_TRUE(PkiTestManager::logged("5: five"));
  // A 300-character text reaches the callback cut to 254 characters.
  noFile->Log(1, "%s", std::string(300, 'y').c_str());
  EXPECT_TRUE(PkiTestManager::logged("1: " + std::string(254, 'y')));

  const std::string logFile = dir.file("zero.log");
  // A named file with LogLevel 0 takes no line at all, not even one of level 0.
  PkiTestManager levelZero("[General]\nLogLevel = 0\nLogFile = " + logFile + "\n");
  levelZero->WriteLog(0, "zero");
  EXPECT_EQ(qel::test::TempDir::read(logFile), "");
}

// Four threads each write 50 lines of 200 'x', so the file must hold exactly 200 lines, each with
// its payload intact and not mixed with another thread's.
TEST(QelPkiManagerLog, LinesOfManyThreadsStayWhole) {
  qel::test::TempDir dir;
  const std::string logFile = dir.file("threads.log");
  PkiTestManager manager("[General]\nLogLevel = 1\nLogFile = " + logFile + "\n");
  const std::string payload(200, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        manager->WriteLog(1, payload.c_str());
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  const std::string text = qel::test::TempDir::read(logFile);
  std::size_t lines = 0;
  // The loop counts lines; ASSERT_NE stops it if the text ends without a newline.
  for (std::size_t start = 0; start < text.size(); ++lines) {
    const std::size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    // Offset 20 skips the 19-character timestamp and its space.
    EXPECT_EQ(text.substr(start + 20, end - start - 20), payload);
    start = end + 1;
  }
  EXPECT_EQ(lines, 200u);
}

// ---- Registries

QelPkiInterface* makeRecording() { return new RecordingInterface(); }

// Lists the registrations as "name/id" in the order GetInterfaceList returns them.
std::vector<std::string> interfaceNames(const QelPkiManager& manager) {
  std::vector<std::string> names;
  for (const QelPkiInterfaceRegistration& r : manager.GetInterfaceList()) {
    names.push_back(r.name + "/" + std::to_string(r.id));
  }
  return names;
}

// The newest registration comes first. FindInterface looks up by the first argument, the id, so 2,
// which is only a media type here, finds nothing.
TEST(QelPkiManagerRegistry, LastRegisteredComesFirst) {
  PkiTestManager manager;
  manager->RegisterInterface(1, makeRecording, "first", 1, QelPkiManager::modeDirect);
  manager->RegisterInterface(3, makeRecording, "second", 2, QelPkiManager::modeReader);
  EXPECT_EQ(interfaceNames(manager.manager()), (std::vector<std::string>{"second/3", "first/1"}));
  // Each registration is logged at level 9 with its name and id.
  EXPECT_TRUE(PkiTestManager::logged("9: Register Interface : second 3"));
  ASSERT_NE(manager->FindInterface(1), nullptr);
  EXPECT_EQ(manager->FindInterface(1)->name, "first");
  EXPECT_EQ(manager->FindInterface(2), nullptr);

  const std::uint8_t atr[] = {0x3B, 0xFF};
  // The card-OS registry also puts the newest entry first. The pattern is copied from the given
  // bytes and length, so "new" holds only 0xFF with offset 1.
  manager->RegisterCardOs("old", nullptr, atr, 2, 0);
  manager->RegisterCardOs("new", nullptr, atr + 1, 1, 1);
  const auto& types = manager->GetCardOsList();
  ASSERT_EQ(types.size(), 2u);
  EXPECT_EQ(types[0].name, "new");
  EXPECT_EQ(types[0].atrPattern, (std::vector<std::uint8_t>{0xFF}));
  EXPECT_EQ(types[0].offset, 1);
  EXPECT_EQ(types[1].atrPattern, (std::vector<std::uint8_t>{0x3B, 0xFF}));
}

// ---- Reader table

TEST(QelPkiManagerReaders, AddReaderKeepsOneEntryPerMediaTypeAndName) {
  PkiTestManager manager;
  // Under test the reader table lives in shared memory.
  ASSERT_TRUE(manager->IsReaderTableShared());
  manager->AddReader(2, 3, "Reader A", 0);
  // An entry is dropped when the table already holds one with the same media type and name,
  // whatever its interface id or last argument.
  manager->AddReader(2, 2, "Reader A", 7);  // same media type and name: dropped
  manager->AddReader(3, 5, "Reader A", 0);  // other media type: kept
  manager->AddReader(2, 3, "Reader B", 0);

  EXPECT_EQ(readerName(manager.manager(), 3, 0), "Reader A");
  EXPECT_EQ(readerName(manager.manager(), 3, 1), "Reader B");
  EXPECT_EQ(readerName(manager.manager(), 3, 2), "<none>");
  EXPECT_EQ(readerName(manager.manager(), 2, 0), "<none>");
  EXPECT_EQ(readerName(manager.manager(), 5, 0), "Reader A");
  char name[QelPkiManager::readerNameSize];
  // Index 1 yields "Reader B", the second entry of interface id 3.
  ASSERT_EQ(manager->GetPcScReaderName(1, name), 1);
  EXPECT_STREQ(name, "Reader B");
  // A negative index finds nothing and returns 0.
  EXPECT_EQ(manager->GetReaderName(3, -1, name), 0);
}

TEST(QelPkiManagerReaders, TableHoldsFiftyAndCutsLongNames) {
  PkiTestManager manager;
  // Of 60 adds only the first 50 are stored; index 50 is empty.
  for (int i = 0; i < 60; ++i) {
    manager->AddReader(2, 3, ("reader " + std::to_string(i)).c_str(), i);
  }
  EXPECT_EQ(readerName(manager.manager(), 3, 49), "reader 49");
  EXPECT_EQ(readerName(manager.manager(), 3, 50), "<none>");

  PkiTestManager other;
  const std::string longName(120, 'n');
  // Names are cut to 95 characters. The 124-character name then equals the 120-character one and
  // is dropped as a duplicate, leaving one entry.
  other->AddReader(2, 3, longName.c_str(), 0);
  other->AddReader(2, 3, (longName + "tail").c_str(), 0);  // the same after the cut
  EXPECT_EQ(readerName(other.manager(), 3, 0), longName.substr(0, 95));
  EXPECT_EQ(readerName(other.manager(), 3, 1), "<none>");
}

TEST(QelPkiManagerReaders, ForkedChildSeesAndExtendsTheTable) {
  PkiTestManager manager;
  manager->AddReader(2, 3, "Parent Reader", 0);
  const std::string table = manager.readerTableName();
  // runInChild runs the lambda in a forked child and returns its exit code. The child's manager
  // attaches to the parent's table by name, reads the parent's reader and adds its own, which the
  // parent then sees at index 1.
  const int code = qel::test::runInChild([&] {
    QelPkiManagerOptions options;
    options.readerTableName = table;
    QelPkiManager child(options);
    char name[QelPkiManager::readerNameSize];
    if (child.GetReaderName(3, 0, name) != 1 || std::string(name) != "Parent Reader") {
      return 1;
    }
    child.AddReader(2, 3, "Child Reader", 0);
    return 0;
  });
  ASSERT_EQ(code, 0);
  EXPECT_EQ(readerName(manager.manager(), 3, 1), "Child Reader");
}

TEST(QelPkiManagerReaders, ReadersOfProcessesThatAreGoneAreGoneToo) {
  // Both ways of ending the child are checked: deleting its manager, and exiting with the manager
  // still alive.
  for (const bool closes : {true, false}) {
    SCOPED_TRACE(closes ? "the process closed its manager" : "the process ended without closing");
    QelPkiManagerOptions options;
    options.readerTableName = qel::test::uniqueObjectName("qeltest-gone");
    const int code = qel::test::runInChild([&] {
      auto* manager = new QelPkiManager(options);
      manager->AddReader(2, 5, "SoftHSM", 0);
      if (closes) {
        delete manager;
      }
      return 0;
    });
    ASSERT_EQ(code, 0);

    // A manager opened after the child ended must not list the child's reader.
    auto later = std::make_unique<QelPkiManager>(options);
    ASSERT_TRUE(later->IsReaderTableShared());
    EXPECT_EQ(readerName(*later, 5, 0), "<none>");
    later.reset();
    OsSharedMemory shm;
    // Once the last manager is gone, attaching to the table name returns 0.
    EXPECT_EQ(OsAttachSharedMemory(&shm, sizeof(QelPkiReaderTable), options.readerTableName.c_str()), 0)
        << "the table outlived its last user";
  }
}

TEST(QelPkiManagerReaders, EntriesWrittenByOtherProcessesAreNotTrusted) {
  PkiTestManager manager;
  OsSharedMemory shm;
  // The test opens the table itself so it can write values the manager did not write.
  ASSERT_EQ(OsOpenSharedMemory(&shm, sizeof(QelPkiReaderTable), nullptr, manager.readerTableName().c_str(), 0), 1);
  auto* table = static_cast<QelPkiReaderTable*>(shm.view);

  // A count of 1000 is read as at most 50. Index 49 is then a zero-filled entry with id 0 and an
  // empty name, and AddReader neither adds an entry nor changes the count.
  table->count = 1000;
  EXPECT_EQ(readerName(manager.manager(), 0, 49), "");  // zero-filled entries of id 0
  EXPECT_EQ(readerName(manager.manager(), 0, 50), "<none>");
  manager->AddReader(2, 3, "one too many", 0);
  EXPECT_EQ(table->count, 1000);

  // A negative count is read as an empty table.
  table->count = -5;
  EXPECT_EQ(readerName(manager.manager(), 0, 0), "<none>");

  table->count = 1;
  table->entries[0].interfaceId = 3;
  // A name filling its whole field without a terminator is read as 95 characters.
  std::memset(table->entries[0].name, 'x', sizeof table->entries[0].name);  // no terminator
  EXPECT_EQ(readerName(manager.manager(), 3, 0), std::string(95, 'x'));
  OsCloseSharedMemory(&shm);
}

TEST(QelPkiManagerReaders, WithoutSharedMemoryTheTableIsThisProcesssOwn) {
  QelPkiManagerOptions options;
  // When shared memory cannot be opened under this name, the manager keeps the reader table in its
  // own process.
  options.readerTableName = "no/such/name";  // not a name shared memory can have
  QelPkiManager manager(options);
  EXPECT_FALSE(manager.IsReaderTableShared());
  manager.AddReader(2, 3, "Local Reader", 0);
  EXPECT_EQ(readerName(manager, 3, 0), "Local Reader");
}

// ---- Sessions

int readerSessionInits = 0;
// This interface counts its Init calls, and its GetReader adds two fixed readers under the
// interface id it is given.
QelPkiInterface* makeReaderInterface() {
  auto* interface = new RecordingInterface();
  interface->onInit = [](RecordingInterface&, int*) { ++readerSessionInits; };
  interface->onGetReader = [](QelPkiManager* manager, int id) {
    manager->AddReader(2, id, "Card Reader 1", 0);
    manager->AddReader(2, id, "Card Reader 2", 0);
  };
  return interface;
}

void stateCallback(QelPkiSession*, int) {}

TEST(QelPkiManagerSessions, DirectModeOpensTheFirstInterfaceOfTheMediaType) {
  PkiTestManager manager;
  manager->RegisterInterface(1, makeRecording, "PKCS12 Interface", 1, QelPkiManager::modeDirect);
  int err = -1;
  // Direct mode opens the interface without a reader lookup, and the two numbers 17 and 4 reach
  // Init unchanged.
  QelPkiSession* session = manager->OpenSession(1, "token.p12", 17, 4, &stateCallback, &err);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(err, 0);
  EXPECT_TRUE(PkiTestManager::logged("1: Open Interface PKCS12 Interface"));
  auto* interface = static_cast<RecordingInterface*>(session->GetInterface());
  EXPECT_EQ(interface->GetSession(), session);
  EXPECT_EQ(interface->calls().front().substr(0, 5), "Init(");
  EXPECT_NE(interface->calls().front().find(", 17, 4, "), std::string::npos);

  // The new session is in the open-session list: the module question reaches it.
  interface->result = 1;
  EXPECT_EQ(manager->IsModuleInUse(nullptr, "lib.so"), 1);
  EXPECT_EQ(interface->lastCall().substr(0, 13), "IsSameModule(");
  EXPECT_EQ(manager->IsModuleInUse(session, "lib.so"), 0);
  delete session;
  EXPECT_EQ(manager->IsModuleInUse(nullptr, "lib.so"), 0);
}

TEST(QelPkiManagerSessions, ReaderModeOpensTheInterfaceThatFoundTheReader) {
  PkiTestManager manager;
  manager->RegisterInterface(2, makeReaderInterface, "CT/API Interface", 2, QelPkiManager::modeReader);
  manager->RegisterInterface(3, makeReaderInterface, "PC/SC Interface", 2, QelPkiManager::modeReader);
  manager->RegisterInterface(14, makeReaderInterface, "IPC Interface", 10, QelPkiManager::modeDirect);
  // Only reader-mode interfaces are asked for readers, newest first. The later CT/API entries
  // duplicate the PC/SC names and media type, so they are dropped.
  manager->RefreshReaders();
  // PC/SC (registered last) asked first; CT/API's readers of the same names are dropped;
  // the IPC bridge is never asked.
  EXPECT_EQ(readerName(manager.manager(), 3, 1), "Card Reader 2");
  EXPECT_EQ(readerName(manager.manager(), 2, 0), "<none>");
  EXPECT_EQ(readerName(manager.manager(), 14, 0), "<none>");

  readerSessionInits = 0;
  int err = -1;
  // In reader mode the reader's name picks its entry, and the entry's interface id (3, PC/SC)
  // picks the interface, which is initialized once.
  std::unique_ptr<QelPkiSession> session(manager->OpenSession(2, "Card Reader 2", 0, 0, nullptr, &err));
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(readerSessionInits, 1);
  EXPECT_TRUE(PkiTestManager::logged("1: Open Interface PC/SC Interface"));
}

TEST(QelPkiManagerSessions, UnknownReaderGivesError31AndTheStartUpTexts) {
  PkiTestManager manager("[General]\n");
  manager->RegisterInterface(3, makeReaderInterface, "PC/SC Interface", 2, QelPkiManager::modeReader);
  manager->RefreshReaders();
  int err = 0;
  // An unknown reader name fails with err 31, logs the name and switches the static texts to
  // "reader not found".
  EXPECT_EQ(manager->OpenSession(2, "No Such Reader", 0, 0, nullptr, &err), nullptr);
  EXPECT_EQ(err, 31);
  EXPECT_TRUE(PkiTestManager::logged("1: Reader \"No Such Reader\" not found"));
  EXPECT_STREQ(manager->GetStaticErrorText(1), "Konfigurierter Kartenleser nicht gefunden!");
  EXPECT_STREQ(manager->GetStaticErrorText(0), "Chipcard reader not found!");

  err = 0;
  // A media type with no registered interface also gives 31.
  EXPECT_EQ(manager->OpenSession(7, "x", 0, 0, nullptr, &err), nullptr);  // no interface of media type 7
  EXPECT_EQ(err, 31);
}

TEST(QelPkiManagerSessions, ReaderEntriesOfUnregisteredOrDirectInterfacesOpenNothing) {
  PkiTestManager manager;
  manager->RegisterInterface(3, makeReaderInterface, "PC/SC Interface", 2, QelPkiManager::modeReader);
  manager->RegisterInterface(1, makeRecording, "PKCS12 Interface", 1, QelPkiManager::modeDirect);
  // These entries are planted directly. Neither an unregistered id nor a direct-mode interface may
  // be opened through a reader name.
  manager->AddReader(2, 99, "Planted", 0);  // an id nobody registered
  manager->AddReader(4, 1, "Direct", 0);    // the id of a direct interface
  int err = 0;
  EXPECT_EQ(manager->OpenSession(2, "Planted", 0, 0, nullptr, &err), nullptr);
  EXPECT_EQ(manager->OpenSession(2, "Direct", 0, 0, nullptr, &err), nullptr);
}

TEST(QelPkiManagerLibrary, LoadsOneLibraryForTheProcess) {
  PkiTestManager manager;
  // A failed load returns null. The first successful load is then returned for every later name.
  EXPECT_EQ(manager->LoadSharedLibrary("libnothere-qeltest.so"), nullptr);
  qel::SharedLib* first = manager->LoadSharedLibrary("libm.so.6");
  ASSERT_NE(first, nullptr);
  EXPECT_NE(first->resolve("cos"), nullptr);
  EXPECT_EQ(manager->LoadSharedLibrary("libdl.so.2"), first);
}

// Instance points at the manager while it lives and is null once it is destroyed.
TEST(QelPkiManagerLifetime, InstanceIsTheLivingManager) {
  auto manager = std::make_unique<PkiTestManager>();
  EXPECT_EQ(QelPkiManager::Instance(), &manager->manager());
  manager.reset();
  EXPECT_EQ(QelPkiManager::Instance(), nullptr);
}

}  // namespace
