#include "pki/ProtectedPin.h"

#include <algorithm>
#include <cstring>

#include "pki/SecretBuffer.h"
#include "x509/CertUtils.h"

namespace qel::pki {

namespace {
// The cipher's padding adds up to one block.
constexpr std::size_t paddingRoom = 8;
}  // namespace

void ProtectedPin::store(const char* pin) {
  forget();
  const std::size_t length = std::strlen(pin);
  std::vector<std::uint8_t> enciphered(length + paddingRoom);
  const int encipheredLength =
      length > 0 ? EncryptProtectedBuffer(reinterpret_cast<const std::uint8_t*>(pin), static_cast<int>(length),
                                          enciphered.data(), ProtectedBufferKey())
                 : 0;
  enciphered.resize(static_cast<std::size_t>(std::max(encipheredLength, 0)));
  if (length == 0 || encipheredLength > 0) {
    enciphered_ = std::move(enciphered);
  }
}

void ProtectedPin::forget() {
  if (enciphered_) {
    wipe(*enciphered_);
    enciphered_.reset();
  }
}

std::unique_ptr<SecretBuffer> ProtectedPin::reveal() const {
  if (!enciphered_) {
    return nullptr;
  }
  const int length = static_cast<int>(enciphered_->size());
  auto pin = std::make_unique<SecretBuffer>(length + 1);
  const int pinLength =
      length > 0 ? DecryptProtectedBuffer(enciphered_->data(), length, pin->data(), ProtectedBufferKey()) : 0;
  if (length > 0 && pinLength <= 0) {
    return nullptr;
  }
  pin->data()[pinLength] = 0;
  return pin;
}

}  // namespace qel::pki
