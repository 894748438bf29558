// A PC/SC library for tests, exporting pcsc-lite's functions with pcsc-lite's types: readers
// and cards are what the test puts in through the control functions (FakePcscControl.h).
// Built three times: complete, without SCardGetStatusChange (QEL_FAKE_PCSC_NO_STATUS_CHANGE)
// and without the transaction functions (QEL_FAKE_PCSC_NO_TRANSACTIONS).
//
// It answers as pcsc-lite does where the PC/SC interface looks: SCardGetStatusChange returns
// at once when the state differs from the caller's, a T=0 request to a T=1 card is
// SCARD_E_PROTO_MISMATCH, a second SCardEndTransaction is SCARD_E_NOT_TRANSACTED, a context
// made before a service restart is dead for ever. It never blocks: a transaction held by
// another handle is SCARD_E_SHARING_VIOLATION.
#include <winscard.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/fakes/FakePcscControl.h"

extern "C" {
// The protocol control blocks that pcsc-lite exports for callers to pass as sendPci; SCardTransmit
// compares their dwProtocol with the protocol chosen at connect.
const SCARD_IO_REQUEST g_rgSCardT0Pci = {SCARD_PROTOCOL_T0, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardT1Pci = {SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardRawPci = {SCARD_PROTOCOL_RAW, sizeof(SCARD_IO_REQUEST)};
}

namespace {

using qel::test::CardEndpoint;

// Readers live until fakePcscReset. card is the caller's endpoint, and heldElsewhere stands for an
// exclusive hold by another process that no handle here shows.
struct Reader {
  std::string name;
  CardEndpoint* card = nullptr;
  bool heldElsewhere = false;
  DWORD changes = 0;  // reported in the upper 16 bits of the event state, as pcsc-lite does
};

// card is the endpoint present at connect. checkHandle compares it with the reader's current card,
// so a removal or a different card makes the handle fail with SCARD_W_REMOVED_CARD, and putting
// the same endpoint back makes it pass again.
struct Handle {
  SCARDCONTEXT context = 0;
  std::string reader;
  CardEndpoint* card = nullptr;  // the card connected to
  DWORD protocol = 0;
  bool exclusive = false;
  bool inTransaction = false;
};

// times counts the forced answers left: 0 means spent, and a negative count is never decremented,
// so it forces every call.
struct Forced {
  LONG result = 0;
  int times = 0;
};

// nextId feeds both contexts and card handles, so no context id ever equals a handle id.
// serviceRun is a run number raised by each start and each reset.
struct State {
  std::mutex mutex;
  std::vector<Reader> readers;
  std::map<SCARDCONTEXT, int> contexts;  // -> the service run it was made in
  std::map<SCARDHANDLE, Handle> handles;
  bool serviceRunning = true;
  int serviceRun = 1;
  LONG nextId = 0x1000;
  std::map<std::string, Forced> forced;
  std::vector<std::string> calls;
};

State& state() {
  static State s;
  return s;
}

// Gives the log names, such as "SCardDisconnect(reset)"; an unknown disposition logs "?".
const char* dispositionName(DWORD disposition) {
  switch (disposition) {
    case SCARD_LEAVE_CARD:
      return "leave";
    case SCARD_RESET_CARD:
      return "reset";
    case SCARD_UNPOWER_CARD:
      return "unpower";
    case SCARD_EJECT_CARD:
      return "eject";
    default:
      return "?";
  }
}

// Called with the state locked: logs the call and answers a forced result.
std::optional<LONG> enter(State& s, const char* function, const std::string& detail = {}) {
  // Every entry is logged before any argument is checked, including calls that are then forced or
  // fail.
  s.calls.push_back(detail.empty() ? std::string(function) : std::string(function) + "(" + detail + ")");
  const auto f = s.forced.find(function);
  // With times 2, the first two calls answer the forced result and leave times at 0; the third
  // call goes on normally.
  if (f == s.forced.end() || f->second.times == 0) {
    return std::nullopt;
  }
  if (f->second.times > 0) {
    --f->second.times;
  }
  return f->second.result;
}

// The order decides the answer. A stopped service wins over an unknown context, and a context from
// an earlier run answers SCARD_E_NO_SERVICE rather than SCARD_E_INVALID_HANDLE: a context made in
// run 1 stays dead after a stop and a start (run 2).
LONG checkContext(const State& s, SCARDCONTEXT context) {
  if (!s.serviceRunning) {
    return SCARD_E_NO_SERVICE;
  }
  const auto c = s.contexts.find(context);
  if (c == s.contexts.end()) {
    return SCARD_E_INVALID_HANDLE;
  }
  return c->second == s.serviceRun ? SCARD_S_SUCCESS : SCARD_E_NO_SERVICE;
}

// A null name finds nothing, which the callers turn into SCARD_E_UNKNOWN_READER.
Reader* findReader(State& s, const char* name) {
  if (name == nullptr) {
    return nullptr;
  }
  for (Reader& r : s.readers) {
    if (r.name == name) {
      return &r;
    }
  }
  return nullptr;
}

// The handle's record when it and its card are still good; else the reason in result.
Handle* checkHandle(State& s, SCARDHANDLE card, LONG& result) {
  // Checks in order that the handle is known, that its context is alive and that its reader still
  // holds the same card endpoint.
  const auto h = s.handles.find(card);
  if (h == s.handles.end()) {
    result = SCARD_E_INVALID_HANDLE;
    return nullptr;
  }
  result = checkContext(s, h->second.context);
  if (result != SCARD_S_SUCCESS) {
    return nullptr;
  }
  const Reader* reader = findReader(s, h->second.reader.c_str());
  if (reader == nullptr || reader->card != h->second.card) {
    result = SCARD_W_REMOVED_CARD;
    return nullptr;
  }
  return &h->second;
}

// The protocols the ATR offers, first offered first (none given: T=0).
std::vector<DWORD> offeredProtocols(const std::vector<std::uint8_t>& atr) {
  // Walks the interface bytes of ISO 7816-3, starting after TS. The high nibble of T0 or of each
  // TD says which of TA, TB, TC and TD follow, and a TD's low nibble names a protocol. For 3B 80
  // 01, the first step reads 80, finds only TD at index 2 and takes T=1 from 01; the next step
  // finds no TD and stops.
  std::vector<DWORD> protocols;
  std::size_t at = 1;
  while (at < atr.size()) {
    const std::uint8_t y = atr[at] >> 4;
    at += 1 + ((y & 1) != 0) + ((y & 2) != 0) + ((y & 4) != 0);  // TA, TB, TC
    if ((y & 8) == 0 || at >= atr.size()) {
      break;
    }
    const int t = atr[at] & 0x0F;  // TD: the protocol of the next group
    // Protocols other than T=0 and T=1 are skipped, and a protocol named twice is kept once, at
    // its first place.
    const DWORD protocol = t == 0 ? SCARD_PROTOCOL_T0 : t == 1 ? SCARD_PROTOCOL_T1 : 0;
    if (protocol != 0 && std::find(protocols.begin(), protocols.end(), protocol) == protocols.end()) {
      protocols.push_back(protocol);
    }
  }
  // An ATR without any TD, such as 3B 00, offers T=0, the ISO 7816-3 default.
  if (protocols.empty()) {
    protocols.push_back(SCARD_PROTOCOL_T0);
  }
  return protocols;
}

// A reset calls the endpoint's reset. Unpower and eject both power the card off and on again, and
// the card stays in its reader; leave does nothing.
void applyDisposition(CardEndpoint* card, DWORD disposition) {
  if (card == nullptr) {
    return;
  }
  if (disposition == SCARD_RESET_CARD) {
    card->reset();
  } else if (disposition == SCARD_UNPOWER_CARD || disposition == SCARD_EJECT_CARD) {
    card->powerOff();
    card->powerOn();
  }
}

}  // namespace

// ---- pcsc-lite's functions

extern "C" {

// scope and the reserved arguments are ignored. The context records the current service run.
LONG SCardEstablishContext(DWORD /*scope*/, LPCVOID /*reserved1*/, LPCVOID /*reserved2*/, LPSCARDCONTEXT context) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (const auto forced = enter(s, "SCardEstablishContext")) {
    return *forced;
  }
  if (!s.serviceRunning) {
    return SCARD_E_NO_SERVICE;
  }
  *context = s.nextId++;
  s.contexts[*context] = s.serviceRun;
  return SCARD_S_SUCCESS;
}

// The result is taken before the erase, so a dead context is still removed but answers its error.
// Every card handle of the context is dropped without any disposition reaching its card.
LONG SCardReleaseContext(SCARDCONTEXT context) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (const auto forced = enter(s, "SCardReleaseContext")) {
    return *forced;
  }
  const LONG result = checkContext(s, context);
  s.contexts.erase(context);
  std::erase_if(s.handles, [&](const auto& h) { return h.second.context == context; });
  return result;
}

// Skips enter, so this call is neither logged nor forceable.
LONG SCardIsValidContext(SCARDCONTEXT context) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return checkContext(s, context);
}

// The names go out as a multi-string: readers "A" and "B" give A, NUL, B, NUL, NUL, five bytes.
// *length is the room going in and the needed size coming out; a null readers buffer only asks for
// the size.
LONG SCardListReaders(SCARDCONTEXT context, LPCSTR /*groups*/, LPSTR readers, LPDWORD length) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (const auto forced = enter(s, "SCardListReaders")) {
    return *forced;
  }
  if (const LONG result = checkContext(s, context); result != SCARD_S_SUCCESS) {
    return result;
  }
  if (s.readers.empty()) {
    return SCARD_E_NO_READERS_AVAILABLE;
  }
  std::string list;
  for (const Reader& r : s.readers) {
    list += r.name;
    list += '\0';
  }
  list += '\0';
  const DWORD room = *length;
  *length = static_cast<DWORD>(list.size());
  if (readers == nullptr) {
    return SCARD_S_SUCCESS;
  }
  if (room < list.size()) {
    return SCARD_E_INSUFFICIENT_BUFFER;
  }
  std::memcpy(readers, list.data(), list.size());
  return SCARD_S_SUCCESS;
}

#ifndef QEL_FAKE_PCSC_NO_STATUS_CHANGE
// timeout is ignored and the call never blocks: when nothing has changed it answers
// SCARD_E_TIMEOUT at once. Only the first entry's reader name is logged.
LONG SCardGetStatusChange(SCARDCONTEXT context, DWORD /*timeout*/, SCARD_READERSTATE* states, DWORD count) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (const auto forced = enter(s, "SCardGetStatusChange", count > 0 ? states[0].szReader : "")) {
    return *forced;
  }
  if (const LONG result = checkContext(s, context); result != SCARD_S_SUCCESS) {
    return result;
  }
  if (s.readers.empty()) {
    return SCARD_E_NO_READERS_AVAILABLE;
  }
  bool changed = false;
  for (DWORD i = 0; i < count; ++i) {
    SCARD_READERSTATE& rs = states[i];
    const Reader* reader = findReader(s, rs.szReader);
    if (reader == nullptr) {
      rs.dwEventState = SCARD_STATE_UNKNOWN | SCARD_STATE_CHANGED;
      // Entries before the unknown reader are already filled in; those after it keep their old
      // values.
      return SCARD_E_UNKNOWN_READER;
    }
    DWORD event = reader->card != nullptr ? SCARD_STATE_PRESENT : SCARD_STATE_EMPTY;
    // A reader counts as in use while any handle is connected to it, whichever context made the
    // handle.
    const bool inUse = std::any_of(s.handles.begin(), s.handles.end(),
                                   [&](const auto& h) { return h.second.reader == reader->name; });
    if (inUse) {
      event |= SCARD_STATE_INUSE;
    }
    if (reader->heldElsewhere) {
      event |= SCARD_STATE_EXCLUSIVE | SCARD_STATE_INUSE;
    }
    rs.cbAtr = 0;
    if (reader->card != nullptr) {
      const std::vector<std::uint8_t> atr = reader->card->atr();
      rs.cbAtr = static_cast<DWORD>(std::min<std::size_t>(atr.size(), MAX_ATR_SIZE));
      std::copy_n(atr.begin(), rs.cbAtr, rs.rgbAtr);
    }
    // A change is a difference in the low 16 state bits or in the counter in the upper 16 bits.
    // With one insertion so far and no handles, a caller passing SCARD_STATE_PRESENT | 1 << 16
    // sees no change; passing 0 always differs, since PRESENT or EMPTY is always set.
    if ((event & 0xFFFF) != (rs.dwCurrentState & 0xFFFF) || (rs.dwCurrentState >> 16) != reader->changes) {
      event |= SCARD_STATE_CHANGED;
      changed = true;
    }
    rs.dwEventState = event | (reader->changes << 16);
  }
  return changed ? SCARD_S_SUCCESS : SCARD_E_TIMEOUT;
}
#endif

// An outside hold or any exclusive handle refuses every connect, and an exclusive request is
// refused while any handle is connected; shared requests can share the reader.
LONG SCardConnect(SCARDCONTEXT context, LPCSTR readerName, DWORD share, DWORD protocols, LPSCARDHANDLE card,
                  LPDWORD activeProtocol) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (const auto forced = enter(s, "SCardConnect", readerName != nullptr ? readerName : "")) {
    return *forced;
  }
  if (const LONG result = checkContext(s, context); result != SCARD_S_SUCCESS) {
    return result;
  }
  Reader* reader = findReader(s, readerName);
  if (reader == nullptr) {
    return SCARD_E_UNKNOWN_READER;
  }
  if (reader->card == nullptr) {
    return SCARD_E_NO_SMARTCARD;
  }
  const bool others = std::any_of(s.handles.begin(), s.handles.end(),
                                  [&](const auto& h) { return h.second.reader == reader->name; });
  const bool othersExclusive = std::any_of(s.handles.begin(), s.handles.end(), [&](const auto& h) {
    return h.second.reader == reader->name && h.second.exclusive;
  });
  if (reader->heldElsewhere || othersExclusive || (share == SCARD_SHARE_EXCLUSIVE && others)) {
    return SCARD_E_SHARING_VIOLATION;
  }
  // The first protocol in ATR order that the caller allows wins. An ATR offering T=0 then T=1,
  // asked for both, gives T=0; a T=1-only card asked for T=0 gives SCARD_E_PROTO_MISMATCH.
  DWORD chosen = 0;
  for (const DWORD offered : offeredProtocols(reader->card->atr())) {
    if ((protocols & offered) != 0) {
      chosen = offered;
      break;
    }
  }
  if (chosen == 0) {
    return SCARD_E_PROTO_MISMATCH;
  }
  *card = s.nextId++;
  s.handles[*card] = Handle{context, reader->name, reader->card, chosen, share == SCARD_SHARE_EXCLUSIVE, false};
  *activeProtocol = chosen;
  return SCARD_S_SUCCESS;
}

// share and protocols are ignored: the handle keeps its protocol, and only the disposition reaches
// the card.
LONG SCardReconnect(SCARDHANDLE card, DWORD /*share*/, DWORD /*protocols*/, DWORD initialization,
                    LPDWORD activeProtocol) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (const auto forced = enter(s, "SCardReconnect", dispositionName(initialization))) {
    return *forced;
  }
  LONG result = SCARD_S_SUCCESS;
  Handle* handle = checkHandle(s, card, result);
  if (handle == nullptr) {
    return result;
  }
  applyDisposition(handle->card, initialization);
  if (activeProtocol != nullptr) {
    *activeProtocol = handle->protocol;
  }
  return SCARD_S_SUCCESS;
}

// The handle is removed whatever checkHandle says, and the disposition reaches the card only while
// the handle is still good. A removed card counts as success; a dead context answers its error
// after the handle is gone.
LONG SCardDisconnect(SCARDHANDLE card, DWORD disposition) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (const auto forced = enter(s, "SCardDisconnect", dispositionName(disposition))) {
    return *forced;
  }
  const auto h = s.handles.find(card);
  if (h == s.handles.end()) {
    return SCARD_E_INVALID_HANDLE;
  }
  LONG result = SCARD_S_SUCCESS;
  if (checkHandle(s, card, result) != nullptr) {
    applyDisposition(h->second.card, disposition);
  }
  s.handles.erase(h);
  return result == SCARD_W_REMOVED_CARD ? SCARD_S_SUCCESS : result;
}

#ifndef QEL_FAKE_PCSC_NO_TRANSACTIONS
// A transaction is one flag per handle, not a count: beginning twice on the same handle succeeds,
// and one end clears it. Only transactions of other handles on the same reader are checked here,
// not an outside hold.
LONG SCardBeginTransaction(SCARDHANDLE card) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (const auto forced = enter(s, "SCardBeginTransaction")) {
    return *forced;
  }
  LONG result = SCARD_S_SUCCESS;
  Handle* handle = checkHandle(s, card, result);
  if (handle == nullptr) {
    return result;
  }
  const bool heldByOther = std::any_of(s.handles.begin(), s.handles.end(), [&](const auto& h) {
    return h.first != card && h.second.reader == handle->reader && h.second.inTransaction;
  });
  if (heldByOther) {
    return SCARD_E_SHARING_VIOLATION;  // pcsc-lite would wait here for ever
  }
  handle->inTransaction = true;
  return SCARD_S_SUCCESS;
}

LONG SCardEndTransaction(SCARDHANDLE card, DWORD disposition) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (const auto forced = enter(s, "SCardEndTransaction", dispositionName(disposition))) {
    return *forced;
  }
  LONG result = SCARD_S_SUCCESS;
  Handle* handle = checkHandle(s, card, result);
  if (handle == nullptr) {
    return result;
  }
  // The flag is cleared before the disposition is applied, so a second end finds it clear and
  // answers SCARD_E_NOT_TRANSACTED.
  if (!handle->inTransaction) {
    return SCARD_E_NOT_TRANSACTED;
  }
  handle->inTransaction = false;
  applyDisposition(handle->card, disposition);
  return SCARD_S_SUCCESS;
}
#endif

// Every out-parameter is optional. The name goes out as a multi-string, so "Reader A" needs 10
// bytes: eight characters and two NULs. A name buffer that is too small returns before state,
// protocol and ATR are written.
LONG SCardStatus(SCARDHANDLE card, LPSTR readerName, LPDWORD nameLength, LPDWORD cardState, LPDWORD protocol,
                 LPBYTE atr, LPDWORD atrLength) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (const auto forced = enter(s, "SCardStatus")) {
    return *forced;
  }
  LONG result = SCARD_S_SUCCESS;
  const Handle* handle = checkHandle(s, card, result);
  if (handle == nullptr) {
    return result;
  }
  const std::vector<std::uint8_t> bytes = handle->card->atr();
  if (nameLength != nullptr) {
    const DWORD room = *nameLength;
    *nameLength = static_cast<DWORD>(handle->reader.size() + 2);
    if (readerName != nullptr) {
      if (room < *nameLength) {
        return SCARD_E_INSUFFICIENT_BUFFER;
      }
      std::memcpy(readerName, handle->reader.c_str(), handle->reader.size() + 1);
      readerName[handle->reader.size() + 1] = '\0';
    }
  }
  // Reported the same way every time, whatever dispositions were applied.
  if (cardState != nullptr) {
    *cardState = SCARD_PRESENT | SCARD_POWERED | SCARD_NEGOTIABLE | SCARD_SPECIFIC;
  }
  if (protocol != nullptr) {
    *protocol = handle->protocol;
  }
  if (atrLength != nullptr) {
    const DWORD room = *atrLength;
    *atrLength = static_cast<DWORD>(bytes.size());
    if (atr != nullptr) {
      if (room < bytes.size()) {
        return SCARD_E_INSUFFICIENT_BUFFER;
      }
      std::copy(bytes.begin(), bytes.end(), atr);
    }
  }
  return SCARD_S_SUCCESS;
}

// receivePci is ignored. A null sendPci counts as protocol 0 and so never matches a handle's
// protocol; the log shows any request other than T=0 as "T1".
LONG SCardTransmit(SCARDHANDLE card, const SCARD_IO_REQUEST* sendPci, LPCBYTE command, DWORD length,
                   SCARD_IO_REQUEST* /*receivePci*/, LPBYTE response, LPDWORD responseLength) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  const DWORD requested = sendPci != nullptr ? sendPci->dwProtocol : 0;
  if (const auto forced = enter(s, "SCardTransmit", requested == SCARD_PROTOCOL_T0 ? "T0" : "T1")) {
    return *forced;
  }
  LONG result = SCARD_S_SUCCESS;
  const Handle* handle = checkHandle(s, card, result);
  if (handle == nullptr) {
    return result;
  }
  if (requested != handle->protocol) {
    return SCARD_E_PROTO_MISMATCH;
  }
  const std::vector<std::uint8_t> answer = handle->card->transmit(std::vector<std::uint8_t>(command, command + length));
  // An endpoint that returns no bytes stands for a mute card.
  if (answer.empty()) {
    return SCARD_E_NOT_TRANSACTED;  // a mute card
  }
  // *responseLength gets the answer's size even when the room is too small, so the caller learns
  // the size it needs.
  const DWORD room = *responseLength;
  *responseLength = static_cast<DWORD>(answer.size());
  if (room < answer.size()) {
    return SCARD_E_INSUFFICIENT_BUFFER;
  }
  std::copy(answer.begin(), answer.end(), response);
  return SCARD_S_SUCCESS;
}

// ---- Control

void fakePcscReset() {
  // Contexts and handles are dropped outright, so their old ids answer SCARD_E_INVALID_HANDLE; the
  // readers go too, and with them the card pointers they held.
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.readers.clear();
  s.contexts.clear();
  s.handles.clear();
  s.serviceRunning = true;
  ++s.serviceRun;
  s.forced.clear();
  s.calls.clear();
}

// A name already present is ignored, so reader names stay unique and findReader's first match is
// the only one.
void fakePcscAddReader(const char* reader) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (findReader(s, reader) == nullptr) {
    s.readers.push_back(Reader{reader, nullptr, false, 0});
  }
}

// An unknown reader is ignored. The counter rises even when the same card goes in again, so
// SCardGetStatusChange reports a change; handles to any earlier card fail from now on.
void fakePcscInsertCard(const char* reader, CardEndpoint* card) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (Reader* r = findReader(s, reader)) {
    r->card = card;
    ++r->changes;
  }
}

void fakePcscRemoveCard(const char* reader) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (Reader* r = findReader(s, reader)) {
    r->card = nullptr;
    ++r->changes;
  }
}

// Setting and clearing both count as a change. Existing handles are not touched; only new connects
// are refused.
void fakePcscSetExclusive(const char* reader, int held) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (Reader* r = findReader(s, reader)) {
    r->heldElsewhere = held != 0;
    ++r->changes;
  }
}

// Contexts are kept, but checkContext answers SCARD_E_NO_SERVICE for all of them, and new contexts
// are refused.
void fakePcscStopService() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.serviceRunning = false;
}

// Starts a new run: contexts of earlier runs stay dead and those made from now on work. Called
// without a stop before it, it still kills the existing contexts.
void fakePcscStartService() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.serviceRunning = true;
  ++s.serviceRun;
}

// A new call for the same function replaces the earlier one; times 0 stores a spent entry, which
// enter ignores. result is narrowed to LONG.
void fakePcscForceResult(const char* function, long result, int times) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.forced[function] = Forced{result, times};
}

void fakePcscCalls(std::vector<std::string>* out) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  *out = s.calls;
}

void fakePcscClearCalls() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.calls.clear();
}

}  // extern "C"
