#include "pki/ProtectedPin.h"

#include "pki/SecretBuffer.h"
#include "x509/CertUtils.h"

namespace qel::pki {

bool ProtectedPin::assign(std::string_view pin) {
  clear();
  if (pin.empty()) {
    return true;
  }
  if (pin.size() > maxLength) {
    return false;
  }
  // The cipher adds up to one block of padding.
  std::vector<std::uint8_t> enciphered(pin.size() + 8);
  const int length = EncryptProtectedBuffer(reinterpret_cast<const std::uint8_t*>(pin.data()),
                                            static_cast<int>(pin.size()), enciphered.data(), ProtectedBufferKey());
  if (length <= 0 || static_cast<std::size_t>(length) > fieldSize) {
    return false;
  }
  enciphered.resize(static_cast<std::size_t>(length));
  enciphered_ = std::move(enciphered);
  return true;
}

void ProtectedPin::clear() { wipe(enciphered_); }

}  // namespace qel::pki
