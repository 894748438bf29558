// A PIN that a token keeps for later use: held only enciphered under the process's
// protection key (EncryptProtectedBuffer), deciphered for the one call that needs it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace qel::pki {

class SecretBuffer;

class ProtectedPin {
 public:
  ProtectedPin() = default;
  ProtectedPin(const ProtectedPin&) = delete;
  ProtectedPin& operator=(const ProtectedPin&) = delete;
  ~ProtectedPin() { forget(); }

  // Keeps pin (an empty one too) in place of the one held; false, with nothing held, when
  // it cannot be enciphered.
  bool store(std::string_view pin);
  void forget();
  bool held() const { return enciphered_.has_value(); }
  // The PIN deciphered and NUL-terminated; null when none is held or it does not decipher.
  std::unique_ptr<SecretBuffer> reveal() const;

 private:
  std::optional<std::vector<std::uint8_t>> enciphered_;
};

}  // namespace qel::pki
