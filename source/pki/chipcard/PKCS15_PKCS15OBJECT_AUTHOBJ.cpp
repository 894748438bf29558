#include "pki/chipcard/PKCS15_PKCS15OBJECT_AUTHOBJ.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr std::size_t headerLength = 5;  // CLA INS P1 P2 Lc
constexpr std::size_t minimumCapacity = 8;
constexpr std::size_t maxLc = 255;

// Writes INS 00 P2 Lc from byte 1 on; the data follow at byte 5.
void putHeader(std::uint8_t* apdu, std::uint8_t ins, std::uint8_t p2, std::size_t lc) {
  apdu[1] = ins;
  apdu[2] = 0x00;
  apdu[3] = p2;
  apdu[4] = static_cast<std::uint8_t>(lc);
}

// The PIN in a field of width bytes of the pad character (width 0: the PIN as it is).
void putPin(std::uint8_t* at, std::string_view pin, std::size_t width, std::uint8_t pad) {
  if (width > 0) {
    std::memset(at, pad, width);
  }
  if (!pin.empty()) {
    std::memcpy(at, pin.data(), pin.size());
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
  if (*storedLength < 0 || static_cast<std::size_t>(*storedLength) > maxLc) {
    return nullptr;
  }
  return pinAttributes_.get();
}

bool PKCS15_PKCS15OBJECT_AUTHOBJ::buildVerify(std::string_view pin, std::uint8_t* apdu, int* length) const {
  int stored = 0;
  const PKCS15_PINATTRIBUTES* attributes = usablePinAttributes(&stored);
  if (attributes == nullptr || apdu == nullptr || length == nullptr || *length < 0) {
    return false;
  }
  const auto s = static_cast<std::size_t>(stored);
  const std::size_t lc = s > 0 ? s : pin.size();
  if (pin.size() > lc || lc > maxLc) {
    return false;
  }
  const std::size_t needed = headerLength + lc;
  if (static_cast<std::size_t>(*length) < std::max(needed, minimumCapacity)) {
    return false;
  }
  putHeader(apdu, insVerify, attributes->referenceP2(), lc);
  putPin(apdu + headerLength, pin, s, attributes->padByte());
  *length = static_cast<int>(needed);
  return true;
}

bool PKCS15_PKCS15OBJECT_AUTHOBJ::buildChangeReferenceData(std::string_view oldPin, std::string_view newPin,
                                                           std::uint8_t* apdu, int* length) const {
  int stored = 0;
  const PKCS15_PINATTRIBUTES* attributes = usablePinAttributes(&stored);
  if (attributes == nullptr || apdu == nullptr || length == nullptr || *length < 0) {
    return false;
  }
  const auto s = static_cast<std::size_t>(stored);
  if (s > 0 && (oldPin.size() > s || newPin.size() > s)) {
    return false;
  }
  const std::size_t oldWidth = s > 0 ? s : oldPin.size();
  const std::size_t lc = oldWidth + (s > 0 ? s : newPin.size());
  if (lc > maxLc) {
    return false;
  }
  const std::size_t needed = headerLength + lc;
  const std::size_t capacity = static_cast<std::size_t>(*length);
  if (capacity < needed || (s > 0 && capacity < minimumCapacity)) {
    return false;
  }
  putHeader(apdu, insChangeReferenceData, attributes->referenceP2(), lc);
  putPin(apdu + headerLength, oldPin, s, attributes->padByte());
  putPin(apdu + headerLength + oldWidth, newPin, s, attributes->padByte());
  *length = static_cast<int>(needed);
  return true;
}
