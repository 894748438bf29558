/*
 * Scripts a card for driver tests. setAtr and expect fill the answer data. SendIsoCmd consumes the
 * scripted steps front to back, records every command as hex and reports mismatches through gtest.
 * ResetCard hands out the ATR, and ReleaseCard only counts calls. One mutex guards all state, so
 * the test thread can read commands() and scriptDone() while a driver runs on another thread.
 */
#include "support/CardSimulator.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "pal/Text.h"

namespace qel::test {

namespace {

std::vector<std::uint8_t> fromHex(const std::string& hex) {
  std::vector<std::uint8_t> bytes = qel::hexToBytes(hex);
  // An empty result is a failure only when the text holds more than blanks and colons, so "" and "
  // : " stay legal empty byte strings.
  if (bytes.empty() && hex.find_first_not_of(" :") != std::string::npos) {
    ADD_FAILURE() << "CardSimulator: not a hex text: " << hex;
  }
  return bytes;
}

}  // namespace

CardSimulator::CardSimulator() {
  typeName_ = "Simulator";
  cardReady_ = 1;
  cardPresent_ = 1;
}

void CardSimulator::setAtr(const std::string& hex) {
  std::lock_guard lock(mutex_);
  atr_ = fromHex(hex);
}

void CardSimulator::expect(const std::string& commandHex, const std::string& responseHex) {
  std::lock_guard lock(mutex_);
  // Only a literally empty command text makes a wildcard step; " " parses to no bytes but must
  // then match an empty command.
  script_.push_back({fromHex(commandHex), commandHex.empty(), fromHex(responseHex)});
}

bool CardSimulator::scriptDone() const {
  std::lock_guard lock(mutex_);
  return script_.empty();
}

std::vector<std::string> CardSimulator::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

int CardSimulator::releaseCount() const {
  std::lock_guard lock(mutex_);
  return releases_;
}

int CardSimulator::SendIsoCmd(const std::uint8_t* command, int length, std::uint8_t* response,
                              int* responseLength) {
  std::lock_guard lock(mutex_);
  const std::vector<std::uint8_t> received(command, command + std::max(length, 0));
  commands_.push_back(qel::bytesToHex(received.data(), received.size()));
  // The caller's buffer size is read before the length is zeroed, so every failure path reports an
  // empty response.
  const int capacity = *responseLength;
  *responseLength = 0;
  if (script_.empty()) {
    ADD_FAILURE() << "CardSimulator: unexpected command " << commands_.back();
    return 0;
  }
  // A step is used up even when its command does not match, so one wrong command shifts every
  // later comparison.
  const Step step = script_.front();
  script_.pop_front();
  if (!step.anyCommand && step.command != received) {
    ADD_FAILURE() << "CardSimulator: command " << commands_.back() << ", expected "
                  << qel::bytesToHex(step.command.data(), step.command.size());
    return 0;
  }
  // The answer is cut to the caller's capacity, and a negative capacity gives 0. The return value
  // is 1 only for two or more bytes: scripted "90 00" against capacity 1 copies one byte and
  // returns 0.
  const int answered = std::max(std::min(static_cast<int>(step.response.size()), capacity), 0);
  std::copy_n(step.response.begin(), answered, response);
  *responseLength = answered;
  return answered > 1 ? 1 : 0;
}

int CardSimulator::ResetCard(std::uint8_t* atr, int* atrLength) {
  std::lock_guard lock(mutex_);
  // The ATR is cut to the caller's buffer in the same way, and success means at least one byte was
  // copied.
  const int length = std::max(std::min(static_cast<int>(atr_.size()), *atrLength), 0);
  std::copy_n(atr_.begin(), length, atr);
  *atrLength = length;
  return length > 0 ? 1 : 0;
}

void CardSimulator::ReleaseCard() {
  std::lock_guard lock(mutex_);
  ++releases_;
}

}  // namespace qel::test
