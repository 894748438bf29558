/*
 * Builds VERIFY and CHANGE REFERENCE DATA commands from an authentication object's PinAttributes.
 * Each builder gets the attributes and stored length through usablePinAttributes, derives Lc,
 * checks it against the short-command limit and the caller's capacity, and only then builds the
 * command and appends the PINs through appendPin.
 */
#include "pki/chipcard/PKCS15_PKCS15OBJECT_AUTHOBJ.h"

#include <algorithm>
#include <vector>

#include "pki/Iso7816Commands.h"

using qel::pki::Iso7816Apdu;
namespace iso7816 = qel::pki::iso7816;

namespace {

constexpr std::size_t headerLength = 5;  // CLA INS P1 P2 Lc
// The lowest capacity accepted, even when the command itself is shorter.
constexpr std::size_t minimumCapacity = 8;
constexpr std::size_t maxLc = Iso7816Apdu::maxShortData;

// Appends the PIN in a field of width bytes of the pad character (width 0: the PIN as it is).
void appendPin(Iso7816Apdu& command, std::string_view pin, std::size_t width, std::uint8_t pad) {
  command.appendText(pin);
  if (width > pin.size()) {
    // Padding is added only when the width exceeds the PIN; the builders refuse a longer PIN
    // beforehand, so the field is never cut short.
    command.append(std::vector<std::uint8_t>(width - pin.size(), pad));
  }
}

}  // namespace

PKCS15_PKCS15OBJECT_AUTHOBJ::PKCS15_PKCS15OBJECT_AUTHOBJ() = default;

PKCS15_PKCS15OBJECT_AUTHOBJ::~PKCS15_PKCS15OBJECT_AUTHOBJ() = default;

QELASN1_MATCH& PKCS15_PKCS15OBJECT_AUTHOBJ::createTypeAttributes() {
  pinAttributes_ = std::make_unique<PKCS15_PINATTRIBUTES>();
  return *pinAttributes_;
}

const PKCS15_PINATTRIBUTES* PKCS15_PKCS15OBJECT_AUTHOBJ::usablePinAttributes(int* storedLength) const {
  if (pinAttributes_ == nullptr || !pinAttributes_->matched()) {
    return nullptr;
  }
  *storedLength = pinAttributes_->storedLength().value();
  // A decoded stored length outside 0..maxLc makes the attributes unusable, as no short command
  // could carry it.
  if (*storedLength < 0 || static_cast<std::size_t>(*storedLength) > maxLc) {
    return nullptr;
  }
  return pinAttributes_.get();
}

std::optional<Iso7816Apdu> PKCS15_PKCS15OBJECT_AUTHOBJ::buildVerify(std::string_view pin, int capacity) const {
  int stored = 0;
  const PKCS15_PINATTRIBUTES* attributes = usablePinAttributes(&stored);
  if (attributes == nullptr || capacity < 0) {
    return std::nullopt;
  }
  const auto s = static_cast<std::size_t>(stored);
  // Example: stored length 8 and PIN "1234" give Lc 8, the PIN followed by four pad bytes; stored
  // length 0 gives Lc 4, unpadded.
  const std::size_t lc = s > 0 ? s : pin.size();
  if (lc == 0 || pin.size() > lc || lc > maxLc) {
    return std::nullopt;
  }
  if (static_cast<std::size_t>(capacity) < std::max(headerLength + lc, minimumCapacity)) {
    return std::nullopt;
  }
  Iso7816Apdu command = iso7816::verify(attributes->referenceP2());
  appendPin(command, pin, s, attributes->padByte());
  return command;
}

std::optional<Iso7816Apdu> PKCS15_PKCS15OBJECT_AUTHOBJ::buildChangeReferenceData(std::string_view oldPin,
                                                                                 std::string_view newPin,
                                                                                 int capacity) const {
  int stored = 0;
  const PKCS15_PINATTRIBUTES* attributes = usablePinAttributes(&stored);
  if (attributes == nullptr || capacity < 0) {
    return std::nullopt;
  }
  const auto s = static_cast<std::size_t>(stored);
  if (s > 0 && (oldPin.size() > s || newPin.size() > s)) {
    return std::nullopt;
  }
  // Example: stored length 8 gives Lc 16 whatever the PIN sizes; stored length 0 with PINs of 4
  // and 6 characters gives Lc 10.
  const std::size_t lc = s > 0 ? 2 * s : oldPin.size() + newPin.size();
  if (lc == 0 || lc > maxLc) {
    return std::nullopt;
  }
  const auto room = static_cast<std::size_t>(capacity);
  // Unlike VERIFY, the 8-byte floor applies here only when the PINs are padded.
  if (room < headerLength + lc || (s > 0 && room < minimumCapacity)) {
    return std::nullopt;
  }
  Iso7816Apdu command = iso7816::changeReferenceData(iso7816::oldAndNew, attributes->referenceP2(), {});
  appendPin(command, oldPin, s, attributes->padByte());
  appendPin(command, newPin, s, attributes->padByte());
  return command;
}
