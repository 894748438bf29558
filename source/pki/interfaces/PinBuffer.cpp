/*
 * Deciphers a PIN for one operation; emptiness is judged by its first byte alone.
 */
#include "pki/interfaces/PinBuffer.h"

namespace qel::pki {

bool PinBuffer::fetch(const ProtectedPin& pin) {
  text_ = pin.reveal();
  return text_ && text_->data()[0] != 0;
}

}  // namespace qel::pki
