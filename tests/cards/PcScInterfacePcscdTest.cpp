// The PC/SC interface on the real stack: pcsc-lite's library, pcscd (started by each test) and
// its vpcd driver, whose card is the simulator. The interface runs with its real waits and
// status thread, so these tests wait for what they expect instead of stepping it.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pki/QelPki.h"
#include "pki/QelPkiInterface.h"
#include "pki/QelPkiManager.h"
#include "pki/QelPkiSession.h"
#include "pki/startup/QelPkiInit.h"
#include "support/ChildProgram.h"
#include "support/Eventually.h"
#include "support/PcscDaemon.h"
#include "support/PkiTestManager.h"
#include "support/ReaderRecord.h"
#include "support/TestCardOs.h"
#include "support/VpcdCard.h"

namespace {

using qel::test::ChildProgram;
using qel::test::PcscDaemon;
using qel::test::PkiTestManager;
using qel::test::SimCard;
using qel::test::TestCardOs;
using qel::test::VpcdCard;

namespace record = qel::test::readerRecord;

// pcscd, its vpcd driver and the status thread share the machine with other tests: a loaded
// machine gets more time (a passing test never waits it out).
bool eventually(const std::function<bool()>& done) { return qel::test::eventually(done, std::chrono::seconds(30)); }

bool loggedWith(const std::string& prefix) {
  for (const std::string& line : PkiTestManager::log()) {
    if (line.rfind(prefix, 0) == 0) {
      return true;
    }
  }
  return false;
}

class PcscdTest : public testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = daemon_.unavailableReason(); !why.empty()) {
      GTEST_SKIP() << why;
    }
    ASSERT_TRUE(daemon_.start()) << daemon_.output();
    record::clear();
    manager_.emplace("[General]\n");  // the PC/SC library by its default name
    TestCardOs::registerWith(manager_->manager());
    QelPkiInit(qelPkiPcSc, 1, nullptr);
    started_ = true;
    int err = 0;
    session_ = QelPkiOpenSession(2, PcscDaemon::readerName, 0, 0, record::state, &err);
    ASSERT_NE(session_, nullptr) << "err " << err;
  }
  void TearDown() override {
    QelPkiCloseSession(session_);
    if (started_) {
      QelPkiExit();
    }
  }

  QelPkiInterface& reader() { return *session_->GetInterface(); }
  bool driverAttached() {
    char name[64] = {};
    int inserted = 0;
    return QelPkiIsCardInserted(session_, &inserted, name) == 1 && inserted == 1 &&
           std::string(name) == TestCardOs::name;
  }

  PcscDaemon daemon_;
  std::optional<PkiTestManager> manager_;
  bool started_ = false;
  QelPkiSession* session_ = nullptr;
};

TEST_F(PcscdTest, CardsComeAndGoAndAreSpokenToInTheirProtocol) {
  for (const bool t0 : {false, true}) {
    SCOPED_TRACE(t0 ? "T=0" : "T=1");
    const std::shared_ptr<SimCard> card = TestCardOs::makeCard("SERIAL0001", "2468", t0);
    VpcdCard inserted(*card, PcscDaemon::vpcdPort);
    ASSERT_TRUE(inserted.insert());
    ASSERT_TRUE(eventually([&] { return record::lastState() == 1 && driverAttached(); })) << daemon_.output();
    EXPECT_EQ(reader().GetCardOs()->IsT0(), t0 ? 1 : 0);

    const int resetsBefore = card->resets();
    int err = 0;
    EXPECT_EQ(QelPkiCheckPin(session_, 0, "2468", &err), 1);
    EXPECT_GT(card->resets(), resetsBefore);  // released with a reset after the PIN
    EXPECT_TRUE(qel::test::linesShowingSecrets(*card, PkiTestManager::log()).empty());

    inserted.remove();
    ASSERT_TRUE(eventually([&] { return record::lastState() == 0; }));
    EXPECT_EQ(reader().GetCardOs(), nullptr);
  }
}

TEST_F(PcscdTest, ACardHeldByAnotherProgramKeepsItsState) {
  const std::shared_ptr<SimCard> card = TestCardOs::makeCard("SERIAL0001");
  VpcdCard inserted(*card, PcscDaemon::vpcdPort);
  ASSERT_TRUE(inserted.insert());
  ASSERT_TRUE(eventually([&] { return record::lastState() == 1 && driverAttached(); })) << daemon_.output();

  const qel::test::TempDir dir;
  ChildProgram holder(EXCLUSIVE_HOLDER, {PcscDaemon::readerName}, {}, dir.path());
  ASSERT_TRUE(holder.started());
  ASSERT_TRUE(eventually([&] { return holder.output() == "held\n"; })) << holder.output() << holder.errors();
  PkiTestManager::clearLog();
  // The watch has seen the card held exclusively (SCARD_STATE_EXCLUSIVE, 0x80)...
  ASSERT_TRUE(eventually([] {
    for (const std::string& line : PkiTestManager::log()) {
      const auto at = line.find("EventState=0x");
      if (line.rfind("99: CheckState: err=0x00000000", 0) == 0 && at != std::string::npos &&
          (std::strtoul(line.c_str() + at + 13, nullptr, 16) & 0x80) != 0) {
        return true;
      }
    }
    return false;
  })) << daemon_.output();
  // ... and the card is still there with its driver.
  EXPECT_EQ(record::states(), std::vector<int>{1});
  EXPECT_NE(reader().GetCardOs(), nullptr);

  holder.signal(SIGTERM);
  holder.wait();
  inserted.remove();
  ASSERT_TRUE(eventually([&] { return record::lastState() == 0; })) << daemon_.output();
}

TEST_F(PcscdTest, TheWatchResumesAfterPcscdRestarts) {
  const std::shared_ptr<SimCard> card = TestCardOs::makeCard("SERIAL0001");
  VpcdCard inserted(*card, PcscDaemon::vpcdPort);
  ASSERT_TRUE(inserted.insert());
  ASSERT_TRUE(eventually([&] { return record::lastState() == 1 && driverAttached(); }));

  daemon_.stop();
  ASSERT_TRUE(eventually([] { return loggedWith("1: QelPcScGetStatusChange err=0x8010001d"); }));
  ASSERT_TRUE(daemon_.start()) << daemon_.output();
  ASSERT_TRUE(inserted.insert());
  // A new context: the card is seen again, whether the watch saw it leave or not.
  ASSERT_TRUE(eventually([&] {
    return loggedWith("3: QelPcScEstablishContext err=0x00000000") && record::lastState() == 1 && driverAttached();
  }));

  inserted.remove();
  ASSERT_TRUE(eventually([&] { return record::lastState() == 0; }));
  ASSERT_TRUE(inserted.insert());
  ASSERT_TRUE(eventually([&] { return record::lastState() == 1 && driverAttached(); }));
  int err = 0;
  EXPECT_EQ(QelPkiCheckPin(session_, 0, "1234", &err), 1);
}

}  // namespace
