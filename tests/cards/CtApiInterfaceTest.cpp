// The CT-API interface against the fake CT-API library: opening the terminal, its commands,
// the card watch and the exchange of APDUs. Waits are recorded, not slept; the status thread
// turns when the test says so, and the card watch acts on every 5th turn.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pki/QelPki.h"
#include "pki/QelPkiManager.h"
#include "pki/QelPkiSession.h"
#include "pki/interfaces/CtApiInterface.h"
#include "pki/startup/QelPkiInit.h"
#include "support/FakeCtApiLibrary.h"
#include "support/PkiTestManager.h"
#include "support/ReaderRecord.h"
#include "support/SteppedInterface.h"
#include "support/TestCardOs.h"

namespace {

using qel::test::Bytes;
using qel::test::FakeCtApiLibrary;
using qel::test::hex;
using qel::test::PkiTestManager;
using qel::test::SimCard;
using qel::test::TestCardOs;
using Variant = FakeCtApiLibrary::Variant;

// Init is asked for this name, and terminalSection writes it as ReaderName. The two must match for
// the library to be found: a section naming "Other Terminal" fails in
// ALibraryThatCannotServeIsReported.
constexpr const char* terminalName = "Terminal 1";

namespace record = qel::test::readerRecord;

// Stepped is given record::pause, which is where record::takePauses in the APDU test reads the
// interface's waits back.
class TestCtApiInterface : public qel::test::Stepped<CtApiInterface> {
 public:
  TestCtApiInterface() : Stepped(record::pause) {}
  // State checks until the card watch has acted once more.
  void watchOnce() {
    // Five turns match the watch's period. Four would leave a change unseen, as the four calls in
    // ACardIsSeenThroughItsAtrAndDetected show.
    for (int i = 0; i < 5; ++i) {
      checkNow();
    }
  }
};

// keys is appended verbatim, so each key line must end in its own newline.
// terminalSection("/x.so") gives "[CTAPI 1]\nReaderName=Terminal 1\nDL_LINUX=/x.so\n".
std::string terminalSection(const std::string& library, const std::string& keys = "") {
  return "[CTAPI 1]\nReaderName=" + std::string(terminalName) + "\nDL_LINUX=" + library + "\n" + keys;
}

// A fake library, qelpki.conf naming it for Terminal 1, the test driver, and a session
// whose interface is the test's.
class CtApiInterfaceTest : public testing::Test {
 protected:
  // ctapi_ is declared before manager_, and members are built in declaration order, so the library
  // path already exists when manager_'s initializer calls ctapi_.path(). session_ follows and is
  // built before this body runs, so the record::clear below also drops anything recorded while the
  // session was set up.
  explicit CtApiInterfaceTest(const std::string& keys = "", Variant variant = Variant::complete)
      : ctapi_(variant), manager_(terminalSection(ctapi_.path(), keys)) {
    // Registers the test card OS with the manager, so the card watch can pick a driver for the
    // TestCardOs cards inserted below.
    TestCardOs::registerWith(manager_.manager());
    record::clear();
  }

  TestCtApiInterface& reader() { return *reader_; }
  QelPkiSession& session() { return *session_; }
  // The 1 passed on appears as the first argument of each CT_init in the fake's call log. Port 0
  // makes the interface search the ports. Every fixture test expects err to stay 0, while the
  // return value (1 opened, 0 not) is left to the caller.
  int init(int port = 0) {
    int err = 0;
    const int opened = reader_->Init(terminalName, 1, port, &err);
    EXPECT_EQ(err, 0);
    return opened;
  }

  FakeCtApiLibrary ctapi_;
  PkiTestManager manager_;
  // A non-owning pointer into the interface that session_ owns. It stays valid as long as session_
  // does.
  TestCtApiInterface* reader_ = nullptr;
  // reader_ is taken before the unique_ptr is moved into the session, because the moved-from
  // pointer is empty. The state callback makes record::states collect 1 on each card arrival and 0
  // on each removal.
  std::unique_ptr<QelPkiSession> session_ = [this] {
    auto reader = MakeQelPkiInterface<TestCtApiInterface>();
    reader_ = reader.get();
    auto session = std::make_unique<QelPkiSession>(std::move(reader));
    reader_->SetStateCallback(record::state);
    return session;
  }();
};

// ---- Opening the terminal

TEST(CtApiInitTest, PortZeroFindsTheFirstPortTheTerminalAccepts) {
  // accepted lists the ports for which the fake's CT_init returns 0; every other port gets -8.
  struct Case {
    int port;
    std::vector<int> accepted;
    int opened;
    std::vector<std::string> calls;
    int err;
    std::string logLine;
  };
  // Trace of the first case: port 0 tries ports 1 and 2 (both -8), then port 3 answers 0, so 1 is
  // returned. In the last case the search gives up after port 4 and never reaches the accepted
  // port 5, giving err 33. A nonzero port is tried once, with no search.
  const Case cases[] = {
      {0, {3}, 1, {"CT_init(1, 1) = -8", "CT_init(1, 2) = -8", "CT_init(1, 3) = 0"}, 0,
       "3: CTAPI: Init Reader found Port 3"},
      {2, {2}, 1, {"CT_init(1, 2) = 0"}, 0, "3: CTAPI: Init ct_init ok"},
      {2, {1}, 0, {"CT_init(1, 2) = -8"}, 33, "1: CTAPI: Init ct_init failed err=-8"},
      {0, {5}, 0, {"CT_init(1, 1) = -8", "CT_init(1, 2) = -8", "CT_init(1, 3) = -8", "CT_init(1, 4) = -8"}, 33,
       "1: CTAPI: Init ct_init failed err=-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    // Each case builds its own library, manager and session, so accepted ports and call logs never
    // cross cases.
    FakeCtApiLibrary ctapi;
    ctapi.acceptPorts(c.accepted);
    PkiTestManager manager(terminalSection(ctapi.path()));
    auto owned = MakeQelPkiInterface<TestCtApiInterface>();
    TestCtApiInterface* reader = owned.get();
    QelPkiSession session(std::move(owned));
    int err = 0;
    EXPECT_EQ(reader->Init(terminalName, 1, c.port, &err), c.opened);
    EXPECT_EQ(err, c.err);
    std::vector<std::string> inits = ctapi.calls();  // the card watch may have started already
    // rfind at position 0 is a prefix test: only calls starting with "CT_init" are kept.
    std::erase_if(inits, [](const std::string& call) { return call.rfind("CT_init", 0) != 0; });
    EXPECT_EQ(inits, c.calls);
    EXPECT_TRUE(PkiTestManager::logged(c.logLine));
    // On success the session's error text stays empty.
    EXPECT_STREQ(session.GetErrorText(), c.opened != 0 ? "" : "CT/API: Chipcard reader not found!");
  }
}

TEST(CtApiInitTest, ALibraryThatCannotServeIsReported) {
  // The paths come from pathOf, so each case's configuration can name a variant without building
  // it first.
  const std::string complete = FakeCtApiLibrary::pathOf(Variant::complete);
  const std::string withoutClose = FakeCtApiLibrary::pathOf(Variant::withoutClose);
  struct Case {
    std::string conf;
    int opened;
    int err;
    std::string error;
  };
  // A ReaderName that does not match the terminal gives the same err 32 and text as a library
  // lacking functions. A library missing from disk gives 34 and names the path.
  const Case cases[] = {
      {terminalSection("/nonexistent/libctapi.so"), 0, 34, "CT/API: Library not found! (/nonexistent/libctapi.so)"},
      {terminalSection(withoutClose), 0, 32, "CT/API: Functions in library not found!"},
      {"[CTAPI 1]\nReaderName=Other Terminal\nDL_LINUX=" + complete + "\n", 0, 32,
       "CT/API: Functions in library not found!"},
      // This platform's key first, the Windows NT key when it is missing.
      {terminalSection(complete, "DLLWINNT=/nonexistent/libctapi.so\n"), 1, 0, ""},
      {"[CTAPI 1]\nReaderName=Terminal 1\nDLLWINNT=" + complete + "\n", 1, 0, ""},
      // A terminal in the second section.
      {"[CTAPI 1]\nReaderName=Other Terminal\nDL_LINUX=/nonexistent/libctapi.so\n[CTAPI 2]\nReaderName=Terminal "
       "1\nDL_LINUX=" + complete + "\n", 1, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf);
    FakeCtApiLibrary ctapi;
    PkiTestManager manager(c.conf);
    auto owned = MakeQelPkiInterface<TestCtApiInterface>();
    TestCtApiInterface* reader = owned.get();
    QelPkiSession session(std::move(owned));
    int err = 0;
    // Port 1 is given, so Init makes a single attempt.
    EXPECT_EQ(reader->Init(terminalName, 1, 1, &err), c.opened);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(session.GetErrorText(), c.error);
  }
}

// ---- Terminal commands

TEST(CtApiCommandTest, CommandTextsAreReadAsHexPairs) {
  struct Case {
    std::string text;
    // nullopt means the text is refused as a whole.
    std::optional<Bytes> bytes;
  };
  // The limit is 40 bytes: 80 'a' digits give 40 bytes of AA and are accepted, while 82 digits
  // would give 41 and yield nullopt.
  const Case cases[] = {
      {"20 11 00 00 00", hex("20 11 00 00 00")},
      {"2011000000", hex("20 11 00 00 00")},
      {"20-11,00.00/00", hex("20 11 00 00 00")},    // separators below '0' drop out
      {"20 \xC3\xA4" "11 00 00 00", hex("20 11 00 00 00")},  // so do bytes from 0x80 up
      {"20 11 00 00 0", hex("20 11 00 00")},        // a lone last digit is ignored
      {"2g 11", hex("02 11")},                      // a pair reads as far as it is hex
      {"", Bytes{}},
      {std::string(80, 'a'), Bytes(40, 0xAA)},
      {std::string(82, 'a'), std::nullopt},  // more than 40 bytes: refused
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CtApiInterface::ParseHexCommand(c.text), c.bytes);
  }
}

// INITCMD3 is 41 bytes long, INITCMD4 uses dashes as separators, INITCMD5 is absent, and both
// speed keys are set.
class CtApiInitCommandsTest : public CtApiInterfaceTest {
 protected:
  // Each key line ends in "\n" because terminalSection appends the keys verbatim.
  CtApiInitCommandsTest()
      : CtApiInterfaceTest("INITCMD1=20 15 01 00 00\nINITCMD2=2015020000\nINITCMD3=" + std::string(82, 'a') +
                           "\nINITCMD4=20-15-04-00-00\nINITCMD6=20 15 06 00 00\nSPEEDNORMAL=20 16 00 00\n"
                           "SPEEDMAX=20 16 01 00\n") {}
};

TEST_F(CtApiInitCommandsTest, InitCommandsGoToTheTerminalUntilOneIsMissing) {
  const std::shared_ptr<SimCard> card = TestCardOs::makeCard("SERIAL0001");
  ctapi_.insert(*card);
  // The card is inserted before Init, so the first check already finds it and detection runs at
  // once.
  ASSERT_EQ(init(), 1);
  ASSERT_TRUE(reader().firstCheckDone());
  ASSERT_NE(reader().GetCardOs(), nullptr);
  // INITCMD3 is too long and refused; INITCMD5 is missing, so INITCMD6 is not sent. Then
  // the card watch's REQUEST ICC, the driver detection's, and the speed command the
  // driver asks for (SPEEDNORMAL: its speed flag is 0).
  EXPECT_EQ(ctapi_.terminalCommands(),
            (std::vector<Bytes>{hex("20 15 01 00 00"), hex("20 15 02 00 00"), hex("20 15 04 00 00"),
                                hex("20 10 01 01 00"), hex("20 10 01 01 00"), hex("20 16 00 00")}));
  // The refusal names both the key and its section.
  EXPECT_TRUE(PkiTestManager::logged("1: CTAPI: INITCMD3 of [CTAPI 1] holds more than 40 bytes: not sent"));
  // Sent and received bytes are each logged followed by a space, hence the trailing space.
  EXPECT_TRUE(PkiTestManager::logged("9: sendCmdToReader: SND: 20 15 01 00 00 "));
  EXPECT_TRUE(PkiTestManager::logged("9: sendCmdToReader: RCV: 90 00 "));
}

// ---- The card watch

TEST_F(CtApiInterfaceTest, ACardIsSeenThroughItsAtrAndDetected) {
  ASSERT_EQ(init(), 1);
  ASSERT_TRUE(reader().firstCheckDone());  // acts at once: REQUEST ICC answers 62 00
  EXPECT_EQ(reader().IsCardPresent(), 0);
  EXPECT_EQ(ctapi_.terminalCommands(), std::vector<Bytes>{hex("20 10 01 01 00")});

  const std::shared_ptr<SimCard> card = TestCardOs::makeCard("SERIAL0001");
  ctapi_.insert(*card);
  // Adds up with watchOnce: the watch acts on the 1st, 6th, 11th, ... check.
  for (int i = 0; i < 4; ++i) {
    reader().checkNow();  // the 2nd to 5th check do nothing
  }
  EXPECT_EQ(reader().IsCardPresent(), 0);
  reader().checkNow();
  EXPECT_EQ(reader().IsCardPresent(), 1);
  ASSERT_NE(reader().GetCardOs(), nullptr);
  // Exactly one callback, with 1, for the arrival.
  EXPECT_EQ(record::states(), std::vector<int>{1});

  std::uint8_t atr[64] = {};
  // length goes in as the buffer's capacity and comes back as the number of ATR bytes written.
  int length = sizeof atr;
  ASSERT_EQ(reader().ResetCard(atr, &length), 1);
  EXPECT_EQ(Bytes(atr, atr + length), TestCardOs::atrT1);  // without the status word

  int err = 0;
  EXPECT_EQ(QelPkiCheckPin(&session(), 0, "1234", &err), 1);
  // Neither the PIN nor any other secret of the card may appear in the log.
  EXPECT_TRUE(qel::test::linesShowingSecrets(*card, PkiTestManager::log()).empty());

  ctapi_.remove();
  // One full watch period is enough for the removal to clear the driver and report 0.
  reader().watchOnce();
  EXPECT_EQ(reader().IsCardPresent(), 0);
  EXPECT_EQ(reader().GetCardOs(), nullptr);
  EXPECT_EQ(record::states(), (std::vector<int>{1, 0}));
}

TEST_F(CtApiInterfaceTest, ACardSwapIsFoundThroughTheSerialNumber) {
  const std::shared_ptr<SimCard> first = TestCardOs::makeCard("SERIAL0001");
  // With equal ATRs, only the serial number can tell the cards apart.
  const std::shared_ptr<SimCard> second = TestCardOs::makeCard("SERIAL0002");  // the same ATR
  ctapi_.insert(*first);
  ASSERT_EQ(init(), 1);
  ASSERT_TRUE(reader().firstCheckDone());
  ASSERT_NE(reader().GetCardOs(), nullptr);

  reader().watchOnce();  // still the same card
  EXPECT_EQ(record::states(), std::vector<int>{1});

  // insert puts the second card in the first one's place.
  ctapi_.insert(*second);
  // The first period after the swap drops the driver and reports 0. Only the next period detects
  // the new card, so a swap shows as 1, 0, 1 over two periods.
  reader().watchOnce();
  EXPECT_TRUE(PkiTestManager::logged("3: CTAPI: sernr changed"));
  EXPECT_EQ(reader().GetCardOs(), nullptr);
  EXPECT_EQ(reader().IsCardReady(), 0);
  reader().watchOnce();
  EXPECT_NE(reader().GetCardOs(), nullptr);
  EXPECT_EQ(record::states(), (std::vector<int>{1, 0, 1}));
}

TEST_F(CtApiInterfaceTest, ACardWithoutSerialNumberIsFollowedByItsAtr) {
  // No EF 2F02: the driver reads no serial number.
  const std::shared_ptr<SimCard> noSerial = TestCardOs::makeCard("SERIAL0001");
  noSerial->addFile({.path = "3F00/2F02", .kind = qel::test::SimFileKind::linearFixed});
  ctapi_.insert(*noSerial);
  ASSERT_EQ(init(), 1);
  ASSERT_TRUE(reader().firstCheckDone());
  // The pointer is kept to check below that the same driver object survives.
  const ChipCardOs* driver = reader().GetCardOs();
  ASSERT_NE(driver, nullptr);

  for (int i = 0; i < 3; ++i) {
    reader().watchOnce();
  }
  EXPECT_EQ(reader().GetCardOs(), driver);  // kept: the card did not flap
  EXPECT_EQ(record::states(), std::vector<int>{1});

  // Another card with another ATR in its place is noticed.
  const std::shared_ptr<SimCard> t0 = TestCardOs::makeCard("SERIAL0002", "1234", true);
  ctapi_.insert(*t0);
  reader().watchOnce();
  EXPECT_EQ(reader().GetCardOs(), nullptr);
  reader().watchOnce();
  ASSERT_NE(reader().GetCardOs(), nullptr);
  EXPECT_EQ(reader().GetCardOs()->IsT0(), 1);
  EXPECT_EQ(record::states(), (std::vector<int>{1, 0, 1}));
}

// ---- APDUs

TEST_F(CtApiInterfaceTest, ApdusAskForAtMost300BytesAndWaitAfterwards) {
  const std::shared_ptr<SimCard> card = TestCardOs::makeCard("SERIAL0001");
  card->addFile({.path = "3F00/0001", .data = Bytes(280, 0x11)});
  ctapi_.insert(*card);
  ASSERT_EQ(init(), 1);
  ASSERT_TRUE(reader().firstCheckDone());
  // Clearing both logs leaves only the three APDUs' calls and waits to be checked.
  ctapi_.clearLogs();
  record::clear();

  const Bytes select = hex("00 a4 00 0c 02 00 01");
  const Bytes read = hex("00 b0 00 00 00 01 18");  // extended: 280 bytes
  // 514 bytes exceed the 300 that CT_data is asked for, so here the 300 limit applies.
  std::vector<std::uint8_t> response(514);
  int length = static_cast<int>(response.size());
  EXPECT_EQ(reader().SendIsoCmd(select.data(), static_cast<int>(select.size()), response.data(), &length), 1);
  length = static_cast<int>(response.size());
  EXPECT_EQ(reader().SendIsoCmd(read.data(), static_cast<int>(read.size()), response.data(), &length), 1);
  // 280 data bytes plus the two status bytes.
  EXPECT_EQ(length, 282);
  length = 100;  // a caller's smaller buffer bounds the answer
  // The fake fails CT_data with -11. SendIsoCmd then returns 0 and sets length to 0.
  EXPECT_EQ(reader().SendIsoCmd(read.data(), static_cast<int>(read.size()), response.data(), &length), 0);
  EXPECT_EQ(length, 0);
  // The size passed to CT_data is the smaller of 300 and the caller's length: 514 gives 300, and
  // 100 gives 100.
  EXPECT_EQ(ctapi_.calls(), (std::vector<std::string>{"CT_data(card, 300) = 0", "CT_data(card, 300) = 0",
                                                       "CT_data(card, 100) = -11"}));
  // Every CT_data is followed by a wait of 100, including the failing one.
  EXPECT_EQ(record::takePauses(), (std::vector<long long>{100, 100, 100}));
}

// ---- Readers

TEST(CtApiReadersTest, ConfiguredVisibleTerminalsWithALibraryAreListed) {
  // One library serves all cases; each case differs only in the configuration text.
  FakeCtApiLibrary ctapi;
  const std::string library = ctapi.path();
  struct Case {
    std::string conf;
    std::vector<std::string> readers;
    bool listEnds;  // at CTAPI 5
  };
  // First case: One is listed; Two is hidden by Visible=0; Three's library is missing; Four is
  // found through DLLWINNT. No section 5 exists, so the search stops there and Six is never
  // reached. Second case: CTAPI=0 lists nothing and logs no search.
  const Case cases[] = {
      {"[CTAPI 1]\nReaderName=One\nDL_LINUX=" + library + "\n[CTAPI 2]\nReaderName=Two\nDL_LINUX=" + library +
           "\nVisible=0\n[CTAPI 3]\nReaderName=Three\nDL_LINUX=/nonexistent/libctapi.so\n[CTAPI 4]\nReaderName=Four"
           "\nDLLWINNT=" + library + "\n[CTAPI 6]\nReaderName=Six\nDL_LINUX=" + library + "\n",
       {"One", "Four"}, true},
      {"[Interfaces]\nCTAPI=0\n[CTAPI 1]\nReaderName=One\nDL_LINUX=" + library + "\n", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf);
    PkiTestManager manager(c.conf);
    // QelPkiInit must precede GetReaderName. QelPkiExit undoes it at the end of each case, before
    // the next manager is built.
    QelPkiInit(qelPkiCtApi, 1, nullptr);
    std::vector<std::string> listed;
    char name[QelPkiManager::readerNameSize] = {};
    // Indices are asked for in turn until GetReaderName returns 0; each name found is copied out
    // of the fixed-size buffer.
    for (int i = 0; manager->GetReaderName(2, i, name) != 0; ++i) {
      listed.emplace_back(name);
    }
    EXPECT_EQ(listed, c.readers);
    EXPECT_EQ(PkiTestManager::logged("3: CTAPI: Selection [CTAPI 5] not found"), c.listEnds);
    QelPkiExit();
  }
}

}  // namespace
