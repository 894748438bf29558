/*
 * Keeps a PIN only in enciphered form and gives it back deciphered on request. store replaces
 * whatever is held, forget wipes the enciphered bytes and drops them, and reveal deciphers into a
 * new NUL-terminated SecretBuffer.
 */
#include "pki/ProtectedPin.h"

#include "pki/SecretBuffer.h"
#include "x509/CertUtils.h"

namespace qel::pki {

namespace {
// The cipher's padding adds up to one block.
constexpr std::size_t paddingRoom = 8;
}  // namespace

bool ProtectedPin::store(std::string_view pin) {
  // Drops the old PIN first, so a failed store leaves nothing held, as the header promises.
  forget();
  // Room for the PIN plus one block of padding; for a 4-byte PIN this is 12 bytes, then cut back
  // to the cipher's real output.
  std::vector<std::uint8_t> enciphered(pin.size() + paddingRoom);
  const int encipheredLength =
      pin.empty() ? 0
                  : EncryptProtectedBuffer(reinterpret_cast<const std::uint8_t*>(pin.data()),
                                           static_cast<int>(pin.size()), enciphered.data(), ProtectedBufferKey());
  // An empty PIN is not enciphered; it is kept as an empty vector, so held() is true and reveal
  // returns a buffer holding only the terminating NUL.
  if (!pin.empty() && encipheredLength <= 0) {
    return false;
  }
  // Keeps the exact enciphered length, which reveal passes on as the input length.
  enciphered.resize(static_cast<std::size_t>(encipheredLength));
  enciphered_ = std::move(enciphered);
  return true;
}

void ProtectedPin::forget() {
  if (enciphered_) {
    // The bytes are wiped before the vector is released.
    wipe(*enciphered_);
    enciphered_.reset();
  }
}

std::unique_ptr<SecretBuffer> ProtectedPin::reveal() const {
  if (!enciphered_) {
    return nullptr;
  }
  const int length = static_cast<int>(enciphered_->size());
  // Padding only adds bytes, so the deciphered PIN is no longer than the enciphered form; the
  // extra byte holds the terminating NUL.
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
