/*
 * Keeps a process-wide, mutex-guarded map from reader names to shared SimCards, which a test fills
 * before opening a session. Init takes the card under its reader name and marks it inserted.
 * pullCard and pushCard take the interface lock to drop or re-detect the card's driver and tell
 * the state callback about the change. SendIsoCmd hands each APDU to the card unchanged.
 * PcScConnect and PcScDisconnect count nesting, so the card is reset only when the outermost
 * connection ends.
 */
#include "support/SimCardInterface.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "pki/ChipCardOs.h"
#include "pki/PkiErrors.h"
#include "pki/QelPki.h"
#include "pki/QelPkiManager.h"

namespace qel::test {

namespace {

std::mutex cardsMutex;
// A function-local static, so the map is built on its first use, whenever that happens.
std::map<std::string, std::shared_ptr<SimCard>>& cards() {
  static std::map<std::string, std::shared_ptr<SimCard>> inserted;
  return inserted;
}

QelPkiInterface* create() { return new SimCardInterface(); }

}  // namespace

void SimCardInterface::registerInterface() {
  QelPkiRegisterInterface(registrationId, create, "SimCard Interface", mediaType, QelPkiManager::modeDirect);
}

void SimCardInterface::insert(const std::string& name, std::shared_ptr<SimCard> card) {
  std::lock_guard lock(cardsMutex);
  if (card == nullptr) {
    cards().erase(name);
  } else {
    // Inserting under a name already in use replaces the card for later Init calls only;
    // interfaces that already hold the old card keep sharing it.
    cards()[name] = std::move(card);
  }
}

SimCardInterface::SimCardInterface() {
  typeName_ = "SimCard";
  readsCards_ = 1;
}

SimCardInterface::~SimCardInterface() {
  StopThreads();
  cardOs_.reset();
}

int SimCardInterface::Init(const char* name, int /*p2*/, int /*p3*/, int* err) {
  readerName_ = name != nullptr ? name : "";
  {
    std::lock_guard lock(cardsMutex);
    const auto found = cards().find(readerName_);
    // The shared_ptr is copied under the lock, so a later insert(name, nullptr) does not take the
    // card away from this interface.
    card_ = found != cards().end() ? found->second : nullptr;
  }
  if (card_ == nullptr) {
    if (err != nullptr) {
      *err = qel::pki::errReaderNotFound;
    }
    return 0;
  }
  // The driver is detected here, and the callback gets 1 only if the card was not already marked
  // present.
  pushCard();
  return 1;
}

int SimCardInterface::SendIsoCmd(const std::uint8_t* command, int length, std::uint8_t* response,
                                 int* responseLength) {
  // The capacity is read before the length is cleared, so every failure below leaves the length at
  // 0.
  const int capacity = *responseLength;
  *responseLength = 0;
  // After pullCard, cardReady_ is 0, so commands fail just as they would on an empty reader.
  if (card_ == nullptr || cardReady_ == 0 || length <= 0) {
    return 0;
  }
  const Bytes answer = card_->transmit(Bytes(command, command + length));
  if (answer.size() > static_cast<std::size_t>(std::max(capacity, 0))) {
    return 0;  // as a reader does with a buffer too small
  }
  std::copy(answer.begin(), answer.end(), response);
  *responseLength = static_cast<int>(answer.size());
  // An answer shorter than a status word, such as a fault with an empty response or a truncation
  // to 1 byte, reports its length but returns 0.
  return *responseLength > 1 ? 1 : 0;
}

int SimCardInterface::PcScConnect() {
  if (card_ == nullptr || cardPresent_ == 0) {
    return 0;
  }
  ++connections_;
  return 1;
}

int SimCardInterface::PcScDisconnect() {
  // With three nested connects, the first two disconnects only count down to 2 and then 1. The
  // third reaches 0 and goes on to the reset check. So does a disconnect without any connect.
  if (connections_ > 0 && --connections_ > 0) {
    return 1;
  }
  const QelPkiManager* manager = QelPkiManager::Instance();
  // With no manager running, the reset is allowed.
  const bool resetAllowed = manager == nullptr || (manager->GetFlags() & QelPkiManager::flagNoChipCardReset) == 0;
  if (card_ != nullptr && IsPinVerified() != 0 && resetAllowed) {
    card_->reset();
  }
  return 1;
}

int SimCardInterface::ResetCard(std::uint8_t* atr, int* atrLength) {
  // This only reports the ATR and never calls SimCard::reset. A pulled card gives no bytes and
  // returns 0.
  const Bytes bytes = card_ != nullptr && cardPresent_ != 0 ? card_->atr() : Bytes{};
  // The ATR is cut to the caller's buffer size.
  const auto length = std::min(bytes.size(), static_cast<std::size_t>(std::max(*atrLength, 0)));
  std::copy_n(bytes.begin(), length, atr);
  *atrLength = static_cast<int>(length);
  return length > 0 ? 1 : 0;
}

void SimCardInterface::pullCard() {
  const InterfaceGuard lock(*this);
  // exchange returns the previous state, so the callback fires only on a real change. Pulling
  // twice reports 0 once.
  const int before = cardPresent_.exchange(0);
  cardReady_ = 0;
  cardOs_.reset();
  // The nesting count starts again from 0 after the card comes back.
  connections_ = 0;
  reportChange(before, 0);
}

void SimCardInterface::pushCard() {
  const InterfaceGuard lock(*this);
  const int before = cardPresent_.exchange(1);
  cardReady_ = 1;
  DetectCardOs();
  reportChange(before, 1);
}

void SimCardInterface::reportChange(int before, int present) {
  if (before != present) {
    // The callback is copied to a local before the null test, and the copy is what gets called.
    if (const QelPkiStateCallback callback = stateCallback_) {
      callback(session_, present);
    }
  }
}

}  // namespace qel::test
