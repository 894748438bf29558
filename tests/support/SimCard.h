// The card simulator: one ISO/IEC 7816-4/-8 chip card whose contents a test gives as data
// (SimCardData.h), answering command APDUs as a card does.
//
// It holds a file system (MF, DFs with names, transparent and record EFs with short
// identifiers and access rules), PINs with retry counters, transport state and unblocking,
// a security environment per logical channel, RSA and EC keys that really sign and decipher
// (OpenSSL), logical channels, GET RESPONSE for long or T=0 answers, command chaining, and
// injected faults. Every command, answer, reset and power change is logged.
//
// The same card is reached in process (SimCardInterface), through the fake PC/SC and CT-API
// libraries and through pcscd's virtual reader (VpcdCard): each takes it as a CardEndpoint.
// Card-specific commands a driver needs are added per test with onCommand, not by
// subclassing. All members may be called from any thread.
//
// Built-in commands (interindustry CLA, channels 0 to 19, chaining with CLA bit 0x10):
// SELECT (P1 00/01/02/03 by identifier, 04 by name, 08/09 by path; P2 0C no answer, 00 FCI,
// 04 FCP), READ / UPDATE BINARY (offset or short EF identifier), READ / UPDATE / APPEND RECORD,
// VERIFY, CHANGE REFERENCE DATA, RESET RETRY COUNTER, MANAGE SECURITY ENVIRONMENT (SET,
// RESTORE), PERFORM SECURITY OPERATION (COMPUTE DIGITAL SIGNATURE, DECIPHER), INTERNAL
// AUTHENTICATE, GET CHALLENGE, MANAGE CHANNEL, GET RESPONSE.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mivera/OpenSslPtr.h"
#include "support/SimCardData.h"
#include "support/SimCommand.h"
#include "support/fakes/CardEndpoint.h"

namespace qel::test {

class SimCard : public CardEndpoint {
 public:
  // Answers a command (data and status word), or nothing to leave it to the built-in
  // commands. Runs with the card locked; it may call the card's members.
  using Handler = std::function<std::optional<Bytes>(SimCard& card, const SimCommand& command)>;

  // A card with an empty MF (3F00), powered, without ATR.
  SimCard();
  ~SimCard() override;
  SimCard(const SimCard&) = delete;
  SimCard& operator=(const SimCard&) = delete;

  // ---- Contents

  void setAtr(std::string_view hexText);
  void setAtr(const Bytes& atr);
  // Replaces a file of the same path.
  void addFile(const SimFileSpec& spec);
  void addPin(const SimPinSpec& spec);
  void addKey(const SimKeySpec& spec);
  void addFault(const SimFault& fault);
  void clearFaults();
  void setOptions(const SimCardOptions& options);
  // Tried before the built-in commands for this INS, whatever the CLA.
  void onCommand(std::uint8_t ins, Handler handler);

  // ---- The card at a reader's contacts

  Bytes atr() override;
  Bytes transmit(const Bytes& command) override;
  void reset() override;
  void powerOff() override;
  void powerOn() override;

  // ---- State, for tests and handlers

  std::optional<Bytes> fileData(const std::string& path) const;
  std::optional<std::vector<Bytes>> fileRecords(const std::string& path) const;
  // False when there is no transparent EF at path.
  bool setFileData(const std::string& path, const Bytes& data);
  // The path of the current file of a channel ("3F00/DF01/C000").
  std::string currentPath(int channel = 0) const;
  // The logical channels open besides the basic one.
  int openChannels() const;
  int pinRetries(std::uint8_t reference) const;
  bool pinVerified(std::uint8_t reference) const;
  bool pinInTransportState(std::uint8_t reference) const;
  std::optional<Bytes> pinValue(std::uint8_t reference) const;
  // The key's own reference, for handlers that sign or decipher (null when there is none).
  EVP_PKEY* key(std::uint8_t reference) const;

  // ---- Log

  std::vector<SimEvent> events() const;
  // The command APDUs, in order.
  std::vector<Bytes> commands() const;
  int resets() const;
  void clearLog();
  // Every PIN, PUK and new PIN the card was given.
  std::vector<Bytes> presentedSecrets() const;

 private:
  struct Node;
  struct Channel;
  struct Template;
  struct Key;
  struct Answer;

  Bytes process(const Bytes& apdu);
  Answer dispatch(const SimCommand& command, Channel& channel);
  Bytes shape(const SimCommand& command, Answer answer);
  void clearVolatileState();

  Answer select(const SimCommand& command, Channel& channel);
  Answer readBinary(const SimCommand& command, Channel& channel);
  Answer updateBinary(const SimCommand& command, Channel& channel);
  Answer readRecord(const SimCommand& command, Channel& channel);
  Answer updateRecord(const SimCommand& command, Channel& channel);
  Answer appendRecord(const SimCommand& command, Channel& channel);
  Answer verify(const SimCommand& command);
  Answer changeReferenceData(const SimCommand& command);
  Answer resetRetryCounter(const SimCommand& command);
  Answer manageSecurityEnvironment(const SimCommand& command, Channel& channel);
  Answer performSecurityOperation(const SimCommand& command, Channel& channel);
  Answer internalAuthenticate(const SimCommand& command, Channel& channel);
  Answer getChallenge(const SimCommand& command);
  Answer manageChannel(const SimCommand& command);
  Bytes getResponse(const SimCommand& command);
  Answer sign(const Template* crt, const Bytes& input);
  Answer decipher(const Template* crt, const Bytes& input);
  // A wrong PIN or PUK costs a try: 63 Cx.
  Answer wrongSecret(SimPinSpec& pin);
  // The PIN that P2 of CHANGE REFERENCE DATA or RESET RETRY COUNTER names (P1 00 or 01),
  // its data kept as presented; null and the refusing status word otherwise.
  SimPinSpec* pinCommandTarget(const SimCommand& command, std::uint16_t& refusal);

  Node* findPath(const std::string& path) const;
  Node* findFid(const Channel& channel, std::uint16_t fid) const;
  struct Target {
    Node* ef;
    std::uint16_t sw;  // why there is none
  };
  // The EF a command works on (by short identifier, or the current one) when its structure
  // fits and its read or update rule allows the command.
  Target targetEf(Channel& channel, int sfi, bool records, bool update);
  std::string pathOf(const Node* node) const;

  mutable std::recursive_mutex mutex_;
  Bytes atr_;
  std::unique_ptr<Node> mf_;
  std::map<std::uint8_t, SimPinSpec> pins_;
  std::map<std::uint8_t, Key> keys_;
  SimCardOptions options_;
  std::vector<SimFault> faults_;
  std::map<std::uint8_t, Handler> handlers_;
  // Volatile state, cleared by a reset.
  std::vector<Channel> channels_;
  std::set<std::uint8_t> verified_;
  Bytes pending_;  // for GET RESPONSE
  Bytes chain_;    // command data of a chain so far
  std::uint8_t chainIns_ = 0;
  bool powered_ = true;
  std::uint32_t challengeCounter_ = 0;
  std::vector<SimEvent> events_;
  std::vector<Bytes> secrets_;
};

// The lines that show one of the secrets the card was given: as "31 32 33 34 ", as
// "31323334" (either case) or as the characters themselves.
std::vector<std::string> linesShowingSecrets(const SimCard& card, const std::vector<std::string>& lines);

}  // namespace qel::test
