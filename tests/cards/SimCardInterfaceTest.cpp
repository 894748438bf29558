// The in-process reader of the card simulator, on the session path that the card-driver tests
// take: driver detection, nested connects, the reset after a verified PIN, and no PIN in the
// APDU log.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pki/QelPki.h"
#include "pki/QelPkiManager.h"
#include "pki/QelPkiSession.h"
#include "pki/startup/QelPkiInit.h"
#include "support/PkiTestManager.h"
#include "support/SimCardInterface.h"
#include "support/TestCardOs.h"

namespace {

using qel::test::PkiTestManager;
using qel::test::SimCard;
using qel::test::SimCardInterface;
using qel::test::TestCardOs;

// Every state the session hands to recordState, in arrival order; it is global, so the fixture
// constructor clears it before each test.
std::vector<int> states;
void recordState(QelPkiSession* /*session*/, int state) { states.push_back(state); }

class SimCardInterfaceTest : public testing::Test {
 protected:
  // The order matters: the library is initialised and the card OS and the simulator interface are
  // registered before the card is inserted under the name "card" that open() connects to. conf is
  // the manager's configuration text, which the subclass below replaces.
  explicit SimCardInterfaceTest(const std::string& conf = "[General]\n") : manager_(conf) {
    states.clear();
    QelPkiInit(0, 0, nullptr);
    TestCardOs::registerWith(manager_.manager());
    SimCardInterface::registerInterface();
    SimCardInterface::insert("card", card_);
  }
  // session_ is still null here if a test never called open(); the session is closed before the
  // card is removed and the library shut down.
  ~SimCardInterfaceTest() override {
    QelPkiCloseSession(session_);
    SimCardInterface::insert("card", nullptr);
    QelPkiExit();
  }

  // Returns the reader object behind the session; the cast relies on the session's interface being
  // the SimCardInterface registered in the constructor.
  SimCardInterface& open() {
    int err = 0;
    session_ = QelPkiOpenSession(SimCardInterface::mediaType, "card", 0, 0, recordState, &err);
    EXPECT_NE(session_, nullptr);
    EXPECT_EQ(err, 0);
    return *static_cast<SimCardInterface*>(session_->GetInterface());
  }

  PkiTestManager manager_;
  // "2468" is the PIN the tests verify with; "1357" is expected to fail.
  std::shared_ptr<SimCard> card_ = TestCardOs::makeCard("SERIAL0001", "2468");
  QelPkiSession* session_ = nullptr;
};

TEST_F(SimCardInterfaceTest, DriversReachTheCardThroughTheSession) {
  SimCardInterface& reader = open();
  char name[64] = {};
  int inserted = 0;
  ASSERT_EQ(QelPkiIsCardInserted(session_, &inserted, name), 1);
  EXPECT_EQ(inserted, 1);
  EXPECT_STREQ(name, TestCardOs::name);
  EXPECT_EQ(states, std::vector<int>{1});

  int err = 0;
  EXPECT_EQ(QelPkiCheckPin(session_, 0, "1357", &err), 0);
  EXPECT_EQ(err, 11);
  EXPECT_EQ(card_->resets(), 0);
  EXPECT_EQ(QelPkiCheckPin(session_, 0, "2468", &err), 1);
  EXPECT_EQ(reader.connectionDepth(), 0);
  EXPECT_EQ(card_->resets(), 1);  // released after a verified PIN
  EXPECT_TRUE(qel::test::linesShowingSecrets(*card_, PkiTestManager::log()).empty());

  // Pulling the card drops the driver, reports state 0 after the 1 seen on opening, and makes the
  // same right PIN fail.
  reader.pullCard();
  EXPECT_EQ(reader.GetCardOs(), nullptr);
  EXPECT_EQ(states, (std::vector<int>{1, 0}));
  EXPECT_EQ(QelPkiCheckPin(session_, 0, "2468", &err), 0);
}

class SimCardInterfaceWithoutResetTest : public SimCardInterfaceTest {
 protected:
  SimCardInterfaceWithoutResetTest() : SimCardInterfaceTest("[General]\nDisableChipCardReset=1\n") {}
};

TEST_F(SimCardInterfaceWithoutResetTest, TheCardIsLeftAsItIs) {
  SimCardInterface& reader = open();
  // Two explicit connects stack to depth 2. With DisableChipCardReset=1 the PIN check neither
  // releases them nor resets the card, and only the two matching disconnects bring the depth back
  // to 0.
  ASSERT_EQ(reader.PcScConnect(), 1);
  ASSERT_EQ(reader.PcScConnect(), 1);
  int err = 0;
  EXPECT_EQ(QelPkiCheckPin(session_, 0, "2468", &err), 1);
  EXPECT_EQ(reader.connectionDepth(), 2);
  reader.PcScDisconnect();
  reader.PcScDisconnect();
  EXPECT_EQ(reader.connectionDepth(), 0);
  EXPECT_EQ(card_->resets(), 0);
  EXPECT_TRUE(card_->pinVerified(TestCardOs::pinReference));
}

}  // namespace
