// A PKCS#15 authentication object (a PIN of EF(AODF)), with the builders of the commands
// that present its PIN.
//
// Both builders give the command (class byte 00: the caller sets its channel's) when it
// takes at most capacity bytes, the room the caller has for it; with a stored length s above
// 0 the PIN is padded to s bytes with the pad character, and a PIN longer than s is refused
// (a longer PIN must not verify through its first s characters). They give nothing without
// PIN attributes, for a PIN that does not fit, for a command of no PIN data at all, or for a
// capacity below what the command needs (and below 8 where the card format asks for it).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "pki/Iso7816Apdu.h"
#include "pki/chipcard/PKCS15_COMMONAUTHENTICATIONOBJECTATTRIBUTES.h"
#include "pki/chipcard/PKCS15_PINATTRIBUTES.h"
#include "pki/chipcard/Pkcs15Object.h"

class PKCS15_PKCS15OBJECT_AUTHOBJ : public Pkcs15Object {
 public:
  PKCS15_PKCS15OBJECT_AUTHOBJ();
  ~PKCS15_PKCS15OBJECT_AUTHOBJ() override;

  const PKCS15_COMMONAUTHENTICATIONOBJECTATTRIBUTES& commonAuthenticationObjectAttributes() const {
    return commonAuthenticationObjectAttributes_;
  }
  const PKCS15_PINATTRIBUTES* pinAttributes() const { return pinAttributes_.get(); }
  // The authId bytes, or null when they were not matched.
  const std::uint8_t* authId(int* length) const {
    return commonAuthenticationObjectAttributes_.authId().matchedContent(length);
  }

  // VERIFY: 00 20 00 P2 Lc PIN (padded to s bytes when s > 0). Needs a capacity of at least
  // 8 and of the command length.
  std::optional<qel::pki::Iso7816Apdu> buildVerify(std::string_view pin, int capacity) const;
  // CHANGE REFERENCE DATA: 00 24 00 P2 Lc, then old and new PIN (each padded to s bytes when
  // s > 0). Needs a capacity of the command length, and at least 8 when s > 0.
  std::optional<qel::pki::Iso7816Apdu> buildChangeReferenceData(std::string_view oldPin, std::string_view newPin,
                                                                int capacity) const;

 protected:
  QELASN1_MATCH& classAttributes() override { return commonAuthenticationObjectAttributes_; }
  QELASN1_MATCH& createTypeAttributes() override;
  void forgetTypeAttributes() override { pinAttributes_.reset(); }

 private:
  // The decoded PinAttributes and their stored length, when there are both (s in 0..255).
  const PKCS15_PINATTRIBUTES* usablePinAttributes(int* storedLength) const;

  PKCS15_COMMONAUTHENTICATIONOBJECTATTRIBUTES commonAuthenticationObjectAttributes_;
  std::unique_ptr<PKCS15_PINATTRIBUTES> pinAttributes_;
};
