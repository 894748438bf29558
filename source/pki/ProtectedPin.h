// A PIN that a token keeps for later operations, held in memory only enciphered
// (EncryptProtectedBuffer under the process's protection key). Its field has room for PINs
// of up to maxLength characters; PinBuffer takes it out for one operation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace qel::pki {

class ProtectedPin {
 public:
  static constexpr std::size_t fieldSize = 256;
  static constexpr std::size_t maxLength = fieldSize - 1;

  ProtectedPin() = default;
  ProtectedPin(const ProtectedPin&) = delete;
  ProtectedPin& operator=(const ProtectedPin&) = delete;
  ~ProtectedPin() { clear(); }

  // Replaces the held PIN. An empty PIN leaves none held; a PIN longer than maxLength, or one
  // that cannot be protected, is refused (false, and none is held).
  bool assign(std::string_view pin);
  void clear();
  bool isSet() const { return !enciphered_.empty(); }
  const std::vector<std::uint8_t>& enciphered() const { return enciphered_; }

 private:
  std::vector<std::uint8_t> enciphered_;
};

}  // namespace qel::pki
