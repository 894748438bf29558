#include "pki/interfaces/PcScInterface.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "pal/Exception.h"
#include "pal/SharedLib.h"
#include "pki/ChipCardOs.h"
#include "pki/PkiErrors.h"
#include "pki/PkiMessages.h"
#include "pki/QelPkiManager.h"
#include "pki/interfaces/PcScLibrary.h"
#include "util/IniFile.h"

namespace message = qel::pki::message;

namespace {

using namespace std::chrono_literals;

constexpr int chipCardMediaType = 2;
constexpr std::size_t maxReaderName = 255;
constexpr std::size_t readerListCapacity = 4096;
constexpr std::size_t statusNameCapacity = 400;
// Up to 60 attempts with 250 ms between them means EstablishContext waits just under 15 seconds
// (59 pauses) for a PC/SC service that has not started yet.
constexpr int contextAttempts = 60;
constexpr auto contextRetryWait = 250ms;
constexpr auto connectWait = 100ms;
constexpr auto commandWait = 40ms;
constexpr auto insertionWait = 500ms;
constexpr DWORD statusChangeTimeoutMs = 1000;
// QueryReaderState counts every status query and writes a polling-level line on the 201st, then
// counts again from zero.
constexpr std::uint32_t statusTraceEvery = 201;
// Failed status queries are logged as errors at most once per 30 seconds, counted across all
// interfaces of the process.
constexpr std::int64_t statusErrorLogGapMs = 30000;
constexpr DWORD anyProtocol = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;

// Stand-in for SCardGetStatusChange when the library lacks it, shared by every interface of
// the process: the card counts as present unless a failed connect says otherwise.
std::atomic<LONG> simulatedResult{SCARD_S_SUCCESS};
// WatchCard reads this in place of a real status query. Connect clears it only for the one
// WatchCard call it makes itself, then sets it again.
std::atomic<DWORD> simulatedEventState{SCARD_STATE_PRESENT};
// When the last failed SCardGetStatusChange was logged (process-wide, TickCount).
constexpr std::int64_t noMark = std::numeric_limits<std::int64_t>::min();
// noMark means nothing has been logged yet, so the first failure passes the time check.
std::atomic<std::int64_t> statusErrorMark{noMark};

// Stand-ins for a library without transactions.
LONG noBeginTransaction(SCARDHANDLE /*card*/) { return SCARD_S_SUCCESS; }
LONG noEndTransaction(SCARDHANDLE /*card*/, DWORD /*disposition*/) { return SCARD_S_SUCCESS; }

// code32 gives the full code for hex logs, and code16 keeps only the low 16 bits: 0x8010000C
// becomes 0x000C, that is 12.
unsigned code32(LONG result) { return static_cast<unsigned>(result); }
int code16(LONG result) { return static_cast<int>(result & 0xFFFF); }

// A context the service no longer serves: pcsc-lite answers a restarted pcscd's old contexts
// with NO_SERVICE (or INVALID_HANDLE), never with SERVICE_STOPPED.
bool serviceGone(LONG result) {
  return result == SCARD_E_SERVICE_STOPPED || result == SCARD_E_NO_SERVICE || result == SCARD_E_INVALID_HANDLE;
}

// A symbol the library lacks leaves the pointer null instead of throwing, so BindFunctions decides
// which gaps are fatal.
template <class Function>
void bind(const qel::SharedLib& library, const char* name, Function& function) {
  try {
    library.resolve(name, function);
  } catch (const qel::Exception&) {
    function = nullptr;
  }
}

std::string cut(const char* text, std::size_t max) {
  // strnlen bounds the scan, so a name without a NUL in its first max bytes is cut to max bytes.
  return text != nullptr ? std::string(text, ::strnlen(text, max)) : std::string();
}

struct Settings {
  std::string library;
  int enabled = 1;
};

// Without a manager instance the defaults stand: the interface is enabled and the library name is
// empty.
Settings readSettings() {
  Settings settings;
  const QelPkiManager* manager = QelPkiManager::Instance();
  if (manager == nullptr) {
    return settings;
  }
  IniFile conf;
  conf.Load(manager->GetConfigPath());
  // A 0 under the PCSC key of the Interfaces section turns the interface off; an absent key counts
  // as 1.
  conf.GetInt("Interfaces", "PCSC", settings.enabled, 1);
  settings.library = qel::pki::ConfiguredPcScLibrary();
  return settings;
}

}  // namespace

QelPkiInterface* CreatePcScInterface() { return new PcScInterface(); }

PcScInterface::PcScInterface(PauseFunction pause) {
  if (pause) {
    SetPauseFunction(std::move(pause));
  }
  typeName_ = "PCSC";
  readsCards_ = 1;
  lockForStateChecks_ = 1;
  BindFunctions();
  // The status thread runs only where the library can report reader changes; otherwise Init and
  // Connect drive the card watch.
  statusThreadEnabled_ = functions_.getStatusChange != nullptr ? 1 : 0;
  // Without a bound library, context_ stays 0 and GetReader returns without listing readers.
  if (functions_.establishContext != nullptr) {
    EstablishContext();
  }
}

PcScInterface::~PcScInterface() {
  // The driver is dropped first, then the card handle and the context are released.
  cardOs_.reset();
  // exchange(0) takes the handle out once, so any given handle is disconnected at most once.
  if (const SCARDHANDLE card = card_.exchange(0); card != 0) {
    functions_.disconnect(card, SCARD_LEAVE_CARD);
  }
  if (context_ != 0) {
    functions_.releaseContext(context_);
  }
  Log(LogLevel::lifecycle, "PCSC: close");
}

void PcScInterface::BindFunctions() {
  QelPkiManager* manager = QelPkiManager::Instance();
  const Settings settings = readSettings();
  // When the interface is disabled or there is no manager, functions_ keeps all its pointers null,
  // which the methods here treat as no library.
  if (manager == nullptr || settings.enabled == 0) {
    return;
  }
  Log(LogLevel::connection, "PCSC: Getting DLLName: %s", settings.library.c_str());
  const qel::SharedLib* library = manager->LoadSharedLibrary(settings.library.c_str());
  if (library == nullptr) {
    Log(LogLevel::error, "PCSC: %s not found", settings.library.c_str());
    return;
  }
  Functions f;
  bind(*library, "SCardEstablishContext", f.establishContext);
  bind(*library, "SCardReleaseContext", f.releaseContext);
  bind(*library, "SCardListReaders", f.listReaders);
  bind(*library, "SCardTransmit", f.transmit);
  bind(*library, "SCardGetStatusChange", f.getStatusChange);
  bind(*library, "SCardStatus", f.status);
  bind(*library, "SCardConnect", f.connect);
  bind(*library, "SCardDisconnect", f.disconnect);
  bind(*library, "SCardReconnect", f.reconnect);
  bind(*library, "SCardBeginTransaction", f.beginTransaction);
  bind(*library, "SCardEndTransaction", f.endTransaction);
  bind(*library, "g_rgSCardT1Pci", f.t1Pci);
  bind(*library, "g_rgSCardT0Pci", f.t0Pci);
  // These functions are needed together. When one is missing none of them is kept, because
  // functions_ is assigned only at the end.
  if (f.establishContext == nullptr || f.releaseContext == nullptr || f.listReaders == nullptr ||
      f.transmit == nullptr || f.status == nullptr || f.connect == nullptr || f.disconnect == nullptr ||
      f.t1Pci == nullptr || f.t0Pci == nullptr) {
    Log(LogLevel::error, "PCSC: a functions not found in dll");
    return;
  }
  if (f.getStatusChange == nullptr) {
    Log(LogLevel::operation, "PCSC: SCardGetStatusChange not available");
  }
  if (f.reconnect == nullptr) {
    Log(LogLevel::operation, "PCSC: SCardReconnect not available");
  }
  if (f.beginTransaction == nullptr || f.endTransaction == nullptr) {
    Log(LogLevel::operation, "PCSC: SCardXXXTransaction functions not available");
    f.beginTransaction = noBeginTransaction;
    f.endTransaction = noEndTransaction;
  }
  // functions_ is assigned in one step: it is either fully bound with the required functions or
  // left untouched.
  functions_ = f;
}

void PcScInterface::EstablishContext() {
  // Only NO_SERVICE is retried, since the service may still be starting. Success or any other
  // error ends the loop.
  for (int attempt = 1; attempt <= contextAttempts; ++attempt) {
    SCARDCONTEXT context = 0;
    const LONG result = functions_.establishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context);
    if (result == SCARD_S_SUCCESS) {
      context_ = context;
      break;
    }
    Log(LogLevel::operation, "PCSC: SCardEstablishContext with err 0x%08x", code32(result));
    if (result != SCARD_E_NO_SERVICE) {
      break;
    }
    if (attempt < contextAttempts) {
      Pause(contextRetryWait);
    }
  }
  // The result is logged either way; a context of 0 here means no attempt succeeded.
  Log(LogLevel::operation, "PCSC: SCardEstablishContext hCtx=0x%lx", static_cast<unsigned long>(context_));
}

// ---- Operations

int PcScInterface::Init(const char* name, int p2, int p3, int* err) {
  // The name is cut to 255 bytes, and it is this copy that Connect and the card watch pass to the
  // library.
  readerName_ = cut(name, maxReaderName);
  Log(LogLevel::operation, "PCSC: Init [%s]", readerName_.c_str());
  pollingActive_ = 1;
  QelPkiInterface::Init(name, p2, p3, err);
  // Without SCardGetStatusChange there is no status thread, so the first presence check is made
  // here, under the interface lock.
  if (functions_.getStatusChange == nullptr) {
    const InterfaceGuard lock(*this);
    CheckState();
  }
  return 1;
}

void PcScInterface::GetReader(QelPkiManager* manager, int registrationId) {
  if (functions_.listReaders == nullptr || manager == nullptr) {
    return;
  }
  Log(LogLevel::operation, "PCSC: GetReader");
  if (readSettings().enabled == 0) {
    Log(LogLevel::operation, "PCSC: disabled ");
    return;
  }
  if (context_ == 0) {
    return;
  }
  // SCardListReaders fills a multi-string: each name ends with a NUL, and an empty name ends the
  // list.
  std::vector<char> names(readerListCapacity, '\0');
  DWORD length = static_cast<DWORD>(names.size());
  if (functions_.listReaders(context_, nullptr, names.data(), &length) == SCARD_S_SUCCESS) {
    // end stops at the reported length and one short of the buffer, so a list that lacks its final
    // NUL is never read past. Example: "A\0B\0\0" with length 5 gives end 5; the loop finds A at 0
    // and B at 2, then stops at the NUL at 4.
    const std::size_t end = std::min<std::size_t>(length, names.size() - 1);
    for (std::size_t at = 0; at < end && names[at] != '\0';) {
      const std::size_t size = ::strnlen(&names[at], end - at);
      const std::string name(&names[at], size);
      manager->AddReader(chipCardMediaType, registrationId, name.c_str(), 0);
      Log(LogLevel::operation, "PCSC: add Reader [%s]", name.c_str());
      at += size + 1;
    }
  }
  Log(LogLevel::operation, "PCSC: GetReader finished");
}

LONG PcScInterface::Connect() {
  LONG result = 1;  // a library without SCardConnect fails every connect
  if (functions_.connect != nullptr) {
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    result = functions_.connect(context_, readerName_.c_str(), SCARD_SHARE_SHARED, anyProtocol, &card, &protocol);
    // card_ holds the new handle on success and 0 otherwise.
    card_ = result == SCARD_S_SUCCESS ? card : 0;
  }
  if (result != SCARD_S_SUCCESS && functions_.getStatusChange == nullptr) {
    // Without a card watch a failed connect is the news of the card's removal. The driver
    // that asked may still be running: the base drops it when its call returns.
    simulatedEventState = 0;
    // With the event state cleared, WatchCard(false) reports a removal if the card was counted
    // present, without dropping the driver. The present bit is restored at once so that a later
    // watch tries to connect again.
    WatchCard(false);
    simulatedEventState = SCARD_STATE_PRESENT;
  }
  return result;
}

int PcScInterface::PcScConnect() {
  // A nested connect only raises the count; the first call made the real connection.
  if (card_ != 0) {
    ++connectCount_;
    return 1;
  }
  Log(LogLevel::connection, "PCSC: PcScConnect");
  const LONG result = Connect();
  if (result != SCARD_S_SUCCESS) {
    connectCount_ = 0;
    card_ = 0;
    Log(LogLevel::tokenInfo, "PCSC: QelPcScConnect failed. err=0x%x", code32(result));
    return 0;
  }
  // A fresh connection starts the count at 1 and begins the transaction, whose result is not
  // checked. The call then waits connectWait (100 ms) before returning.
  connectCount_ = 1;
  functions_.beginTransaction(card_);
  Pause(connectWait);
  return 1;
}

int PcScInterface::PcScDisconnect() {
  // Only the last of nested disconnects releases the card. With the count already 0, a call
  // releases at once.
  if (connectCount_ > 0 && --connectCount_ > 0) {
    return 1;
  }
  DWORD disposition = SCARD_LEAVE_CARD;
  const QelPkiManager* manager = QelPkiManager::Instance();
  // Without a manager the reset is allowed.
  const bool resetAllowed = manager == nullptr || (manager->GetFlags() & QelPkiManager::flagNoChipCardReset) == 0;
  // A card whose PIN was verified is reset as the transaction ends, so the verified state does not
  // outlive the connection. Setting the manager's flagNoChipCardReset keeps the card instead.
  if (IsPinVerified() != 0 && resetAllowed) {
    disposition = SCARD_RESET_CARD;
    Log(LogLevel::connection, "PCSC: With Reset");
  }
  if (const SCARDHANDLE card = card_.exchange(0); card != 0) {
    functions_.endTransaction(card, disposition);
    // The transaction ends with the chosen disposition; the disconnect itself always leaves the
    // card as it is.
    functions_.disconnect(card, SCARD_LEAVE_CARD);
  }
  Log(LogLevel::connection, "PCSC: PcScDisconnect");
  connectCount_ = 0;
  return 1;
}

int PcScInterface::SendIsoCmd(const std::uint8_t* command, int length, std::uint8_t* response,
                              int* responseLength) {
  if (responseLength == nullptr) {
    return 0;
  }
  // *responseLength carries the buffer's capacity in and the received length out. It is zeroed
  // first, so every early return reports nothing received.
  const int capacity = std::max(*responseLength, 0);
  *responseLength = 0;
  const SCARDHANDLE card = card_;
  // The card watch sets cardReady_ on insertion and clears it on removal, so commands only go to a
  // card the watch has seen.
  if (functions_.transmit == nullptr || cardReady_ == 0 || card == 0 || command == nullptr || length <= 0 ||
      response == nullptr) {
    return 0;
  }
  // Without a driver, or with one that is not T=0, commands go out with the T=1 protocol header.
  const bool t0 = cardOs_ != nullptr && cardOs_->IsT0() != 0;
  // The watchdog covers the transmit alone, not the pause that follows it.
  StartCommandWatchdog();
  DWORD received = static_cast<DWORD>(capacity);
  const LONG result = functions_.transmit(card, t0 ? functions_.t0Pci : functions_.t1Pci, command,
                                          static_cast<DWORD>(length), nullptr, response, &received);
  StopCommandWatchdog();
  Pause(commandWait);
  if (result != SCARD_S_SUCCESS) {
    std::printf("PCSC: SendIsoCmd err %d\n", code16(result));
    received = 0;
  }
  *responseLength = static_cast<int>(std::min(received, static_cast<DWORD>(capacity)));
  // Success needs at least two bytes, the room for the SW1 SW2 status word that ends an ISO 7816
  // response.
  return *responseLength > 1 ? 1 : 0;
}

int PcScInterface::IsStatePollingSupported(int* out) {
  if (out != nullptr) {
    *out = functions_.getStatusChange != nullptr ? 1 : 0;
  }
  return 1;
}

int PcScInterface::Logout(int /*certNr*/, int* err) {
  LONG result = SCARD_S_SUCCESS;  // a library without SCardReconnect has nothing to log out
  if (functions_.reconnect != nullptr) {
    DWORD protocol = 0;
    result = functions_.reconnect(card_, SCARD_SHARE_SHARED, anyProtocol, SCARD_LEAVE_CARD, &protocol);
  }
  // Only the low 16 bits of the result are logged.
  Log(LogLevel::operation, "PCSC: Logout ret=%08x", static_cast<unsigned>(code16(result)));
  if (result != SCARD_S_SUCCESS) {
    qel::pki::setErr(err, qel::pki::errNoCardConnection);
    SetError<message::cardNotReadable>();
    return 0;
  }
  return 1;
}

int PcScInterface::InterfaceUnlock() {
  // The base unlock runs even when ending the transaction failed; only the answer reports that
  // failure.
  int answer = 1;
  if (const SCARDHANDLE card = card_; card != 0) {
    const LONG result = functions_.endTransaction(card, SCARD_LEAVE_CARD);
    if (result != SCARD_S_SUCCESS) {
      Log(LogLevel::error, "PCSC: QelPcScEndTransaction with err %08x\n", code32(result));
      answer = 0;
    }
  }
  QelPkiInterface::InterfaceUnlock();
  return answer;
}

int PcScInterface::ResetCard(std::uint8_t* atr, int* atrLength) {
  if (atrLength == nullptr) {
    return 0;
  }
  // As in SendIsoCmd, *atrLength is the capacity going in and the copied length coming out, and it
  // is 0 after any failure.
  const int capacity = std::max(*atrLength, 0);
  *atrLength = 0;
  std::array<BYTE, atrCapacity> bytes{};
  DWORD length = bytes.size();
  std::array<char, statusNameCapacity> name{};
  DWORD nameLength = name.size();
  DWORD state = 0;
  DWORD protocol = 0;
  // The ATR is read with SCardStatus on the current handle; the card itself is not reset here.
  const LONG result = Status(name.data(), &nameLength, &state, &protocol, bytes.data(), &length);
  if (result != SCARD_S_SUCCESS || atr == nullptr) {
    Log(LogLevel::error, "PCSC: ResetCard err %d", code16(result));
    return 0;
  }
  // The copy is bounded by the reported length, the local buffer and the caller's capacity. For
  // example, a 19-byte ATR with a capacity of 16 yields 16 bytes.
  const auto copied = std::min({static_cast<std::size_t>(length), bytes.size(), static_cast<std::size_t>(capacity)});
  std::copy_n(bytes.begin(), copied, atr);
  *atrLength = static_cast<int>(copied);
  return 1;
}

void PcScInterface::ReleaseCard() {
  // exchange(0) lets at most one caller disconnect a given handle.
  if (const SCARDHANDLE card = card_.exchange(0); card != 0 && functions_.disconnect != nullptr) {
    functions_.disconnect(card, SCARD_LEAVE_CARD);
  }
}

// ---- The card watch

void PcScInterface::CheckState() { WatchCard(true); }

void PcScInterface::WatchCard(bool mayDropDriver) {
  if (functions_.connect == nullptr) {
    return;  // nothing bound: no card to watch
  }
  SCARD_READERSTATE state{};
  state.szReader = readerName_.c_str();
  // SCARD_STATE_UNAWARE makes SCardGetStatusChange report the current state at once instead of
  // waiting for a change.
  state.dwCurrentState = SCARD_STATE_UNAWARE;
  LONG result = SCARD_S_SUCCESS;
  if (functions_.getStatusChange != nullptr) {
    result = QueryReaderState(state);
  } else {
    result = simulatedResult;
    state.dwEventState = simulatedEventState;
  }
  // A lost reader becomes a removal only while the card is counted present; otherwise the error
  // ends the check.
  if (result == SCARD_E_NO_READERS_AVAILABLE && cardPresent_ != 0) {
    result = SCARD_S_SUCCESS;  // the reader is gone, and the card with it
    state.dwEventState = 0;
  }
  // Any other failure leaves the state as it was, and the next check tries again.
  if (result != SCARD_S_SUCCESS) {
    return;
  }
  int present = (state.dwEventState & SCARD_STATE_PRESENT) != 0 ? 1 : 0;
  if ((state.dwEventState & SCARD_STATE_EXCLUSIVE) != 0) {
    present = cardPresent_;  // another process holds the card: no news about it
  }
  // Nothing further happens unless presence changed.
  if (present == cardPresent_) {
    return;
  }
  if (present != 0) {
    // On insertion the card is connected, given insertionWait, marked ready and held in a
    // transaction while the driver is detected. A failed connect turns the insertion into no card.
    if (Connect() != SCARD_S_SUCCESS) {
      present = 0;
      Log(LogLevel::tokenInfo, "PCSC: QelPcScConnect failed");
    } else {
      Log(LogLevel::tokenInfo, "PCSC: CheckState steckt");
      Pause(insertionWait);
      cardReady_ = 1;
      if (const LONG begun = functions_.beginTransaction(card_); begun != SCARD_S_SUCCESS) {
        Log(LogLevel::error, "PCSC: ScardBeginTransaction with error 0x%08x", code32(begun));
      }
      DetectCardOs();
      // A driver that connected during detection has released the card already.
      if (const SCARDHANDLE card = card_.exchange(0); card != 0) {
        if (const LONG ended = functions_.endTransaction(card, SCARD_LEAVE_CARD); ended != SCARD_S_SUCCESS) {
          Log(LogLevel::error, "PCSC: ScardEndTransaction with error 0x%08x", code32(ended));
        }
        functions_.disconnect(card, SCARD_LEAVE_CARD);
      }
    }
  } else {
    // On removal, commands are refused from now on and card_ is cleared.
    cardReady_ = 0;
    Log(LogLevel::tokenInfo, "PCSC: CheckState gezogen");
    card_ = 0;
    // Connect calls this with mayDropDriver false, so the driver that asked stays alive until its
    // own call returns.
    if (mayDropDriver) {
      cardOs_.reset();
    }
  }
  // present may have fallen back to 0 after a failed connect; it then equals cardPresent_ and
  // nothing is reported.
  if (present != cardPresent_) {
    if (const QelPkiStateCallback callback = stateCallback_) {
      callback(session_, present);
    }
    cardPresent_ = present;
  }
}

LONG PcScInterface::QueryReaderState(SCARD_READERSTATE& state) {
  LONG result = SCARD_S_SUCCESS;
  // The second pass runs only when the first found the service gone and a new context could be
  // made. The query is then repeated on the new context.
  for (int pass = 0; pass < 2; ++pass) {
    result = functions_.getStatusChange(context_, statusChangeTimeoutMs, &state, 1);
    Log(LogLevel::traffic, "CheckState: err=0x%08x EventState=0x%08lx", code32(result),
        static_cast<unsigned long>(state.dwEventState));
    if (++statusTick_ >= statusTraceEvery) {
      Log(LogLevel::polling, "QelPcScGetStatusChange err=0x%08x state=0x%08lx\n", code32(result),
          static_cast<unsigned long>(state.dwEventState));
      statusTick_ = 0;
    }
    if (result != SCARD_S_SUCCESS) {
      LogStatusError(result);
    }
    if (!serviceGone(result)) {
      break;
    }
    SCARDCONTEXT fresh = 0;
    const LONG established = functions_.establishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &fresh);
    Log(LogLevel::operation, "QelPcScEstablishContext err=0x%08x", code32(established));
    if (established != SCARD_S_SUCCESS) {
      break;
    }
    // The old context is released only once a new one exists, so a failed re-establish keeps the
    // old context_.
    if (context_ != 0) {
      functions_.releaseContext(context_);
    }
    context_ = fresh;
  }
  // The result of the last query is returned. When the service was gone and no new context could
  // be made, that result is the service error.
  return result;
}

void PcScInterface::LogStatusError(LONG result) {
  const std::int64_t now = TickCount();
  // The load and the compare_exchange let only one of several threads that find the gap elapsed
  // write the log line; a thread that loses the exchange stays silent. Example: with the last log
  // at 10000 ms, a failure at 35000 ms gives 25000, below 30000, so nothing is logged; at 40000 it
  // logs and the mark becomes 40000.
  std::int64_t mark = statusErrorMark;
  if (mark != noMark && now - mark < statusErrorLogGapMs) {
    return;
  }
  if (statusErrorMark.compare_exchange_strong(mark, now)) {
    Log(LogLevel::error, "QelPcScGetStatusChange err=0x%08x", code32(result));
  }
}

// ---- The library's functions

LONG PcScInterface::ListReaders(char* readers, DWORD* length) {
  // Without the function the call answers SCARD_E_NO_SERVICE, as every wrapper below does.
  return functions_.listReaders != nullptr ? functions_.listReaders(context_, nullptr, readers, length)
                                           : SCARD_E_NO_SERVICE;
}

LONG PcScInterface::GetStatusChange(DWORD timeoutMs, SCARD_READERSTATE* states, DWORD count) {
  return functions_.getStatusChange != nullptr ? functions_.getStatusChange(context_, timeoutMs, states, count)
                                               : SCARD_E_NO_SERVICE;
}

LONG PcScInterface::Status(char* readerName, DWORD* nameLength, DWORD* state, DWORD* protocol, BYTE* atr,
                           DWORD* atrLength) {
  // Status asks about card_, so it reports on the handle held at the time of the call.
  return functions_.status != nullptr
             ? functions_.status(card_, readerName, nameLength, state, protocol, atr, atrLength)
             : SCARD_E_NO_SERVICE;
}

LONG PcScInterface::TransmitT0(const std::uint8_t* command, DWORD length, std::uint8_t* response,
                               DWORD* responseLength) {
  return Transmit(functions_.t0Pci, command, length, response, responseLength);
}

LONG PcScInterface::TransmitT1(const std::uint8_t* command, DWORD length, std::uint8_t* response,
                               DWORD* responseLength) {
  return Transmit(functions_.t1Pci, command, length, response, responseLength);
}

LONG PcScInterface::Transmit(const SCARD_IO_REQUEST* pci, const std::uint8_t* command, DWORD length,
                             std::uint8_t* response, DWORD* responseLength) {
  // Both transmit wrappers use card_ as it is at the time of the call and pass no receive PCI.
  return functions_.transmit != nullptr
             ? functions_.transmit(card_, pci, command, length, nullptr, response, responseLength)
             : SCARD_E_NO_SERVICE;
}
