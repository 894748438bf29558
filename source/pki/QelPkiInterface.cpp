/*
 * Implements the base reader interface. Card operations are forwarded under the interface lock to
 * a ChipCardOs driver that DetectCardOs picks by the card's ATR, while operations this base cannot
 * do report not supported. Forwarding goes through CallCardOs: it locks, clears the driver's last
 * status word, runs the call, turns a failing status word into an error text when the driver set
 * none, and drops the driver once the card is no longer ready. Two optional threads share
 * threadMutex_, threadWake_ and atomic state fields: a poller that runs CheckState periodically,
 * and a command watchdog that releases the card when a command runs longer than maxCommandTime_.
 * Shutdown stops both threads, once, and the deleter calls it before delete.
 */
#include "pki/QelPkiInterface.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <system_error>
#include <utility>

#include "pal/Clock.h"
#include "pki/ChipCardOs.h"
#include "pki/PkiErrors.h"
#include "pki/PkiMessages.h"
#include "pki/QelPkiManager.h"
#include "pki/QelPkiSession.h"
#include "x509/CertUtils.h"

namespace {

namespace message = qel::pki::message;

// The ATR buffer DetectCardOs passes to ResetCard. Whatever length comes back is clamped into
// 0..300.
constexpr int atrCapacity = 300;
constexpr std::size_t maxLogLine = 255;
// The name buffer given to IsCardInserted must hold 64 bytes. copyName writes at most 63
// characters plus a NUL.
constexpr std::size_t cardNameSize = 64;
// StopCommandWatchdog waits this long for the watchdog (30 steps of 100 ms).
constexpr auto watchdogStopWait = std::chrono::milliseconds(3000);

// name must not be null, since strlen reads it. A 70-character name becomes its first 63
// characters and a terminator.
void copyName(const char* name, char* out) {
  const std::size_t length = std::min(std::strlen(name), cardNameSize - 1);
  std::memcpy(out, name, length);
  out[length] = '\0';
}

}  // namespace

QelPkiInterface::QelPkiInterface() = default;

// Shutdown runs before delete, so any virtual calls it makes still reach the derived class. During
// the destructor they would reach only this class's versions.
void QelPkiInterfaceDeleter::operator()(QelPkiInterface* interface) const noexcept {
  if (interface != nullptr) {
    interface->Shutdown();
    delete interface;
  }
}

void QelPkiInterface::Shutdown() {
  // Only the first call does any work. The destructor's later call sees true and returns at once.
  if (std::exchange(shutDown_, true)) {
    return;
  }
  DetachKeyObjects();
  Log(LogLevel::lifecycle, "Interface: begin (%s) %s", readerName_.c_str(), typeName_.c_str());
  StopThreads();
}

QelPkiInterface::~QelPkiInterface() {
  Shutdown();  // done by the owner before; here it can only stop the base's threads
  // By now Shutdown has run, so the driver is destroyed after the stop requests and joins. The
  // signing and generated keys are freed after the driver.
  cardOs_.reset();
  FreeSigningKey();
  FreeGeneratedKey();
  Log(LogLevel::lifecycle, "Interface: end finish (%s)", readerName_.c_str());
}

template <class Call>
QelPkiInterface::Forwarded QelPkiInterface::CallCardOs(Call&& call, int& result) {
  result = 0;
  const InterfaceGuard lock(*this);
  if (!lock) {
    return Forwarded::lockFailed;
  }
  if (cardOs_ == nullptr) {
    return Forwarded::noCardOs;
  }
  const unsigned textsBefore = ErrorTextsSet();
  cardOs_->ClearLastStatusWord();
  result = call(*cardOs_);
  if (result == 0) {
    ReportCardOsFailure(textsBefore);
  }
  DropCardOsIfNotReady();
  return Forwarded::called;
}

template <class Call>
int QelPkiInterface::ForwardToCardOs(int* err, Call&& call) {
  int result = 0;
  if (CallCardOs(std::forward<Call>(call), result) == Forwarded::noCardOs) {
    ReportNoCardOs(err);
  }
  return result;
}

// Without a session there is no counter, so 0 is returned.
unsigned QelPkiInterface::ErrorTextsSet() const { return session_ != nullptr ? session_->ErrorTextsSet() : 0; }

// A status word of 0 adds no text. Any other status word becomes a chipcardError carrying it,
// unless new texts appeared during the call.
void QelPkiInterface::ReportCardOsFailure(unsigned textsBefore) {
  const int status = cardOs_->GetLastStatusWord();
  if (status != 0 && ErrorTextsSet() == textsBefore) {
    SetError<message::chipcardError>("", static_cast<long>(status));
  }
}

// Without card reading support the call reports not supported. Otherwise err gets
// errNoCardConnection, and the text depends on cardPresent_: a card without a usable driver is
// reported as not supported, no card as not readable.
void QelPkiInterface::ReportNoCardOs(int* err) {
  if (readsCards_ == 0) {
    NotSupported(err);
    return;
  }
  qel::pki::setErr(err, qel::pki::errNoCardConnection);
  if (cardPresent_ != 0) {
    SetError<message::chipcardNotSupported>("");
  } else {
    SetError<message::cardNotReadable>();
  }
}

// Always returns 0, so operations can return its result directly.
int QelPkiInterface::NotSupported(int* err) {
  qel::pki::setErr(err, qel::pki::errNotSupported);
  SetError<message::notSupported>(errorPrefix_.c_str());
  return 0;
}

// ---- The operations

int QelPkiInterface::Init(const char* /*name*/, int /*p2*/, int /*p3*/, int* /*err*/) {
  // With polling disabled there is nothing to start, and Init succeeds. threadMutex_ stays held
  // while checking and starting, so two Init calls cannot both start a poller.
  if (statusThreadEnabled_ == 0) {
    return 1;
  }
  std::unique_lock lock(threadMutex_);
  if (statusThreadState_ != threadNone) {
    return 1;  // already running
  }
  if (statusThread_.joinable()) {
    // A std::thread that is still joinable cannot be assigned a new thread without std::terminate,
    // so a poller that ended by itself is joined first.
    statusThread_.join();  // ended by itself: its state is none
  }
  statusThreadState_ = threadStarting;
  try {
    statusThread_ = std::thread(&QelPkiInterface::StatusPollThread, this);
  } catch (const std::system_error&) {
    // A failed thread creation puts the state back to none, so a later Init can try again.
    statusThreadState_ = threadNone;
    return 0;
  }
  return 1;
}

void QelPkiInterface::GetReader(QelPkiManager* /*manager*/, int /*registrationId*/) {}

int QelPkiInterface::SendIsoCmd(const std::uint8_t* /*command*/, int /*length*/, std::uint8_t* /*response*/,
                                int* /*responseLength*/) {
  return 0;
}

int QelPkiInterface::PcScConnect() { return 1; }

int QelPkiInterface::PcScDisconnect() { return 1; }

// Reports no pin pad, yet succeeds.
int QelPkiInterface::IsPinPadReader(int* out) {
  if (out != nullptr) {
    *out = 0;
  }
  return 1;
}

int QelPkiInterface::IsStatePollingSupported(int* out) {
  if (out != nullptr) {
    *out = statusThreadEnabled_;
  }
  return 1;
}

int QelPkiInterface::GetInfo(int type, int index, void* buffer, int* length) {
  return ForwardToCardOs(nullptr, [&](ChipCardOs& os) { return os.GetInfo(type, index, buffer, length); });
}

int QelPkiInterface::GetSerialNumber(char* out) {
  return ForwardToCardOs(nullptr, [&](ChipCardOs& os) { return os.GetSerialNumber(out); });
}

// Reads cardReady_ under the interface lock without going through CallCardOs. The name comes from
// the driver when one exists, otherwise from typeName_.
int QelPkiInterface::IsCardInserted(int* inserted, char* name) {
  const InterfaceGuard lock(*this);
  if (!lock) {
    return 0;
  }
  if (inserted != nullptr) {
    *inserted = cardReady_;
  }
  if (name != nullptr) {
    copyName(cardOs_ != nullptr ? cardOs_->GetName() : typeName_.c_str(), name);
  }
  DropCardOsIfNotReady();
  return 1;
}

int QelPkiInterface::InitToken(int /*certNr*/, const char* /*userPin*/, const char* /*soPin*/, int* err) {
  return NotSupported(err);
}

int QelPkiInterface::Logout(int /*certNr*/, int* err) { return NotSupported(err); }

int QelPkiInterface::CheckPin(int certNr, const char* pin, int* err) {
  return ForwardToCardOs(err, [&](ChipCardOs& os) { return os.CheckPin(certNr, pin, err); });
}

int QelPkiInterface::ChangePin(int certNr, const char* oldPin, const char* newPin, int* err) {
  return ForwardToCardOs(err, [&](ChipCardOs& os) { return os.ChangePin(certNr, oldPin, newPin, err); });
}

int QelPkiInterface::UnblockPin(int certNr, const char* unblockCode, const char* newPin, int* err) {
  return ForwardToCardOs(err, [&](ChipCardOs& os) { return os.UnblockPin(certNr, unblockCode, newPin, err); });
}

int QelPkiInterface::SetOption(int value) {
  optionValue_ = value;
  return 1;
}

int QelPkiInterface::IsNullPin(int certNr, int* isNull, int* second) {
  return ForwardToCardOs(nullptr, [&](ChipCardOs& os) { return os.IsNullPin(certNr, isNull, second); });
}

int QelPkiInterface::IsEnterPin(int certNr, int* out) {
  return ForwardToCardOs(nullptr, [&](ChipCardOs& os) { return os.IsEnterPin(certNr, out); });
}

// The default of 1 is written first and stays when the lock fails or no driver exists, unless the
// driver overwrites it.
int QelPkiInterface::GetPinFlag(int certNr, int* out) {
  if (out != nullptr) {
    *out = 1;
  }
  return ForwardToCardOs(nullptr, [&](ChipCardOs& os) { return os.GetPinFlag(certNr, out); });
}

int QelPkiInterface::GetCert(int certNr, std::uint8_t* buffer, int* length) {
  return ForwardToCardOs(nullptr, [&](ChipCardOs& os) { return os.GetCert(certNr, buffer, length); });
}

int QelPkiInterface::GetIssuerCert(const std::uint8_t* cert, int certLength, std::uint8_t* buffer, int* length) {
  return ForwardToCardOs(nullptr, [&](ChipCardOs& os) { return os.GetIssuerCert(cert, certLength, buffer, length); });
}

int QelPkiInterface::Reserved22(void* /*a1*/, void* /*a2*/, void* /*a3*/) { return NotSupported(nullptr); }

// The driver receives null padding parameters.
int QelPkiInterface::RsaPrivateEncrypt(int certNr, const std::uint8_t* in, int inLength, std::uint8_t* out,
                                       int* outLength, int* err) {
  return ForwardToCardOs(
      err, [&](ChipCardOs& os) { return os.RsaPrivateEncrypt(certNr, in, inLength, nullptr, out, outLength, err); });
}

int QelPkiInterface::RsaPrivateDecrypt(int certNr, const std::uint8_t* in, int inLength,
                                       const PaddingParams* params, std::uint8_t* out, int* outLength, int* err) {
  return ForwardToCardOs(
      err, [&](ChipCardOs& os) { return os.RsaPrivateDecrypt(certNr, in, inLength, params, out, outLength, err); });
}

// Only a missing driver falls back to RsaPrivateEncrypt. A failed lock or a failing driver returns
// 0 directly. The fallback forwards once more, so if the driver is still missing it is reported
// through ReportNoCardOs.
int QelPkiInterface::SignHash(int certNr, const std::uint8_t* hash, int hashLength, const PaddingParams* params,
                              std::uint8_t* signature, int* signatureLength, int* err) {
  int result = 0;
  const Forwarded forwarded = CallCardOs(
      [&](ChipCardOs& os) { return os.SignHash(certNr, hash, hashLength, params, signature, signatureLength, err); },
      result);
  if (forwarded != Forwarded::noCardOs) {
    return result;
  }
  return RsaPrivateEncrypt(certNr, hash, hashLength, signature, signatureLength, err);
}

int QelPkiInterface::KeyGenerate(int certNr, const std::uint8_t* block, int blockLength, int reserved, int* err) {
  return ForwardToCardOs(err,
                         [&](ChipCardOs& os) { return os.KeyGenerate(certNr, block, blockLength, reserved, err); });
}

int QelPkiInterface::Reserved27(void* a1, void* a2, void* a3, void* a4, void* a5, void* a6, void* a7, void* a8) {
  return ForwardToCardOs(nullptr, [&](ChipCardOs& os) { return os.Reserved17(a1, a2, a3, a4, a5, a6, a7, a8); });
}

// The length is zeroed before not supported is reported.
int QelPkiInterface::GetAvailableEntries(int /*type*/, const void* /*config*/, int /*configLength*/, void* /*out*/,
                                         int* outLength) {
  if (outLength != nullptr) {
    *outLength = 0;
  }
  return NotSupported(nullptr);
}

int QelPkiInterface::GetData(int type, int index, std::uint8_t* buffer, int* length, int* err) {
  return ForwardToCardOs(err, [&](ChipCardOs& os) { return os.GetData(type, index, buffer, length, err); });
}

int QelPkiInterface::UpdateData(int type, int index, const std::uint8_t* data, int length, int* err) {
  return ForwardToCardOs(err, [&](ChipCardOs& os) { return os.UpdateData(type, index, data, length, err); });
}

// With no driver, the texts are set as usual, but err gets errNoCardOsForRandom instead of the
// general codes.
int QelPkiInterface::GetRandom(std::uint8_t* buffer, int length, int* err) {
  int result = 0;
  if (CallCardOs([&](ChipCardOs& os) { return os.GetRandom(buffer, length, err); }, result) ==
      Forwarded::noCardOs) {
    ReportNoCardOs(nullptr);
    qel::pki::setErr(err, qel::pki::errNoCardOsForRandom);
  }
  return result;
}

int QelPkiInterface::SaveToFile(const char* /*path*/, const char* /*pin*/) { return NotSupported(nullptr); }

int QelPkiInterface::Reserved37(void* /*a1*/, void* /*a2*/, void* /*a3*/, void* /*a4*/, void* /*a5*/) {
  return NotSupported(nullptr);
}

// A std::system_error from locking is logged and turned into 0.
int QelPkiInterface::InterfaceLock() {
  try {
    mutex_.lock();
    return 1;
  } catch (const std::system_error&) {
    WriteLog(LogLevel::error, "InterfaceLock failed");
    return 0;
  }
}

int QelPkiInterface::InterfaceUnlock() {
  mutex_.unlock();
  return 1;
}

// Leaves atr and *atrLength unchanged and returns 0. DetectCardOs ignores this return value and
// goes only by the length.
int QelPkiInterface::ResetCard(std::uint8_t* /*atr*/, int* /*atrLength*/) { return 0; }

// Both stop requests go out before either join, so the two threads wind down at the same time
// rather than one after the other.
void QelPkiInterface::StopThreads() {
  RequestStop(ThreadKind::status);
  RequestStop(ThreadKind::watchdog);
  JoinThread(statusThread_);
  JoinThread(watchdogThread_);
}

void QelPkiInterface::CheckState() {}

void QelPkiInterface::ReleaseCard() {}

int QelPkiInterface::Reserved44() { return NotSupported(nullptr); }

int QelPkiInterface::IsSameModule(const char* /*module*/) { return 0; }

// ---- Shared helpers

void QelPkiInterface::SetStateCallback(QelPkiStateCallback callback) {
  if (callback != nullptr) {
    stateCallback_ = callback;
  }
}

// The first registration whose pattern matches the ATR at its offset, whose factory builds a
// driver and whose OpenCard succeeds, wins. For example, a 2-byte pattern at offset 5 needs an ATR
// length of at least 7 and is compared with atr[5] and atr[6].
void QelPkiInterface::DetectCardOs() {
  std::array<std::uint8_t, atrCapacity> atr{};
  int length = atrCapacity;
  ResetCard(atr.data(), &length);
  length = std::clamp(length, 0, atrCapacity);
  // Fewer than 3 bytes counts as no ATR at all.
  if (length < 3) {
    cardOs_.reset();
    Log(LogLevel::error, "Interface: ATR len = 0");
    SetError<message::cardNotReadable>();
    return;
  }
  Log(LogLevel::detail, "Interface: ATR (%d): %s", length, BytesToHexText(atr.data(), length));
  if (const QelPkiManager* manager = QelPkiManager::Instance()) {
    for (const ChipCardOsRegistration& type : manager->GetCardOsList()) {
      const auto patternLength = type.atrPattern.size();
      // The bound check keeps std::equal inside the bytes actually read. Negative offsets and null
      // factories are skipped.
      if (type.factory == nullptr || type.offset < 0 ||
          static_cast<std::size_t>(type.offset) + patternLength > static_cast<std::size_t>(length) ||
          !std::equal(type.atrPattern.begin(), type.atrPattern.end(), atr.begin() + type.offset)) {
        continue;
      }
      // A driver that does not exist yet has a factory that makes nothing.
      cardOs_.reset(type.factory(atr.data(), length));
      if (cardOs_ == nullptr) {
        continue;
      }
      // The driver is linked to this interface before OpenCard, which may already use it.
      cardOs_->SetInterface(this);
      // A nonzero result means the card opened. A driver whose OpenCard fails is discarded, and
      // the search moves on to the next registration.
      if (cardOs_->OpenCard() != 0) {
        Log(LogLevel::error, "found %s", type.name.c_str());
        return;
      }
      cardOs_.reset();
    }
  }
  // Reached when there is no manager, no registration matches, or every matching driver failed to
  // open.
  cardOs_.reset();
  Log(LogLevel::error, "Invalid OS");
  SetError<message::chipcardNotSupported>("");
}

void QelPkiInterface::DropCardOsIfNotReady() {
  if (cardReady_ == 0) {
    cardOs_.reset();
  }
}

void QelPkiInterface::StartCommandWatchdog() {
  // The tick is set before any checks. A watchdog that is already running therefore times the new
  // command from now.
  commandStartTick_ = TickCount();
  std::lock_guard lock(threadMutex_);
  if (watchdogThread_.joinable()) {
    if (watchdogState_ != threadNone) {
      return;  // the last one is still busy releasing a card
    }
    watchdogThread_.join();
  }
  watchdogState_ = threadStarting;
  try {
    watchdogThread_ = std::thread(&QelPkiInterface::CommandWatchdogThread, this);
  } catch (const std::system_error&) {
    // When no thread can be created, the command runs without a watchdog and nothing is reported.
    watchdogState_ = threadNone;
  }
}

void QelPkiInterface::StopCommandWatchdog() {
  // Zeroing the tick stops the timing at once, even while the watchdog thread is still winding
  // down.
  commandStartTick_ = 0;
  RequestStop(ThreadKind::watchdog);
  std::unique_lock lock(threadMutex_);
  if (watchdogThread_.get_id() == std::this_thread::get_id()) {
    return;  // the watchdog itself, releasing the card: it ends when it returns
  }
  // A watchdog stuck in a state callback that waits for this thread's lock is left to
  // StopThreads.
  if (threadWake_.wait_for(lock, watchdogStopWait, [&] { return watchdogState_ == threadNone; }) &&
      watchdogThread_.joinable()) {
    // The join happens only after the state reached none within the 3 s wait. Otherwise the thread
    // stays joinable for StopThreads or the next StartCommandWatchdog.
    watchdogThread_.join();
  }
}

void QelPkiInterface::Log(unsigned level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // FormatLogLine receives maxLogLine as the bound for one line.
  const std::string line = QelPkiManager::FormatLogLine(maxLogLine, format, args);
  va_end(args);
  WriteLog(level, line.c_str());
}

// The session's log is used first, then the manager's. With neither, the text is dropped.
void QelPkiInterface::WriteLog(unsigned level, const char* text) {
  if (session_ != nullptr) {
    session_->WriteLog(level, text);
  } else if (QelPkiManager* manager = QelPkiManager::Instance()) {
    manager->WriteLog(level, text);
  }
}

void QelPkiInterface::SetError(int number, const char* format, ...) {
  va_list args;
  va_start(args, format);
  SetErrorV(number, format, &args);
  va_end(args);
}

// Without a session, error texts are dropped.
void QelPkiInterface::SetErrorV(int number, const char* format, va_list* args) {
  if (session_ != nullptr) {
    session_->SetErrorText(number, format, args);
  }
}

void QelPkiInterface::SetForeignErrorText(const char* text) { SetErrorV(0, text, nullptr); }

// For SHA-256 the size is 32, so a 20-byte input is logged with both lengths and rejected. A null
// digest is rejected without logging.
int QelPkiInterface::CheckHashLength(unsigned length, const EVP_MD* digest) {
  if (digest == nullptr) {
    return 0;
  }
  const auto size = static_cast<unsigned>(EVP_MD_get_size(digest));
  if (length == size) {
    return 1;
  }
  Log(LogLevel::error, "  invalid input length. in=%u, hashLen=%u", length, size);
  return 0;
}

// ---- Threads

void QelPkiInterface::WaitTurn(ThreadKind kind, std::chrono::milliseconds period) {
  // Sleeps for up to period, but wakes as soon as RequestStop marks this kind's thread and
  // notifies threadWake_.
  std::unique_lock lock(threadMutex_);
  threadWake_.wait_for(lock, period, [&] { return StateOf(kind) == threadStopRequested; });
}

std::int64_t QelPkiInterface::TickCount() const { return qel::time::tickCountMs(); }

void QelPkiInterface::Pause(std::chrono::milliseconds duration) const {
  // An injected pause_ replaces the real sleep when one is set.
  if (pause_) {
    pause_(duration);
  } else {
    std::this_thread::sleep_for(duration);
  }
}

int QelPkiInterface::GetThreadState(ThreadKind kind) const { return StateOf(kind); }

// Any kind other than status maps to the watchdog state.
std::atomic<int>& QelPkiInterface::StateOf(ThreadKind kind) {
  return kind == ThreadKind::status ? statusThreadState_ : watchdogState_;
}

const std::atomic<int>& QelPkiInterface::StateOf(ThreadKind kind) const {
  return kind == ThreadKind::status ? statusThreadState_ : watchdogState_;
}

void QelPkiInterface::StatusPollThread() {
  int starting = threadStarting;
  // Only starting moves to running. If a stop was requested before the thread began, the state
  // stays at stop requested, the loop is skipped, and the thread ends at once.
  statusThreadState_.compare_exchange_strong(starting, threadRunning);
  Log(LogLevel::subStep, "Interface: Thread begin (%s)", readerName_.c_str());
  while (statusThreadState_ == threadRunning) {
    if (pollingActive_ != 0) {
      // lockForStateChecks_ decides whether CheckState runs under the interface lock. If taking
      // the lock fails, this round's check is skipped.
      const bool locked = lockForStateChecks_ != 0;
      if (!locked || InterfaceLock() != 0) {
        try {
          // Exceptions from CheckState are logged and caught inside the locked section, so the
          // lock is still released and polling goes on.
          CheckState();
        } catch (const std::exception& e) {
          Log(LogLevel::error, "Interface: CheckState failed: %s", e.what());
        }
        if (locked) {
          InterfaceUnlock();
        }
      }
    }
    WaitTurn(ThreadKind::status, statusPeriod);
  }
  Log(LogLevel::subStep, "Interface: Thread end (%s)", readerName_.c_str());
  EndThread(statusThreadState_);
}

void QelPkiInterface::CommandWatchdogThread() {
  int starting = threadStarting;
  watchdogState_.compare_exchange_strong(starting, threadRunning);
  while (watchdogState_ == threadRunning) {
    WaitTurn(ThreadKind::watchdog, watchdogPeriod);
    const std::int64_t start = commandStartTick_;
    // The start value is read once, so a concurrent zeroing cannot pass the test and then spoil
    // the arithmetic. Example: a start of 10000 with maxCommandTime_ of 5000 fires once the tick
    // passes 15000.
    if (start != 0 && start + maxCommandTime_ < TickCount()) {
      Log(LogLevel::operation, "Interface: Check SendIsoCmd time");
      commandStartTick_ = 0;
      cardReady_ = 0;
      // The callback is copied before the null test and the call, so both use the same value.
      if (const QelPkiStateCallback callback = stateCallback_) {
        callback(session_, 0);
      }
      cardPresent_ = 0;
      ReleaseCard();
      // After firing, the watchdog ends. Its state returns to none while the thread stays
      // joinable, and the next StartCommandWatchdog joins it.
      break;
    }
  }
  EndThread(watchdogState_);
}

void QelPkiInterface::EndThread(std::atomic<int>& state) {
  {
    // Setting the state under threadMutex_ means a waiter cannot miss the change between testing
    // its predicate and going to sleep.
    std::lock_guard lock(threadMutex_);
    state = threadNone;
  }
  threadWake_.notify_all();
}

void QelPkiInterface::RequestStop(ThreadKind kind) {
  {
    std::lock_guard lock(threadMutex_);
    std::atomic<int>& state = StateOf(kind);
    // A thread that is not running keeps none, so a later Init or StartCommandWatchdog can still
    // start one.
    if (state != threadNone) {
      state = threadStopRequested;
    }
  }
  threadWake_.notify_all();
}

void QelPkiInterface::JoinThread(std::thread& thread) {
  if (!thread.joinable()) {
    return;
  }
  // Joining itself would make std::thread::join throw with resource_deadlock_would_occur. A thread
  // that stops its own interface is detached instead.
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();  // a thread that stops its own interface ends by itself
  } else {
    thread.join();
  }
}
