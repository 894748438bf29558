// A CT-API library for tests: one terminal with one slot, whose card is what the test puts in
// through the control functions (FakeCtApiControl.h). Built twice: complete, and without
// CT_close (QEL_FAKE_CTAPI_NO_CLOSE).
//
// CT_init accepts the ports the test allows. Commands to the terminal are logged; RESET CT,
// RESET ICC and REQUEST ICC (CLA 20, INS 10, 11, 12) for the slot reset the card and answer
// its ATR (P2 01) and 90 00, or 62 00 without a card. Commands to the card go to the card.
#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "pki/interfaces/CtApi.h"
#include "support/fakes/FakeCtApiControl.h"

namespace {

namespace ctapi = qel::ctapi;
using qel::test::CardEndpoint;
using Bytes = std::vector<std::uint8_t>;

// One state per loaded library, shared by the CT-API entry points and the control functions; every
// access holds mutex.
struct State {
  std::mutex mutex;
  // By default only port 1 is accepted by CT_init.
  std::vector<int> ports{1};
  std::map<std::uint16_t, std::uint16_t> open;  // terminal number -> port
  CardEndpoint* card = nullptr;
  std::vector<Bytes> terminalCommands;
  std::vector<std::string> calls;
};

// A function-local static is built once, on first use, even with concurrent callers.
State& state() {
  static State s;
  return s;
}

// Appends "call = result" to the log and passes the result through; the caller must hold the
// mutex.
std::int8_t logged(State& s, const std::string& call, std::int8_t result) {
  s.calls.push_back(call + " = " + std::to_string(result));
  return result;
}

Bytes terminalAnswer(State& s, const Bytes& command) {
  // Only CLA 20 with INS 10, 11 or 12 and P1 01 counts. With a card, 20 12 01 01 resets it and
  // returns its ATR then 90 00, while 20 12 01 00 returns only 90 00. Any other terminal command
  // gets 90 00, even without a card.
  const bool cardCommand = command.size() >= 4 && command[0] == 0x20 &&
                           (command[1] == 0x10 || command[1] == 0x11 || command[1] == 0x12) && command[2] == 0x01;
  if (!cardCommand) {
    return {0x90, 0x00};
  }
  // Without a card the card is not reset and the answer is 62 00.
  if (s.card == nullptr) {
    return {0x62, 0x00};
  }
  s.card->reset();
  Bytes answer;
  if ((command[3] & 0x0F) == 0x01) {
    answer = s.card->atr();
  }
  answer.insert(answer.end(), {0x90, 0x00});
  return answer;
}

}  // namespace

extern "C" {

std::int8_t CT_init(std::uint16_t ctn, std::uint16_t port) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  const std::string call = "CT_init(" + std::to_string(ctn) + ", " + std::to_string(port) + ")";
  // An unlisted port leaves the terminal unopened; opening an open terminal number again replaces
  // its port.
  if (std::find(s.ports.begin(), s.ports.end(), port) == s.ports.end()) {
    return logged(s, call, ctapi::errTerminal);
  }
  s.open[ctn] = port;
  return logged(s, call, ctapi::ok);
}

std::int8_t CT_data(std::uint16_t ctn, std::uint8_t* dad, std::uint8_t* sad, std::uint16_t lenc,
                    std::uint8_t* command, std::uint16_t* lenr, std::uint8_t* response) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  const std::uint8_t destination = *dad;
  // The log records the response buffer size the caller offered, before it is overwritten.
  const std::string call = std::string("CT_data(") + (destination == ctapi::terminal ? "terminal" : "card") + ", " +
                           std::to_string(*lenr) + ")";
  // An unopened terminal number or a destination other than terminal or card is rejected before
  // anything is logged to terminalCommands.
  if (s.open.count(ctn) == 0 || (destination != ctapi::terminal && destination != ctapi::card)) {
    return logged(s, call, ctapi::errInvalid);
  }
  const Bytes bytes(command, command + lenc);
  Bytes answer;
  if (destination == ctapi::terminal) {
    s.terminalCommands.push_back(bytes);
    answer = terminalAnswer(s, bytes);
  } else {
    answer = s.card != nullptr ? s.card->transmit(bytes) : Bytes{};
    // No card, or a card that does not answer, is reported as a transmission error.
    if (answer.empty()) {
      return logged(s, call, ctapi::errTransmission);
    }
  }
  // When the buffer is too small, nothing is copied and lenr keeps the caller's size.
  if (answer.size() > *lenr) {
    return logged(s, call, ctapi::errMemory);
  }
  std::copy(answer.begin(), answer.end(), response);
  *lenr = static_cast<std::uint16_t>(answer.size());
  *dad = *sad;
  *sad = destination;
  // On success the addresses are swapped: dad gets the former source and sad names who answered.
  return logged(s, call, ctapi::ok);
}

#ifndef QEL_FAKE_CTAPI_NO_CLOSE
std::int8_t CT_close(std::uint16_t ctn) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  const std::string call = "CT_close(" + std::to_string(ctn) + ")";
  // erase returns how many entries it removed, so closing an unopened terminal reports errInvalid.
  return logged(s, call, s.open.erase(ctn) != 0 ? ctapi::ok : ctapi::errInvalid);
}
#endif

// Restores the defaults: port 1 only, no open terminals, no card and empty logs.
void fakeCtApiReset() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.ports = {1};
  s.open.clear();
  s.card = nullptr;
  s.terminalCommands.clear();
  s.calls.clear();
}

void fakeCtApiAcceptPorts(const int* ports, int count) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  // The list is replaced, not extended; a count of 0 makes every CT_init fail.
  s.ports.assign(ports, ports + count);
}

void fakeCtApiInsertCard(CardEndpoint* card) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  // The card is not owned here and must outlive its use by CT_data.
  s.card = card;
}

void fakeCtApiRemoveCard() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.card = nullptr;
}

void fakeCtApiTerminalCommands(std::vector<Bytes>* out) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  *out = s.terminalCommands;
}

void fakeCtApiCalls(std::vector<std::string>* out) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  *out = s.calls;
}

void fakeCtApiClearLogs() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  // Only the logs are cleared; accepted ports, open terminals and the card stay.
  s.terminalCommands.clear();
  s.calls.clear();
}

}  // extern "C"
