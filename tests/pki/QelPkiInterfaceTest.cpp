/*
 * Tests the chip-card interface base class: base operations forwarded to the attached card-OS
 * driver, fallbacks when no driver is attached, routing of log and error text, the state-polling
 * thread, the command watchdog, stopping threads before destruction, and picking a card-OS driver
 * from the card's ATR. SteppedInterface overrides the thread wait and the tick count, so each test
 * controls every turn. A status turn parks until the test calls step(). A watchdog turn moves a
 * fake clock forward. RecordingCardOs and TestCardOs act as drivers. Two globals, a DetectionLog
 * pointer and a promise pointer, carry what happens inside factories, drivers and the state
 * callback back to the test, since that code has no test object of its own.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pki/ChipCardOs.h"
#include "pki/QelPkiInterface.h"
#include "pki/QelPkiManager.h"
#include "pki/QelPkiSession.h"
#include "support/CardSimulator.h"
#include "support/PkiTestManager.h"
#include "support/RecordingInterface.h"

namespace {

using namespace std::chrono_literals;
using qel::test::CardSimulator;
using qel::test::describeCall;
using qel::test::PkiTestManager;

// Waits (without a limit that matters) until done() holds; false after 20 s.
bool eventually(const std::function<bool()>& done) {
  // The deadline is taken once, so the 20 s limit covers the whole wait and not each poll.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    // Sleeping 1 ms between polls leaves the CPU to the threads under test, instead of spinning
    // against them.
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A driver that records every base operation it is asked for.
class RecordingCardOs : public ChipCardOs {
 public:
  // The name set here is what IsCardInserted reports while this driver is attached. If destroyed
  // is given, it lets a test see that the interface deleted the driver.
  explicit RecordingCardOs(std::vector<std::string>& calls, bool* destroyed = nullptr)
      : calls_(calls), destroyed_(destroyed) {
    SetName("NetKey Card");
  }
  ~RecordingCardOs() override {
    if (destroyed_ != nullptr) {
      *destroyed_ = true;
    }
  }

  // Every recorded operation returns this value. The pass-through test sets a new number before
  // each call, so a matching return shows the interface handed back the driver's result unchanged.
  int result = 5;

  int GetInfo(int type, int index, void* buffer, int* length) override {
    return record("GetInfo", type, index, buffer, length);
  }
  int GetSerialNumber(char* out) override { return record("GetSerialNumber", out); }
  int CheckPin(int certNr, const char* pin, int* err) override { return record("CheckPin", certNr, pin, err); }
  int ChangePin(int certNr, const char* oldPin, const char* newPin, int* err) override {
    return record("ChangePin", certNr, oldPin, newPin, err);
  }
  int UnblockPin(int certNr, const char* code, const char* newPin, int* err) override {
    return record("UnblockPin", certNr, code, newPin, err);
  }
  int IsNullPin(int certNr, int* isNull, int* second) override { return record("IsNullPin", certNr, isNull, second); }
  int IsEnterPin(int certNr, int* out) override { return record("IsEnterPin", certNr, out); }
  int GetPinFlag(int certNr, int* out) override { return record("GetPinFlag", certNr, out); }
  int GetCert(int certNr, std::uint8_t* buffer, int* length) override {
    return record("GetCert", certNr, buffer, length);
  }
  int GetIssuerCert(const std::uint8_t* cert, int certLength, std::uint8_t* buffer, int* length) override {
    return record("GetIssuerCert", cert, certLength, buffer, length);
  }
  int RsaPrivateEncrypt(int certNr, const std::uint8_t* in, int inLength, const PaddingParams* params,
                        std::uint8_t* out, int* outLength, int* err) override {
    return record("RsaPrivateEncrypt", certNr, in, inLength, params, out, outLength, err);
  }
  int RsaPrivateDecrypt(int certNr, const std::uint8_t* in, int inLength, const PaddingParams* params,
                        std::uint8_t* out, int* outLength, int* err) override {
    return record("RsaPrivateDecrypt", certNr, in, inLength, params, out, outLength, err);
  }
  int SignHash(int certNr, const std::uint8_t* hash, int hashLength, const PaddingParams* params,
               std::uint8_t* signature, int* signatureLength, int* err) override {
    return record("SignHash", certNr, hash, hashLength, params, signature, signatureLength, err);
  }
  int KeyGenerate(int certNr, const std::uint8_t* block, int blockLength, int reserved, int* err) override {
    return record("KeyGenerate", certNr, block, blockLength, reserved, err);
  }
  // The pass-through test calls the interface's Reserved27 and expects this override to be the one
  // recorded.
  int Reserved17(void* a1, void* a2, void* a3, void* a4, void* a5, void* a6, void* a7, void* a8) override {
    return record("Reserved17", a1, a2, a3, a4, a5, a6, a7, a8);
  }
  int GetData(int type, int index, std::uint8_t* buffer, int* length, int* err) override {
    return record("GetData", type, index, buffer, length, err);
  }
  int UpdateData(int type, int index, const std::uint8_t* data, int length, int* err) override {
    return record("UpdateData", type, index, data, length, err);
  }
  int GetRandom(std::uint8_t* buffer, int length, int* err) override {
    return record("GetRandom", buffer, length, err);
  }

 private:
  // Builds one string from the operation name and its arguments with describeCall and appends it
  // to the caller's vector. A test compares it with describeCall of the arguments it passed, so a
  // match shows that each value and pointer arrived as given.
  template <class... Args>
  int record(const char* name, const Args&... args) {
    calls_.push_back(describeCall(name, args...));
    return result;
  }

  // This is a reference into the test's vector, so the vector must outlive the driver, which the
  // interface owns and deletes.
  std::vector<std::string>& calls_;
  bool* destroyed_;
};

// An interface whose threads the test steps: a status turn waits for step(), a watchdog
// turn moves the interface's clock on by watchdogAdvance milliseconds.
class SteppedInterface : public QelPkiInterface {
 public:
  // typeName_ is what IsCardInserted reports when no driver is attached. readerName_ matches the
  // reader passed to Init and appears in the thread log lines.
  SteppedInterface() {
    typeName_ = "Stepped";
    readerName_ = "Reader 1";
  }

  void enableStatusThread() { statusThreadEnabled_ = 1; }
  void setPolling(int on) { pollingActive_ = on; }
  void setCardReady(int ready) { cardReady_ = ready; }
  void setCardPresent(int present) { cardPresent_ = present; }
  // reset hands ownership to the interface and deletes any driver attached before. The back
  // pointer lets the driver reach its interface.
  void attach(ChipCardOs* os) {
    cardOs_.reset(os);
    os->SetInterface(this);
  }
  int statusState() const { return GetThreadState(ThreadKind::status); }
  int watchdogState() const { return GetThreadState(ThreadKind::watchdog); }

  // Each step lets exactly one parked status turn return. Steps that arrive early are banked and
  // used up by later turns.
  void step() {
    std::lock_guard lock(mutex_);
    ++steps_;
  }

  // These are atomics because the interface's threads write them while the test thread polls them.
  std::atomic<int> checks{0};
  std::atomic<int> releases{0};
  std::atomic<int> statusTurns{0};
  std::atomic<int> watchdogTurns{0};
  // A fake tick count returned by TickCount. Only watchdog turns move it, so whether a command
  // counts as late depends on the number of turns and not on real time.
  std::atomic<std::int64_t> clock{1'000'000};
  std::atomic<int> watchdogAdvance{80};
  // This is not atomic. Only the SteppedInterface RsaPrivateEncrypt writes it, and the tests call
  // that only from the test thread.
  std::vector<std::string> recorded;
  std::atomic<long long> statusPeriodSeen{0};
  std::atomic<long long> watchdogPeriodSeen{0};

  void CheckState() override { ++checks; }
  void ReleaseCard() override { ++releases; }
  // The SignHash fallback without a driver ends up here. Returning 9 and recording the arguments
  // lets WithoutADriver tell that call apart from a driver call.
  int RsaPrivateEncrypt(int certNr, const std::uint8_t* in, int inLength, std::uint8_t* out, int* outLength,
                        int* err) override {
    recorded.push_back(describeCall("own RsaPrivateEncrypt", certNr, in, inLength, out, outLength, err));
    return 9;
  }

 protected:
  // A watchdog turn never blocks. It notes the period, moves the clock by watchdogAdvance and
  // returns, so the watchdog loop runs at full speed.
  void WaitTurn(ThreadKind kind, std::chrono::milliseconds period) override {
    if (kind == ThreadKind::watchdog) {
      watchdogPeriodSeen = period.count();
      clock += watchdogAdvance;
      ++watchdogTurns;
      return;
    }
    // statusTurns is counted before the wait, so when a test sees statusTurns == N, turn N has
    // started and is parked.
    statusPeriodSeen = period.count();
    ++statusTurns;
    std::unique_lock lock(mutex_);
    // The lock is dropped while sleeping so that step() can get in. The stop check lets
    // StopThreads end a parked turn; without it, stopping would wait for a step that never comes.
    while (steps_ == 0 && GetThreadState(kind) != threadStopRequested) {
      lock.unlock();
      std::this_thread::sleep_for(1ms);
      lock.lock();
    }
    if (steps_ > 0) {
      --steps_;
    }
  }
  // The interface's own timing reads this, so the watchdog measures time on the fake clock.
  std::int64_t TickCount() const override { return clock; }

 private:
  std::mutex mutex_;
  int steps_ = 0;
};

class QelPkiInterfaceTest : public testing::Test {
 protected:
  PkiTestManager manager_;
};

// ---- Base operations

TEST_F(QelPkiInterfaceTest, CardOperationsReachTheDriverUnchanged) {
  // The pointer that MakeQelPkiInterface returns owns the interface. The reference is only a
  // shorter name for it.
  const auto owned = MakeQelPkiInterface<SteppedInterface>();
  SteppedInterface& interface = *owned;
  interface.setCardReady(1);
  std::vector<std::string> calls;
  auto* os = new RecordingCardOs(calls);
  interface.attach(os);

  int i1 = 0;
  int i2 = 0;
  char text[64] = {};
  std::uint8_t in[4] = {};
  std::uint8_t out[4] = {};
  // A non-null address built from i2, used only to tell parameters that were forwarded apart from
  // noParams.
  const auto* params = reinterpret_cast<const PaddingParams*>(&i2);
  // Eight pointers for the Reserved pass-through. The last two are null, to check that null
  // arguments also pass through as given.
  void* p[8] = {&i1, &i2, text, in, out, &params, nullptr, nullptr};
  const PaddingParams* noParams = nullptr;
  struct Case {
    std::string expected;
    std::function<int()> call;
  };
  // RsaPrivateEncrypt is called with the base-class qualifier to skip the SteppedInterface
  // override. Its driver call is expected with null padding parameters, because that form takes
  // none.
  const std::vector<Case> cases = {
      {describeCall("GetInfo", 100, 2, text, &i1), [&] { return interface.GetInfo(100, 2, text, &i1); }},
      {describeCall("GetSerialNumber", text), [&] { return interface.GetSerialNumber(text); }},
      {describeCall("CheckPin", 1, "1234", &i2), [&] { return interface.CheckPin(1, "1234", &i2); }},
      {describeCall("ChangePin", 1, "a", "b", &i2), [&] { return interface.ChangePin(1, "a", "b", &i2); }},
      {describeCall("UnblockPin", 1, "c", "d", &i2), [&] { return interface.UnblockPin(1, "c", "d", &i2); }},
      {describeCall("IsNullPin", 2, &i1, &i2), [&] { return interface.IsNullPin(2, &i1, &i2); }},
      {describeCall("IsEnterPin", 3, &i1), [&] { return interface.IsEnterPin(3, &i1); }},
      {describeCall("GetPinFlag", 4, &i1), [&] { return interface.GetPinFlag(4, &i1); }},
      {describeCall("GetCert", 0, out, &i1), [&] { return interface.GetCert(0, out, &i1); }},
      {describeCall("GetIssuerCert", in, 4, out, &i1), [&] { return interface.GetIssuerCert(in, 4, out, &i1); }},
      {describeCall("RsaPrivateEncrypt", 1, in, 4, noParams, out, &i1, &i2),
       [&] { return interface.QelPkiInterface::RsaPrivateEncrypt(1, in, 4, out, &i1, &i2); }},
      {describeCall("RsaPrivateDecrypt", 1, in, 4, params, out, &i1, &i2),
       [&] { return interface.RsaPrivateDecrypt(1, in, 4, params, out, &i1, &i2); }},
      {describeCall("SignHash", 2, in, 3, params, out, &i1, &i2),
       [&] { return interface.SignHash(2, in, 3, params, out, &i1, &i2); }},
      {describeCall("KeyGenerate", 1, in, 4, 0, &i2), [&] { return interface.KeyGenerate(1, in, 4, 0, &i2); }},
      {describeCall("Reserved17", p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]),
       [&] { return interface.Reserved27(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]); }},
      {describeCall("GetData", 1, 0, out, &i1, &i2), [&] { return interface.GetData(1, 0, out, &i1, &i2); }},
      {describeCall("UpdateData", 4, 1, in, 4, &i2), [&] { return interface.UpdateData(4, 1, in, 4, &i2); }},
      {describeCall("GetRandom", out, 4, &i2), [&] { return interface.GetRandom(out, 4, &i2); }},
  };
  int result = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // Results count up 1, 2, … 18, one new value per case, so a result that leaked from an earlier
    // call would not match.
    os->result = ++result;
    EXPECT_EQ(c.call(), result);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), c.expected);
  }
  // Exactly one driver call per operation. No operation may reach the driver twice or call other
  // operations too.
  EXPECT_EQ(calls.size(), cases.size());
  EXPECT_TRUE(interface.recorded.empty());
}

// A card that is not ready still gets its driver asked for its name. After that, the interface
// deletes the driver, and the next call reports the interface's own type name.
TEST_F(QelPkiInterfaceTest, DriverOfACardThatIsNotReadyIsDroppedAfterTheOperation) {
  const auto owned = MakeQelPkiInterface<SteppedInterface>();
  SteppedInterface& interface = *owned;
  std::vector<std::string> calls;
  bool destroyed = false;
  interface.attach(new RecordingCardOs(calls, &destroyed));
  // The card is set to not ready after attaching, so the driver is in place when IsCardInserted
  // runs.
  interface.setCardReady(0);
  char name[64];
  int inserted = 1;
  EXPECT_EQ(interface.IsCardInserted(&inserted, name), 1);
  EXPECT_EQ(inserted, 0);
  EXPECT_STREQ(name, "NetKey Card");  // the driver's name, then the driver goes
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(interface.GetCardOs(), nullptr);
  EXPECT_EQ(interface.IsCardInserted(&inserted, name), 1);
  EXPECT_STREQ(name, "Stepped");
}

TEST_F(QelPkiInterfaceTest, WithoutADriver) {
  const auto owned = MakeQelPkiInterface<SteppedInterface>();
  SteppedInterface& interface = *owned;
  int out = 0;
  // Without a driver the interface answers on its own. GetPinFlag returns 0 but sets the flag to
  // 1, while the pin-pad and polling queries succeed and report 0.
  EXPECT_EQ(interface.GetPinFlag(0, &out), 0);
  EXPECT_EQ(out, 1);
  EXPECT_EQ(interface.IsPinPadReader(&out), 1);
  EXPECT_EQ(out, 0);
  EXPECT_EQ(interface.IsStatePollingSupported(&out), 1);
  EXPECT_EQ(out, 0);
  int err = 0;
  std::uint8_t buffer[8];
  // GetRandom fails, and the test expects this exact error code in err.
  EXPECT_EQ(interface.GetRandom(buffer, 8, &err), 0);
  EXPECT_EQ(err, 82);
  // out starts at 99, so the check below shows GetAvailableEntries really writes 0 and doesn't
  // just leave the value as it was.
  out = 99;
  EXPECT_EQ(interface.GetAvailableEntries(1, nullptr, 0, buffer, &out), 0);
  EXPECT_EQ(out, 0);
  EXPECT_EQ(interface.GetCert(0, buffer, &out), 0);
  EXPECT_EQ(interface.SetOption(3), 1);

  // SignHash falls back to the interface's own RsaPrivateEncrypt, without the parameters.
  const std::uint8_t hash[20] = {};
  std::uint8_t signature[256];
  int length = sizeof signature;
  // params is non-null here, yet the recorded call below has no parameter argument. So SignHash
  // drops the parameters on the fallback.
  const auto* params = reinterpret_cast<const PaddingParams*>(&out);
  EXPECT_EQ(interface.SignHash(1, hash, 20, params, signature, &length, &err), 9);
  EXPECT_EQ(interface.recorded,
            (std::vector<std::string>{describeCall("own RsaPrivateEncrypt", 1, hash, 20, signature, &length, &err)}));
}

TEST_F(QelPkiInterfaceTest, CheckHashLengthComparesWithTheDigestSize) {
  const auto owned = MakeQelPkiInterface<SteppedInterface>();
  SteppedInterface& interface = *owned;
  // A SHA-256 digest is 32 bytes. A 32-byte input passes, while 20 bytes fails and logs both
  // lengths at level 1. A null digest also fails.
  EXPECT_EQ(interface.CheckHashLength(32, EVP_sha256()), 1);
  PkiTestManager::clearLog();
  EXPECT_EQ(interface.CheckHashLength(20, EVP_sha256()), 0);
  EXPECT_TRUE(PkiTestManager::logged("1:   invalid input length. in=20, hashLen=32"));
  EXPECT_EQ(interface.CheckHashLength(20, nullptr), 0);
}

TEST_F(QelPkiInterfaceTest, LogAndErrorsGoToTheSessionOrWithoutOneToTheManager) {
  auto owned = MakeQelPkiInterface<SteppedInterface>();
  SteppedInterface* interface = owned.get();
  PkiTestManager::clearLog();
  // With no session yet, Log goes to the manager's log at the level given.
  interface->Log(2, "Interface: alone %d", 1);
  interface->SetError(4, "%sWrong PIN", "");  // no session: nowhere to go
  EXPECT_TRUE(PkiTestManager::logged("2: Interface: alone 1"));
  // The session takes ownership. The raw pointer stays valid because the session keeps the
  // interface alive until the end of the test.
  QelPkiSession session(std::move(owned));
  interface->SetError(4, "%sWrong PIN", "CSP: ");
  EXPECT_STREQ(session.GetErrorText(), "CSP: Wrong PIN");
}

// ---- Status thread

TEST_F(QelPkiInterfaceTest, DisabledStatusThreadIsNotStarted) {
  const auto owned = MakeQelPkiInterface<SteppedInterface>();
  SteppedInterface& interface = *owned;
  int err = 0;
  // Init still succeeds while the status thread is not enabled, but no thread starts, so the
  // thread state stays 0.
  EXPECT_EQ(interface.Init("Reader 1", 0, 0, &err), 1);
  EXPECT_EQ(interface.statusState(), 0);
}

TEST_F(QelPkiInterfaceTest, StatusThreadChecksStateEveryTurnWhilePollingIsOn) {
  const auto owned = MakeQelPkiInterface<SteppedInterface>();
  SteppedInterface& interface = *owned;
  interface.enableStatusThread();
  int out = 0;
  // Once the status thread is enabled, polling is reported as supported. Without it,
  // WithoutADriver saw 0.
  EXPECT_EQ(interface.IsStatePollingSupported(&out), 1);
  EXPECT_EQ(out, 1);
  interface.setPolling(1);
  PkiTestManager::clearLog();
  ASSERT_EQ(interface.Init("Reader 1", 0, 0, nullptr), 1);
  EXPECT_EQ(interface.Init("Reader 1", 0, 0, nullptr), 1);  // one thread only

  // Turn 1: a state check, then the wait.
  ASSERT_TRUE(eventually([&] { return interface.statusTurns == 1; }));
  EXPECT_EQ(interface.checks, 1);
  // The status thread asks for a 500 ms wait per turn.
  EXPECT_EQ(interface.statusPeriodSeen, 500);
  EXPECT_TRUE(PkiTestManager::logged("8: Interface: Thread begin (Reader 1)"));

  // With polling off, the released turn ends and turn 2 begins without another state check.
  interface.setPolling(0);
  interface.step();
  ASSERT_TRUE(eventually([&] { return interface.statusTurns == 2; }));
  EXPECT_EQ(interface.checks, 1);

  interface.setPolling(1);
  interface.step();
  ASSERT_TRUE(eventually([&] { return interface.statusTurns == 3; }));
  EXPECT_EQ(interface.checks, 2);

  // StopThreads returns only after the thread has ended, because the state is already 0 on the
  // next line. The stop request ends the parked turn without a further check.
  interface.StopThreads();
  EXPECT_EQ(interface.statusState(), 0);
  EXPECT_EQ(interface.checks, 2);
  EXPECT_TRUE(PkiTestManager::logged("8: Interface: Thread end (Reader 1)"));
}

TEST_F(QelPkiInterfaceTest, StatusThreadTakesTheInterfaceLockAroundTheCheckWhenAsked) {
  class LockRecorder : public SteppedInterface {
   public:
    // lockForStateChecks_ is a base-class setting. It decides whether each state check is wrapped
    // in the interface lock.
    explicit LockRecorder(int lockForStateChecks) { lockForStateChecks_ = lockForStateChecks; }
    void CheckState() override {
      record("check");
      SteppedInterface::CheckState();
    }
    int InterfaceLock() override {
      record("lock");
      return SteppedInterface::InterfaceLock();
    }
    int InterfaceUnlock() override {
      record("unlock");
      return SteppedInterface::InterfaceUnlock();
    }
    // The status thread appends events while the test thread reads them, so both paths take
    // eventsMutex_.
    std::vector<std::string> events() {
      std::lock_guard lock(eventsMutex_);
      return events_;
    }

   private:
    void record(const char* event) {
      std::lock_guard lock(eventsMutex_);
      events_.emplace_back(event);
    }
    std::mutex eventsMutex_;
    std::vector<std::string> events_;
  };
  for (const int locked : {1, 0}) {
    SCOPED_TRACE(locked);
    const auto owned = MakeQelPkiInterface<LockRecorder>(locked);
    LockRecorder& interface = *owned;
    interface.enableStatusThread();
    interface.setPolling(1);
    ASSERT_EQ(interface.Init("Reader 1", 0, 0, nullptr), 1);
    ASSERT_TRUE(eventually([&] { return interface.statusTurns == 1; }));
    // Stopping first means no later turn can add events before the comparison.
    interface.StopThreads();
    const std::vector<std::string> expected =
        locked != 0 ? std::vector<std::string>{"lock", "check", "unlock"} : std::vector<std::string>{"check"};
    EXPECT_EQ(interface.events(), expected);
  }
}

// ---- APDU watchdog

void recordState(QelPkiSession* session, int state);
// The state callback is a plain function with only a session and a state, so the test's promise is
// reached through this global. It is cleared after the first value, so a later callback can't set
// the same promise twice.
std::promise<std::pair<QelPkiSession*, int>>* statePromise = nullptr;
void recordState(QelPkiSession* session, int state) {
  if (statePromise != nullptr) {
    statePromise->set_value({session, state});
    statePromise = nullptr;
  }
}

TEST_F(QelPkiInterfaceTest, WatchdogReleasesACardWhoseCommandRunsTooLong) {
  auto owned = MakeQelPkiInterface<SteppedInterface>();
  SteppedInterface* interface = owned.get();
  QelPkiSession session(std::move(owned));
  // The callback is registered before the watchdog starts, so the release report can't arrive
  // before it is in place.
  interface->SetStateCallback(&recordState);
  interface->setCardReady(1);
  interface->setCardPresent(1);
  std::promise<std::pair<QelPkiSession*, int>> reported;
  statePromise = &reported;
  PkiTestManager::clearLog();

  interface->StartCommandWatchdog();
  auto future = reported.get_future();
  ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
  // When the watchdog releases the card, it reports state 0 together with the owning session.
  EXPECT_EQ(future.get(), std::make_pair(&session, 0));
  // 15000 ms after the start, in turns of 80 ms: the 188th turn is the first past it.
  ASSERT_TRUE(eventually([&] { return interface->watchdogState() == 0; }));
  // 187 turns move the clock 14960 ms, which is not yet late. 188 turns move it 15040 ms, which is
  // past 15000. The watchdog then releases the card and ends on its own.
  EXPECT_EQ(interface->watchdogTurns, 188);
  EXPECT_EQ(interface->watchdogPeriodSeen, 80);
  EXPECT_EQ(interface->releases, 1);
  EXPECT_EQ(interface->IsCardReady(), 0);
  EXPECT_EQ(interface->IsCardPresent(), 0);
  EXPECT_TRUE(PkiTestManager::logged("3: Interface: Check SendIsoCmd time"));

  // The next command gets a watchdog of its own.
  interface->watchdogAdvance = 0;
  interface->StartCommandWatchdog();
  interface->StopCommandWatchdog();
  EXPECT_EQ(interface->watchdogState(), 0);
  EXPECT_EQ(interface->releases, 1);
}

TEST_F(QelPkiInterfaceTest, WatchdogStoppedInTimeLeavesTheCardAlone) {
  const auto owned = MakeQelPkiInterface<SteppedInterface>();
  SteppedInterface& interface = *owned;
  interface.setCardReady(1);
  // Waiting for three turns shows the loop really ran before it was stopped.
  interface.watchdogAdvance = 0;  // the command never runs late
  interface.StartCommandWatchdog();
  ASSERT_TRUE(eventually([&] { return interface.watchdogTurns >= 3; }));
  interface.StopCommandWatchdog();
  EXPECT_EQ(interface.watchdogState(), 0);
  EXPECT_EQ(interface.releases, 0);
  EXPECT_EQ(interface.IsCardReady(), 1);
}

TEST_F(QelPkiInterfaceTest, StopThreadsEndsBothThreads) {
  const auto owned = MakeQelPkiInterface<SteppedInterface>();
  SteppedInterface& interface = *owned;
  interface.enableStatusThread();
  interface.watchdogAdvance = 0;
  ASSERT_EQ(interface.Init("Reader 1", 0, 0, nullptr), 1);
  interface.StartCommandWatchdog();
  ASSERT_TRUE(eventually([&] { return interface.statusTurns >= 1 && interface.watchdogTurns >= 1; }));
  interface.StopThreads();
  EXPECT_EQ(interface.statusState(), 0);
  EXPECT_EQ(interface.watchdogState(), 0);
}

// Notes, when its own destructor starts, the states of the status thread and the watchdog.
class DestructionWatcher : public SteppedInterface {
 public:
  explicit DestructionWatcher(std::vector<int>& states) : states_(states) {}
  // A derived destructor runs before the base destructor. Reading the states here therefore shows
  // whether the owner stopped both threads before any part of the interface was torn down.
  ~DestructionWatcher() override { states_ = {statusState(), watchdogState()}; }

 private:
  std::vector<int>& states_;
};

// Whoever owns an interface stops its threads before any part of it goes, so that no thread
// calls an override of a derived part already destroyed.
TEST_F(QelPkiInterfaceTest, OwnersStopTheThreadsBeforeTheInterfaceIsDestroyed) {
  // Covers both kinds of owner: a session that holds the interface, and the bare pointer from
  // MakeQelPkiInterface.
  for (const bool throughSession : {true, false}) {
    SCOPED_TRACE(throughSession ? "session" : "QelPkiInterfacePtr");
    std::vector<int> states;
    auto interface = MakeQelPkiInterface<DestructionWatcher>(states);
    interface->enableStatusThread();
    interface->watchdogAdvance = 0;
    ASSERT_EQ(interface->Init("Reader 1", 0, 0, nullptr), 1);
    interface->StartCommandWatchdog();
    ASSERT_TRUE(eventually([&] { return interface->statusTurns >= 1 && interface->watchdogTurns >= 1; }));
    if (throughSession) {
      // The session lives only for this block, so the interface is destroyed here.
      QelPkiSession session(std::move(interface));
    } else {
      interface.reset();
    }
    EXPECT_EQ(states, (std::vector<int>{0, 0}));
  }
}

// ---- Card-OS detection

struct DetectionLog {
  // tried holds the names of drivers whose OpenCard ran, in order. opened holds the ones that
  // succeeded.
  std::vector<std::string> tried;
  std::vector<std::string> opened;
};
// Factories and OpenCard have no access to the test, so SetUp points this at the fixture's log and
// TearDown clears it again.
DetectionLog* detection = nullptr;

class TestCardOs : public ChipCardOs {
 public:
  TestCardOs(const char* name, bool opens) : opens_(opens) { SetName(name); }
  // Sends one command through the interface, so each OpenCard uses up one scripted reply of the
  // simulator. If the exchange fails, the driver refuses.
  int OpenCard() override {
    detection->tried.push_back(GetName());
    // The driver talks to the card through its interface while it opens.
    if (!Exchange(qel::pki::Iso7816Apdu(0x00, 0xA4, 0x04, 0x00)).ok()) {
      return 0;
    }
    if (opens_) {
      detection->opened.push_back(GetName());
    }
    return opens_ ? 1 : 0;
  }

 private:
  bool opens_;
};

ChipCardOs* makeRefusing(const std::uint8_t*, int) { return new TestCardOs("refusing", false); }
ChipCardOs* makeOpening(const std::uint8_t*, int) { return new TestCardOs("opening", true); }
// A registered type whose factory gives no driver. It never shows up in tried, because no OpenCard
// runs.
ChipCardOs* makeNothing(const std::uint8_t*, int) { return nullptr; }

class DetectCardOsTest : public QelPkiInterfaceTest {
 protected:
  void SetUp() override {
    detection = &log_;
    auto card = MakeQelPkiInterface<CardSimulator>();
    card_ = card.get();
    // The simulator is owned by a session, so detection errors reach session_'s error text. card_
    // stays valid as long as session_ lives.
    session_ = std::make_unique<QelPkiSession>(std::move(card));
  }
  void TearDown() override { detection = nullptr; }
  void registerType(const char* name, ChipCardOsFactory factory, const std::vector<std::uint8_t>& pattern,
                    int offset = 0) {
    manager_->RegisterCardOs(name, factory, pattern.data(), static_cast<int>(pattern.size()), offset);
  }

  DetectionLog log_;
  CardSimulator* card_ = nullptr;
  std::unique_ptr<QelPkiSession> session_;
};

// Four types are registered. Other Card, registered last, doesn't match 3B FF, so it is never
// tried. Refusing Card is tried next and refuses, Not Built Yet yields nothing, and Opening Card
// opens and stays attached. The log line uses the registered name and not the driver's name.
TEST_F(DetectCardOsTest, LastRegisteredTypeIsTriedFirstAndKeptOnlyWhenItOpens) {
  registerType("Opening Card", makeOpening, {0x3B, 0xFF});
  registerType("Not Built Yet", makeNothing, {0x3B, 0xFF});
  registerType("Refusing Card", makeRefusing, {0x3B, 0xFF});
  registerType("Other Card", makeOpening, {0x3B, 0xAA});
  card_->setAtr("3b ff 18 00");
  // There are two replies, one for each OpenCard that runs. scriptDone then shows both were used.
  card_->expect("00 a4 04 00", "90 00");
  card_->expect("00 a4 04 00", "90 00");
  PkiTestManager::clearLog();

  card_->DetectCardOs();
  EXPECT_EQ(log_.tried, (std::vector<std::string>{"refusing", "opening"}));
  ASSERT_NE(card_->GetCardOs(), nullptr);
  EXPECT_STREQ(card_->GetCardOs()->GetName(), "opening");
  EXPECT_EQ(card_->GetCardOs()->GetInterface(), card_);
  EXPECT_TRUE(card_->scriptDone());
  EXPECT_TRUE(PkiTestManager::logged("9: Interface: ATR (4): 3b ff 18 00 "));
  EXPECT_TRUE(PkiTestManager::logged("1: found Opening Card"));
}

TEST_F(DetectCardOsTest, PatternsMatchAtTheirOffsetWithinTheAtr) {
  // The ATR has 4 bytes. Matching 3 bytes from offset 2 would need bytes 2 to 4. Negative is tried
  // first and must not match, or it would use up the only reply and be the one found.
  registerType("Too Long", makeOpening, {0x18, 0x00, 0x01}, 2);
  registerType("At Offset", makeOpening, {0xFF, 0x18}, 1);
  registerType("Negative", makeOpening, {0x3B}, -1);
  card_->setAtr("3b ff 18 00");
  card_->expect("00 a4 04 00", "90 00");
  card_->DetectCardOs();
  ASSERT_NE(card_->GetCardOs(), nullptr);
  EXPECT_TRUE(PkiTestManager::logged("1: found At Offset"));
}

TEST_F(DetectCardOsTest, UnreadableOrUnknownCardsGetNoDriver) {
  registerType("Opening Card", makeOpening, {0x3B, 0xAA});
  // Reading this two-byte ATR logs a length of 0, and the session gets the unreadable-card error.
  card_->setAtr("3b ff");
  card_->DetectCardOs();
  EXPECT_EQ(card_->GetCardOs(), nullptr);
  EXPECT_TRUE(PkiTestManager::logged("1: Interface: ATR len = 0"));
  EXPECT_STREQ(session_->GetErrorText(), "Chipcard inserted incorrectly or not readable!");

  // No registered pattern matches, so no driver is built or tried. The session gets the
  // not-supported error.
  card_->setAtr("3b ff 18 00");
  card_->DetectCardOs();
  EXPECT_EQ(card_->GetCardOs(), nullptr);
  EXPECT_TRUE(PkiTestManager::logged("1: Invalid OS"));
  EXPECT_STREQ(session_->GetErrorText(), "Chipcard not supported!");
  EXPECT_TRUE(log_.tried.empty());
}

}  // namespace
