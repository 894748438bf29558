// What a simulated chip card holds, as plain data: files, PINs, keys, behaviour options and
// injected faults. A test describes its card with these and hands them to SimCard.
//
//   SimCard card;
//   card.setAtr("3b 88 81 31 fe 45 51 45 4c 54 45 53 54 31 b4");
//   card.addFile({.path = "3F00/DF01", .kind = SimFileKind::df, .aid = hex("d2 76 00 00 03 01 02")});
//   card.addFile({.path = "3F00/DF01/C000", .data = certificateDer, .read = SimAccess::always()});
//   card.addPin({.reference = 0x81, .value = ascii("123456")});
//   card.addKey({.reference = 0x84, .key = key.get(), .use = SimAccess::pin(0x81)});
//   card.addFault({.commandPrefix = hex("00 2a 9e 9a"), .status = 0x6581, .times = 1});
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/DerWriter.h"

namespace qel::test {

using der::Bytes;

// Hex pairs (blanks, colons and line breaks between them allowed) as bytes.
using der::hex;
// The characters of text as bytes.
inline Bytes ascii(std::string_view text) { return der::bytes(text); }

// Who may read or write a file, or use a key.
class SimAccess {
 public:
  static SimAccess always() { return SimAccess(Rule::always, 0); }
  static SimAccess never() { return SimAccess(Rule::never, 0); }
  // After the PIN with this reference was verified (since the last reset).
  static SimAccess pin(std::uint8_t reference) { return SimAccess(Rule::pin, reference); }

  bool allows(const std::set<std::uint8_t>& verified) const {
    return rule_ == Rule::always || (rule_ == Rule::pin && verified.count(reference_) != 0);
  }

 private:
  enum class Rule { always, never, pin };
  SimAccess(Rule rule, std::uint8_t reference) : rule_(rule), reference_(reference) {}
  Rule rule_;
  std::uint8_t reference_;
};

enum class SimFileKind { df, transparent, linearFixed, linearVariable };

struct SimFileSpec {
  // File identifiers from the MF in hex, "3F00/DF01/C000". Parents are made as plain DFs
  // when they are not there yet.
  std::string path{};
  SimFileKind kind = SimFileKind::transparent;
  Bytes aid{};                 // DF name, for SELECT by name
  Bytes data{};                // transparent EF
  std::vector<Bytes> records{};  // record EFs, record 1 first
  std::size_t capacity = 0;    // most bytes a transparent EF can hold (0: the size of data)
  int sfi = 0;                 // short EF identifier 1 to 30, 0 for none
  SimAccess read = SimAccess::always();
  SimAccess update = SimAccess::always();
  std::optional<Bytes> fci{};  // the answer to SELECT with P2 00 instead of the built FCI
};

struct SimPinSpec {
  std::uint8_t reference = 0;  // P2 of VERIFY
  Bytes value{};               // exactly what VERIFY must carry, padding included
  int retries = 3;             // tries left
  int maxRetries = 3;          // restored by a right PIN and by unblocking
  // Transport state: VERIFY answers 69 85 until CHANGE REFERENCE DATA (P1 00) with this
  // value and a new one sets the PIN.
  bool transport = false;
  std::optional<std::uint8_t> unblockedBy{};  // the PUK's reference, for RESET RETRY COUNTER
};

struct SimKeySpec {
  std::uint8_t reference = 0;  // key reference of MANAGE SECURITY ENVIRONMENT (tag 83 or 84)
  EVP_PKEY* key = nullptr;     // RSA or EC private key; the card takes its own reference
  SimAccess use = SimAccess::always();
};

// How PERFORM SECURITY OPERATION signs (COMPUTE DIGITAL SIGNATURE, INTERNAL AUTHENTICATE).
enum class SimSignScheme {
  byKey,      // RSA: PKCS#1 type 1 over the given bytes (a DigestInfo); EC: ECDSA, raw r|s
  rsaPkcs1,   // PKCS#1 type 1 over the given bytes
  rsaRaw,     // the given bytes are the whole block: m^d
  rsaPssSha1, // the given bytes are the hash: PSS with MGF1 and salt of the hash's size
  rsaPssSha256,
  rsaPssSha384,
  rsaPssSha512,
  ecdsaRaw,  // the given bytes are the hash: r|s, each as long as the group order
  ecdsaDer,  // the given bytes are the hash: an ECDSA-Sig-Value
};

// How PERFORM SECURITY OPERATION DECIPHER answers.
enum class SimDecipherScheme {
  byIndicator,  // padding indicator 81: PKCS#1 type 2 removed; anything else: raw m^d
  rsaRaw,
  rsaPkcs1,
};

// What READ BINARY answers when fewer bytes are left than Le asks for.
enum class SimEndOfFile {
  ok,           // the bytes left and 90 00
  warning6282,  // the bytes left and 62 82
  wrongLe6Cxx,  // 6C and the number of bytes left, no data
};

struct SimCardOptions {
  // T=0 card: a command with data that has response data answers 61 xx, and the data is
  // fetched with GET RESPONSE.
  bool t0 = false;
  // A command without Le that has response data answers 61 xx (false: the data at once).
  bool getResponseWithoutLe = true;
  SimEndOfFile endOfFile = SimEndOfFile::ok;
  int channels = 4;                 // logical channels, the basic one included
  std::size_t maxChallenge = 256;   // most bytes of one GET CHALLENGE
  // By the algorithm reference (tag 80) of the security environment; others: byKey and
  // byIndicator.
  std::map<std::uint8_t, SimSignScheme> signSchemes{};
  std::map<std::uint8_t, SimDecipherScheme> decipherSchemes{};
};

// A fault injected into the card's answers. The first fault whose prefix starts the command
// and that has turns left applies.
struct SimFault {
  Bytes commandPrefix{};                // empty: every command
  std::optional<std::uint16_t> status{};  // answered instead (no data)
  std::optional<Bytes> response{};      // answered instead, whole (empty: no answer at all)
  std::optional<std::size_t> truncate{};  // the card's own answer cut to this many bytes
  std::chrono::milliseconds delay{0};   // waited before answering
  int times = 0;                        // turns (0: every time)
};

// One event at the card's contacts, in the card's log.
struct SimEvent {
  enum class Kind { apdu, reset, powerOff, powerOn };
  Kind kind = Kind::apdu;
  Bytes command{};
  Bytes response{};
};

}  // namespace qel::test
