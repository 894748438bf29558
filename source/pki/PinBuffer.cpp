/*
 * Deciphers a protected PIN into a fixed char field and terminates it with NUL. The field is wiped
 * before each fetch, after a failed one, and on destruction.
 */
#include "pki/PinBuffer.h"

#include <openssl/crypto.h>

#include <cstdint>

#include "x509/CertUtils.h"

namespace qel::pki {

PinBuffer::~PinBuffer() { OPENSSL_cleanse(text_.data(), text_.size()); }

bool PinBuffer::fetch(const ProtectedPin& pin) {
  // Wiping first means any early return leaves an empty text, not the previous PIN.
  OPENSSL_cleanse(text_.data(), text_.size());
  const std::vector<std::uint8_t>& enciphered = pin.enciphered();
  if (enciphered.empty() || enciphered.size() > text_.size()) {
    return false;
  }
  const int length = DecryptProtectedBuffer(enciphered.data(), static_cast<int>(enciphered.size()),
                                            reinterpret_cast<std::uint8_t*>(text_.data()), ProtectedBufferKey());
  // A result that fills the whole field is refused, because it would leave no room for the
  // terminating NUL.
  if (length <= 0 || static_cast<std::size_t>(length) >= text_.size()) {
    OPENSSL_cleanse(text_.data(), text_.size());
    return false;
  }
  text_[static_cast<std::size_t>(length)] = '\0';
  return true;
}

}  // namespace qel::pki
