// The PC/SC interface against the fake PC/SC library: the card watch, connecting and
// releasing, the library variants and the service's failures. Waits are recorded, not slept,
// and the status thread turns when the test says so.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "pal/Text.h"
#include "pki/PkiErrors.h"
#include "pki/QelPki.h"
#include "pki/QelPkiManager.h"
#include "pki/QelPkiSession.h"
#include "pki/interfaces/PcScInterface.h"
#include "pki/startup/QelPkiInit.h"
#include "support/Eventually.h"
#include "support/FailureReport.h"
#include "support/FakePcscLibrary.h"
#include "support/PkiTestManager.h"
#include "support/ReaderRecord.h"
#include "support/SteppedInterface.h"
#include "support/TestCardOs.h"

namespace {

using namespace std::chrono_literals;
using qel::test::Bytes;
using qel::test::eventually;
using qel::test::FakePcscLibrary;
using qel::test::PkiTestManager;
using qel::test::SimCard;
using qel::test::TestCardOs;
using Variant = FakePcscLibrary::Variant;

// The one reader every fixture adds. Sessions, watches and the fake's recorded calls all name it,
// so expected calls read like "SCardConnect(Reader A)".
constexpr const char* readerA = "Reader A";

namespace record = qel::test::readerRecord;

// The PC/SC interface with recorded waits, a clock of the test's and a status thread that
// takes its next turn when the test steps it.
class TestPcScInterface : public qel::test::Stepped<PcScInterface> {
 public:
  // The base gets record::pause, so each wait the interface would take is recorded instead of
  // slept, and record::takePauses hands the recorded lengths back in order.
  TestPcScInterface() : Stepped(record::pause) {}
};

// Factory handed to QelPkiRegisterInterface in openSession. Each call builds a fresh stepped
// interface, so the session opened afterwards gets one.
QelPkiInterface* createTestPcSc() { return new TestPcScInterface(); }

// Whole-line match, not a prefix search: a recorded call or log line must equal the string in
// full.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Counts exact matches. Used where something must happen a fixed number of times, for example one
// SCardConnect for two nested PcScConnect calls.
long countOf(const std::vector<std::string>& lines, const std::string& line) {
  return std::count(lines.begin(), lines.end(), line);
}

// A fake library with Reader A, a manager whose qelpki.conf loads it, and the test driver.
class PcScInterfaceTest : public testing::Test {
 protected:
  // Members are built in declaration order, pcsc_ before manager_, so the manager's configuration
  // can start with pcsc_.conf(). Subclasses append their own sections through conf. Reader A
  // exists and the state record is empty before any test opens a session or a watch.
  explicit PcScInterfaceTest(Variant variant = Variant::complete, const std::string& conf = "")
      : pcsc_(variant), manager_(pcsc_.conf() + conf) {
    pcsc_.addReader(readerA);
    TestCardOs::registerWith(manager_.manager());
    record::clear();
  }

  // A session on Reader A through the registered interfaces, with the test's interface.
  TestPcScInterface& openSession() {
    // Init comes first, then the test factory is registered under id 3 with the same name, media
    // type and mode. That way the session opened next holds a TestPcScInterface, which the cast
    // below relies on.
    QelPkiInit(qelPkiPcSc, 1, nullptr);
    QelPkiRegisterInterface(3, createTestPcSc, "PC/SC Interface", 2, QelPkiManager::modeReader);
    int err = 0;
    // Every state change of this session goes to record::state, and err must stay 0.
    session_.reset(QelPkiOpenSession(2, readerA, 0, 0, record::state, &err));
    EXPECT_EQ(err, 0);
    // Throwing instead of returning keeps callers from binding a reference to a null interface;
    // gtest reports the exception as a failure of the test.
    if (session_ == nullptr) {
      throw std::runtime_error("no session on Reader A");
    }
    // Valid only because the factory registered above made this session's interface.
    return *static_cast<TestPcScInterface*>(session_->GetInterface());
  }
  // QelPkiExit runs only when a session was opened, which pairs it with the QelPkiInit in
  // openSession. Tests that only use watch() never call either. The session is closed before the
  // exit.
  void closeSession() {
    if (session_ != nullptr) {
      session_.reset();
      QelPkiExit();
    }
  }
  // Closing here leaves the library shut down for the next test, even when the test body failed
  // part way through.
  ~PcScInterfaceTest() override { closeSession(); }

  // A reader of the test's own, watching Reader A.
  QelPkiInterfacePtr<TestPcScInterface> watch() {
    // A reader built directly rather than through a session, so QelPkiInit is never called. Init
    // on Reader A starts its watch, and its state changes reach record::state just as a session's
    // do.
    auto reader = MakeQelPkiInterface<TestPcScInterface>();
    reader->SetStateCallback(record::state);
    reader->Init(readerA, 0, 0, nullptr);
    return reader;
  }

  FakePcscLibrary pcsc_;
  PkiTestManager manager_;
  // The PIN "2468" is the one the PIN checks in these tests present.
  std::shared_ptr<SimCard> card_ = TestCardOs::makeCard("SERIAL0001", "2468");
  // Deleter that lets unique_ptr close sessions through QelPkiCloseSession; closeSession's reset()
  // runs it before QelPkiExit.
  struct SessionClose {
    void operator()(QelPkiSession* s) const { QelPkiCloseSession(s); }
  };
  std::unique_ptr<QelPkiSession, SessionClose> session_;
};

TEST_F(PcScInterfaceTest, InsertionAttachesTheDriverAndRemovalDeletesIt) {
  TestPcScInterface& reader = openSession();
  // Waiting for the status thread's first turn makes the empty state list mean "no card at the
  // start", not "not looked at yet".
  ASSERT_TRUE(reader.firstCheckDone());
  EXPECT_EQ(reader.GetCardOs(), nullptr);
  EXPECT_TRUE(record::states().empty());

  pcsc_.insert(readerA, *card_);
  // Clearing after the insert leaves only what one check turn does for the comparison below.
  pcsc_.clearCalls();
  // checkOnce lets the status thread take exactly one turn.
  ASSERT_TRUE(reader.checkOnce());
  ASSERT_NE(reader.GetCardOs(), nullptr);
  EXPECT_STREQ(reader.GetCardOs()->GetName(), TestCardOs::name);
  EXPECT_EQ(reader.IsCardReady(), 1);
  EXPECT_EQ(record::states(), std::vector<int>{1});
  // One card handle for the watch and the driver that opens during detection, released
  // once: the driver's PcScConnect only nested.
  EXPECT_EQ(pcsc_.calls(), (std::vector<std::string>{"SCardGetStatusChange(Reader A)", "SCardConnect(Reader A)",
                                                     "SCardBeginTransaction", "SCardStatus", "SCardTransmit(T1)",
                                                     "SCardEndTransaction(leave)", "SCardDisconnect(leave)"}));
  // The waits of that single turn, in order. The list is compared whole, so an added or dropped
  // wait fails the test.
  EXPECT_EQ(record::takePauses(), (std::vector<long long>{500, 40}));
  // Log lines are matched by their exact text, including the level prefix.
  EXPECT_TRUE(PkiTestManager::logged("4: PCSC: CheckState steckt"));
  EXPECT_TRUE(PkiTestManager::logged("1: found Test Card"));

  ASSERT_TRUE(reader.checkOnce());  // no change: nothing happens
  EXPECT_EQ(record::states(), std::vector<int>{1});

  pcsc_.remove(readerA);
  ASSERT_TRUE(reader.checkOnce());
  EXPECT_EQ(reader.GetCardOs(), nullptr);
  EXPECT_EQ(reader.IsCardReady(), 0);
  EXPECT_EQ(record::states(), (std::vector<int>{1, 0}));
  EXPECT_TRUE(PkiTestManager::logged("4: PCSC: CheckState gezogen"));

  // The real interface is what QelPkiInit registered.
  const QelPkiInterfaceRegistration* registration = manager_->FindInterface(3);
  ASSERT_NE(registration, nullptr);
  EXPECT_EQ(registration->name, "PC/SC Interface");
  EXPECT_EQ(registration->mediaType, 2);
  EXPECT_EQ(registration->mode, QelPkiManager::modeReader);
}

TEST_F(PcScInterfaceTest, ADriverOperationConnectsInATransactionAndWaits) {
  // Inserting before the session opens lets openSession's first check already attach the driver.
  pcsc_.insert(readerA, *card_);
  TestPcScInterface& reader = openSession();
  ASSERT_TRUE(reader.firstCheckDone());
  ASSERT_NE(reader.GetCardOs(), nullptr);
  // Both the calls and the recorded waits are cleared, so only the PIN check's own are compared.
  pcsc_.clearCalls();
  record::takePauses();

  int err = 0;
  EXPECT_EQ(QelPkiCheckPin(session_.get(), 0, "2468", &err), 1);
  // The check connects inside a transaction and ends it with a reset, because a PIN was verified
  // (see PcScResetTest). The handle itself is then released leaving the card.
  EXPECT_EQ(pcsc_.calls(), (std::vector<std::string>{"SCardConnect(Reader A)", "SCardBeginTransaction",
                                                     "SCardTransmit(T1)", "SCardEndTransaction(reset)",
                                                     "SCardDisconnect(leave)"}));
  // These waits differ from the {500, 40} recorded during detection.
  EXPECT_EQ(record::takePauses(), (std::vector<long long>{100, 40}));
  EXPECT_TRUE(qel::test::linesShowingSecrets(*card_, PkiTestManager::log()).empty());
}

TEST(PcScResetTest, TheCardIsResetAtTheLastReleaseAfterAVerifiedPin) {
  struct Case {
    const char* conf;
    bool verifyPin;
    const char* ending;
    int resets;
  };
  // Without a verified PIN the last release leaves the card as it is. With one, the transaction
  // ends in a reset, exactly once. DisableChipCardReset=1 keeps the card unreset even though the
  // PIN was verified.
  const Case cases[] = {
      {"", false, "SCardEndTransaction(leave)", 0},
      {"", true, "SCardEndTransaction(reset)", 1},
      {"[General]\nDisableChipCardReset=1\n", true, "SCardEndTransaction(leave)", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.conf << " PIN " << c.verifyPin);
    FakePcscLibrary pcsc;
    PkiTestManager manager(pcsc.conf() + c.conf);
    TestCardOs::registerWith(manager.manager());
    pcsc.addReader(readerA);
    const std::shared_ptr<SimCard> card = TestCardOs::makeCard("SERIAL0001", "2468");
    pcsc.insert(readerA, *card);
    // Built directly and started with Init, with no QelPkiInit and no session.
    TestPcScInterface reader;
    reader.Init(readerA, 0, 0, nullptr);
    ASSERT_TRUE(reader.firstCheckDone());
    ASSERT_NE(reader.GetCardOs(), nullptr);
    pcsc.clearCalls();
    {
      // Both connects and both disconnects run while the guard is held; the release that ends the
      // transaction happens at the second PcScDisconnect.
      const QelPkiInterface::InterfaceGuard lock(reader);
      ASSERT_EQ(reader.PcScConnect(), 1);
      // The second connect only nests; the count check below expects a single SCardConnect.
      ASSERT_EQ(reader.PcScConnect(), 1);
      if (c.verifyPin) {
        int err = 0;
        ASSERT_EQ(reader.GetCardOs()->CheckPin(0, "2468", &err), 1);
      }
      reader.PcScDisconnect();
      EXPECT_FALSE(contains(pcsc.calls(), "SCardDisconnect(leave)"));  // still held
      reader.PcScDisconnect();
    }
    const std::vector<std::string> calls = pcsc.calls();
    EXPECT_EQ(countOf(calls, "SCardConnect(Reader A)"), 1);
    // Guards the index two from the end used next.
    ASSERT_GE(calls.size(), 2u);
    // The second-to-last call decides between reset and leave; the last call is always the
    // disconnect.
    EXPECT_EQ(calls[calls.size() - 2], c.ending);
    EXPECT_EQ(calls.back(), "SCardDisconnect(leave)");
    EXPECT_EQ(card->resets(), c.resets);
  }
}

TEST_F(PcScInterfaceTest, UnlockingClosesATransactionLeftOpen) {
  pcsc_.insert(readerA, *card_);
  auto reader = watch();
  ASSERT_TRUE(reader->firstCheckDone());
  {
    // The guard's scope ends while a connect is still open.
    const QelPkiInterface::InterfaceGuard lock(*reader);
    ASSERT_EQ(reader->PcScConnect(), 1);
    // Cleared inside the guard, so the expected list holds only what unlocking does.
    pcsc_.clearCalls();
  }
  // Unlocking ended the transaction, but the handle stays open until the explicit disconnect
  // below.
  EXPECT_EQ(pcsc_.calls(), std::vector<std::string>{"SCardEndTransaction(leave)"});
  reader->PcScDisconnect();
  EXPECT_EQ(pcsc_.calls().back(), "SCardDisconnect(leave)");
}

// ---- Library variants

TEST(PcScVariantTest, EachLibraryVariantDetectsAndDrivesTheCard) {
  // polling is what IsStatePollingSupported reports; transactions says whether
  // SCardBeginTransaction appears; logLine is the notice logged about what the library lacks.
  struct Case {
    Variant variant;
    int polling;
    bool transactions;
    const char* logLine;
  };
  const Case cases[] = {
      {Variant::complete, 1, true, nullptr},
      {Variant::withoutStatusChange, 0, true, "3: PCSC: SCardGetStatusChange not available"},
      {Variant::withoutTransactions, 1, false, "3: PCSC: SCardXXXTransaction functions not available"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(FakePcscLibrary::pathOf(c.variant));
    FakePcscLibrary pcsc(c.variant);
    PkiTestManager manager(pcsc.conf());
    TestCardOs::registerWith(manager.manager());
    pcsc.addReader(readerA);
    const std::shared_ptr<SimCard> card = TestCardOs::makeCard("SERIAL0001", "2468");
    pcsc.insert(readerA, *card);

    TestPcScInterface reader;
    int polling = -1;
    // Asked before Init, so the answer comes from the library variant alone.
    reader.IsStatePollingSupported(&polling);
    EXPECT_EQ(polling, c.polling);
    reader.Init(readerA, 0, 0, nullptr);
    // With polling 0 there is no status thread, so there is no first turn to wait for.
    if (c.polling != 0) {
      ASSERT_TRUE(reader.firstCheckDone());
    }  // else Init checked the card itself, without a thread
    ASSERT_NE(reader.GetCardOs(), nullptr);
    int err = 0;
    {
      // The driver's call runs under the guard, as the direct driver calls in PcScResetTest do.
      const QelPkiInterface::InterfaceGuard lock(reader);
      EXPECT_EQ(reader.GetCardOs()->CheckPin(0, "2468", &err), 1);
    }
    EXPECT_EQ(contains(pcsc.calls(), "SCardBeginTransaction"), c.transactions);
    EXPECT_EQ(card->resets(), c.transactions ? 1 : 0);  // the reset rides on SCardEndTransaction
    if (c.logLine != nullptr) {
      EXPECT_TRUE(PkiTestManager::logged(c.logLine));
    }
  }
}

// The library here lacks SCardGetStatusChange, so no status thread runs. Checks happen only
// through checkNow or inside a driver's own operation.
class PcScWithoutStatusChangeTest : public PcScInterfaceTest {
 protected:
  PcScWithoutStatusChangeTest() : PcScInterfaceTest(Variant::withoutStatusChange) {}
};

TEST_F(PcScWithoutStatusChangeTest, AFailingConnectReportsTheCardRemovedOnce) {
  pcsc_.insert(readerA, *card_);
  TestPcScInterface& reader = openSession();
  // No firstCheckDone: Init checked the card itself.
  ASSERT_NE(reader.GetCardOs(), nullptr);
  EXPECT_EQ(record::states(), std::vector<int>{1});

  // Removed while the driver is attached; with no thread watching, nothing reports the removal
  // yet.
  pcsc_.remove(readerA);
  int err = 0;
  // The driver's connect fails inside its own call: the card counts as removed, and the
  // driver is deleted when its call has returned.
  EXPECT_EQ(QelPkiCheckPin(session_.get(), 0, "2468", &err), 0);
  EXPECT_EQ(reader.GetCardOs(), nullptr);
  EXPECT_EQ(record::states(), (std::vector<int>{1, 0}));
  reader.checkNow();  // the card counts as present again, but cannot be reached
  EXPECT_EQ(record::states(), (std::vector<int>{1, 0}));

  pcsc_.insert(readerA, *card_);
  // With the card back, checkNow detects it again and reports state 1 a second time.
  reader.checkNow();
  EXPECT_NE(reader.GetCardOs(), nullptr);
  EXPECT_EQ(record::states(), (std::vector<int>{1, 0, 1}));
}

// ---- What the reader reports

TEST_F(PcScInterfaceTest, AReaderHeldElsewhereExclusivelyChangesNothing) {
  auto reader = watch();
  ASSERT_TRUE(reader->firstCheckDone());
  // Held exclusively elsewhere before the insert: the check must not connect, so the card is not
  // reported present.
  pcsc_.setHeldElsewhere(readerA, true);
  pcsc_.insert(readerA, *card_);
  pcsc_.clearCalls();
  ASSERT_TRUE(reader->checkOnce());
  EXPECT_EQ(reader->IsCardPresent(), 0);
  EXPECT_FALSE(contains(pcsc_.calls(), "SCardConnect(Reader A)"));

  // Once the other holder lets go, the next check sees the card and attaches its driver.
  pcsc_.setHeldElsewhere(readerA, false);
  ASSERT_TRUE(reader->checkOnce());
  EXPECT_EQ(reader->IsCardPresent(), 1);
  ASSERT_NE(reader->GetCardOs(), nullptr);

  // Held again after the attach: presence and driver stay, and no state 0 is reported.
  pcsc_.setHeldElsewhere(readerA, true);
  ASSERT_TRUE(reader->checkOnce());
  EXPECT_EQ(reader->IsCardPresent(), 1);
  EXPECT_NE(reader->GetCardOs(), nullptr);
  EXPECT_EQ(record::states(), std::vector<int>{1});
}

TEST_F(PcScInterfaceTest, ADeadContextIsReplacedAndTheWatchGoesOn) {
  struct Case {
    LONG result;
    bool newContext;
  };
  // Three results that mean the context is dead lead to a new SCardEstablishContext. A timeout
  // keeps the old context.
  const Case cases[] = {
      {SCARD_E_SERVICE_STOPPED, true},
      {SCARD_E_NO_SERVICE, true},
      {SCARD_E_INVALID_HANDLE, true},
      {SCARD_E_TIMEOUT, false},
  };
  pcsc_.insert(readerA, *card_);
  auto reader = watch();
  ASSERT_TRUE(reader->firstCheckDone());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    pcsc_.remove(readerA);
    // The count of 1 limits the forced result to the next SCardGetStatusChange; later calls answer
    // as the fake's state says.
    pcsc_.forceResult("SCardGetStatusChange", c.result, 1);
    pcsc_.clearCalls();
    ASSERT_TRUE(reader->checkOnce());
    const std::vector<std::string> calls = pcsc_.calls();
    EXPECT_EQ(contains(calls, "SCardEstablishContext"), c.newContext);
    // With a new context the check asks again at once and sees the removal.
    EXPECT_EQ(reader->IsCardPresent(), c.newContext ? 0 : 1);
    // Restores presence before the next case, so every case starts with the card in.
    pcsc_.insert(readerA, *card_);
    ASSERT_TRUE(reader->checkOnce());
    ASSERT_EQ(reader->IsCardPresent(), 1);
  }
}

TEST_F(PcScInterfaceTest, AfterAServiceRestartTheWatchResumes) {
  pcsc_.insert(readerA, *card_);
  auto reader = watch();
  ASSERT_TRUE(reader->firstCheckDone());
  ASSERT_EQ(reader->IsCardPresent(), 1);
  PkiTestManager::clearLog();

  // From here on the fake's calls fail, which the interface logs with the result shown below.
  pcsc_.stopService();
  ASSERT_TRUE(reader->checkOnce());
  ASSERT_TRUE(reader->checkOnce());
  EXPECT_EQ(reader->IsCardPresent(), 1);  // no news while the service is away
  const std::string failure = "1: QelPcScGetStatusChange err=0x8010001d";
  EXPECT_EQ(countOf(PkiTestManager::log(), failure), 1);  // once in 30 s
  // clock belongs to the test. Advancing it by 30000 lets the next failure be logged again.
  reader->clock += 30000;
  ASSERT_TRUE(reader->checkOnce());
  EXPECT_EQ(countOf(PkiTestManager::log(), failure), 2);

  pcsc_.startService();  // the old context stays dead for ever
  pcsc_.remove(readerA);
  // With the service back, the check works on a new context and sees the removal.
  ASSERT_TRUE(reader->checkOnce());
  EXPECT_EQ(reader->IsCardPresent(), 0);
  pcsc_.insert(readerA, *card_);
  ASSERT_TRUE(reader->checkOnce());
  EXPECT_EQ(reader->IsCardPresent(), 1);
  EXPECT_NE(reader->GetCardOs(), nullptr);
  // Only the removal and the new insertion are reported; the outage itself added no state.
  EXPECT_EQ(record::states(), (std::vector<int>{1, 0, 1}));
}

TEST_F(PcScInterfaceTest, AVanishedReaderTakesTheCardWithIt) {
  pcsc_.insert(readerA, *card_);
  auto reader = watch();
  ASSERT_TRUE(reader->firstCheckDone());
  // A reader that vanished counts as a removal: presence drops and the driver is deleted.
  pcsc_.forceResult("SCardGetStatusChange", SCARD_E_NO_READERS_AVAILABLE, 1);
  ASSERT_TRUE(reader->checkOnce());
  EXPECT_EQ(reader->IsCardPresent(), 0);
  EXPECT_EQ(reader->GetCardOs(), nullptr);
}

TEST(PcScProtocolTest, TheDriversT0FlagChoosesTheProtocol) {
  // A T=1 ATR padded with 0x42 filler to 33 bytes.
  const Bytes longAtr = [] {
    Bytes atr = TestCardOs::atrT1;
    atr.resize(33, 0x42);  // the longest ATR there is
    return atr;
  }();
  struct Case {
    Bytes atr;
    bool t0Card;
    bool t0Driver;
    const char* transmit;
    bool opens;
  };
  // The driver's T=0 flag picks the protocol of the exchange. In the last case the driver asks for
  // T=0 on a card that speaks only T=1, so detection's exchange fails and no driver opens.
  const Case cases[] = {
      {TestCardOs::atrT1, false, false, "SCardTransmit(T1)", true},
      {TestCardOs::atrT0, true, true, "SCardTransmit(T0)", true},
      {longAtr, false, false, "SCardTransmit(T1)", true},
      {TestCardOs::atrT1, false, true, "SCardTransmit(T0)", false},  // the card speaks T=1 only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.atr.size() << " T0 " << c.t0Driver);
    FakePcscLibrary pcsc;
    PkiTestManager manager(pcsc.conf());
    // Registers a driver for this ATR with the case's T=0 flag.
    TestCardOs::registerFor(manager.manager(), c.atr, c.t0Driver);
    pcsc.addReader(readerA);
    const std::shared_ptr<SimCard> card = TestCardOs::makeCard("SERIAL0001", "2468", c.t0Card);
    // Detection and the ATR log line below see c.atr, not the card's default ATR.
    card->setAtr(c.atr);
    pcsc.insert(readerA, *card);
    // A failed exchange is printed to stdout rather than logged, so stdout is captured around
    // detection.
    testing::internal::CaptureStdout();
    TestPcScInterface reader;
    reader.Init(readerA, 0, 0, nullptr);
    ASSERT_TRUE(reader.firstCheckDone());
    // Flushed before the capture is read, so buffered printf output is included.
    std::fflush(stdout);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(contains(pcsc.calls(), c.transmit));
    EXPECT_EQ(reader.GetCardOs() != nullptr, c.opens);
    // Expected log format: the ATR length in parentheses, then space-separated hex bytes and a
    // trailing space.
    EXPECT_TRUE(PkiTestManager::logged("9: Interface: ATR (" + std::to_string(c.atr.size()) + "): " +
                                       qel::bytesToHex(c.atr.data(), c.atr.size(), ' ') + " "));
    // A failed exchange is printed with the low 16 bits of the result: 0x8010000F.
    EXPECT_EQ(printed, c.opens ? "" : "PCSC: SendIsoCmd err 15\n");
  }
}

TEST_F(PcScInterfaceTest, AFailedExchangeAnswersAnEmptyResponse) {
  pcsc_.insert(readerA, *card_);
  auto reader = watch();
  ASSERT_TRUE(reader->firstCheckDone());
  const QelPkiInterface::InterfaceGuard lock(*reader);
  ASSERT_EQ(reader->PcScConnect(), 1);
  const Bytes select = qel::test::hex("00 a4 00 0c 02 3f 00");
  std::uint8_t response[258] = {};
  int length = 1;  // too small for the status word
  testing::internal::CaptureStdout();
  // The first exchange fails because a length of 1 has no room for the status word. It returns 0
  // with length 0 and prints err 8.
  EXPECT_EQ(reader->SendIsoCmd(select.data(), static_cast<int>(select.size()), response, &length), 0);
  EXPECT_EQ(length, 0);
  // With a full-size buffer, the missing card fails the second exchange (err 105 in the printed
  // line).
  pcsc_.remove(readerA);
  length = sizeof response;
  EXPECT_EQ(reader->SendIsoCmd(select.data(), static_cast<int>(select.size()), response, &length), 0);
  EXPECT_EQ(length, 0);
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "PCSC: SendIsoCmd err 8\nPCSC: SendIsoCmd err 105\n");
  // Releases the connect made above while the guard is still held.
  reader->PcScDisconnect();
}

// Card operations through the reader say why they fail: no card, an operation the card's
// driver does not offer, a logout the reader refuses.
TEST_F(PcScInterfaceTest, FailingCardOperationsReportWhy) {
  using qel::test::FailureReport;
  TestPcScInterface& reader = openSession();
  ASSERT_TRUE(reader.firstCheckDone());
  // Builds a FailureReport the same way the shared report helpers do, for Logout, which has no
  // helper of its own.
  const auto logout = [&] {
    FailureReport report;
    report.err = 0;
    report.result = session_->Logout(0, &report.err);
    report.text = session_->GetErrorText();
    return report;
  };
  struct Case {
    const char* what;
    bool inserted;
    std::function<FailureReport()> run;
    // The err expected from each case, checked by expectReportedFailure together with the result
    // and the session's error text.
    int err;  // 0: any but 0
    const char* text;
  };
  // The text reported for every failure caused by a missing card connection.
  const char* unreadable = "Chipcard inserted incorrectly or not readable!";
  // The first three cases run with no card. From the fourth on, the card is inserted once and
  // stays.
  const Case cases[] = {
      {"a PIN check without a card", false, [&] { return qel::test::checkPinReport(*session_, 0, "2468"); },
       qel::pki::errNoCardConnection, unreadable},
      {"a certificate without a card", false, [&] { return qel::test::getCertReport(*session_, 0); }, 0, unreadable},
      {"signing without a card", false, [&] { return qel::test::signHashReport(*session_, 0); },
       qel::pki::errNoCardConnection, unreadable},
      {"a certificate the driver does not read", true, [&] { return qel::test::getCertReport(*session_, 0); }, 0,
       "Not supported!"},
      {"signing with a driver that cannot", true, [&] { return qel::test::signHashReport(*session_, 0); },
       qel::pki::errNotSupported, "Not supported!"},
      {"a logout the reader refuses", true,
       [&] {
         // The reconnect that logout issues is refused, so logout fails as if no card were there.
         pcsc_.forceResult("SCardReconnect", SCARD_E_NO_SMARTCARD);
         return logout();
       },
       qel::pki::errNoCardConnection, unreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Inserts only on the first case that needs a card; the following cases reuse the attached
    // driver.
    if (c.inserted && reader.GetCardOs() == nullptr) {
      pcsc_.insert(readerA, *card_);
      ASSERT_TRUE(reader.checkOnce());
      ASSERT_NE(reader.GetCardOs(), nullptr);
    }
    qel::test::expectReportedFailure(c.run(), c.err, c.text);
  }
}

// ---- Readers and loading

TEST(PcScReadersTest, ReadersAreListedWhenTheLibraryAndTheServiceAllow) {
  struct Case {
    std::string conf;
    int forcedNoService;  // SCardEstablishContext answers SCARD_E_NO_SERVICE this often
    bool listed;
    std::vector<long long> pauses;
    std::string logLine;
  };
  // The complete fake, loaded by its path through DLLName instead of through pcsc_.conf().
  const std::string fake = FakePcscLibrary::pathOf(Variant::complete);
  // Cases, in order. Plain loading lists both readers. Three SCARD_E_NO_SERVICE answers each cost
  // one wait before the readers are listed. With -1 every attempt fails, so listing gives up after
  // 59 waits and logs a null context. PCSC=0 loads nothing. A missing library is logged as not
  // found.
  const Case cases[] = {
      {"[PCSC]\nDLLName=" + fake + "\n", 0, true, {}, "11: PCSC: Getting DLLName: " + fake},
      {"[PCSC]\nDLLName=" + fake + "\n", 3, true, {250, 250, 250}, "3: PCSC: SCardEstablishContext with err 0x8010001d"},
      {"[PCSC]\nDLLName=" + fake + "\n", -1, false, std::vector<long long>(59, 250), "3: PCSC: SCardEstablishContext hCtx=0x0"},
      {"[PCSC]\nDLLName=" + fake + "\n[Interfaces]\nPCSC=0\n", 0, false, {}, ""},
      {"[PCSC]\nDLLName=/nonexistent/libnothing.so\n", 0, false, {}, "1: PCSC: /nonexistent/libnothing.so not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf + " " + std::to_string(c.forcedNoService));
    FakePcscLibrary pcsc;
    pcsc.addReader(readerA);
    pcsc.addReader("Reader B");
    if (c.forcedNoService != 0) {
      pcsc.forceResult("SCardEstablishContext", SCARD_E_NO_SERVICE, c.forcedNoService);
    }
    PkiTestManager manager(c.conf);
    // Drops waits left over from an earlier case.
    record::takePauses();
    TestPcScInterface reader;
    // Asks the interface, as id 3, to fill the manager's reader list.
    reader.GetReader(&manager.manager(), 3);
    char name[QelPkiManager::readerNameSize] = {};
    // Returns 1 only when a reader exists at that index.
    EXPECT_EQ(manager->GetPcScReaderName(0, name), c.listed ? 1 : 0);
    if (c.listed) {
      EXPECT_STREQ(name, readerA);
      EXPECT_EQ(manager->GetPcScReaderName(1, name), 1);
      EXPECT_STREQ(name, "Reader B");
    }
    EXPECT_EQ(record::takePauses(), c.pauses);
    if (!c.logLine.empty()) {
      EXPECT_TRUE(PkiTestManager::logged(c.logLine));
    } else {
      EXPECT_TRUE(pcsc.calls().empty());  // nothing was even loaded
    }
  }
}

}  // namespace
