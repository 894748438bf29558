/*
 * Splits a card's answer into response data and status word, and wipes the data whenever the value
 * drops them. Assignment wipes the old bytes before taking new ones, the destructor wipes what is
 * left, and append joins the parts of a GET RESPONSE chain.
 */
#include "pki/Iso7816Response.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "pki/Iso7816Apdu.h"

namespace qel::pki {

namespace {

void wipe(std::vector<std::uint8_t>& bytes) { OPENSSL_cleanse(bytes.data(), bytes.size()); }

}  // namespace

Iso7816Response::Iso7816Response(std::span<const std::uint8_t> received) {
  if (received.size() < 2) {
    return;
  }
  const std::size_t dataSize = received.size() - 2;
  data_.assign(received.begin(), received.begin() + static_cast<std::ptrdiff_t>(dataSize));
  // Example: received 41 90 00 gives dataSize 1, data 41 and sw 0x9000; fewer than two bytes leave
  // the value empty with sw 0.
  sw_ = received[dataSize] << 8 | received[dataSize + 1];
}

Iso7816Response& Iso7816Response::operator=(const Iso7816Response& other) {
  if (this != &other) {
    *this = Iso7816Response(other);
  }
  return *this;
}

Iso7816Response& Iso7816Response::operator=(Iso7816Response&& other) noexcept {
  if (this != &other) {
    // The old bytes are wiped first, because the vector's move assignment releases their storage
    // without clearing it.
    wipe(data_);
    data_ = std::move(other.data_);
    sw_ = other.sw_;
  }
  return *this;
}

Iso7816Response::~Iso7816Response() { wipe(data_); }

void Iso7816Response::append(const Iso7816Response& later) {
  appendSecret(data_, later.data_);
  sw_ = later.sw_;
}

bool Iso7816Response::copyTo(std::uint8_t* out, int capacity, int* outLength, int skip) const {
  // A skip larger than the data gives a negative length, so the call is refused before anything is
  // copied.
  const int length = size() - skip;
  if (out == nullptr || outLength == nullptr || skip < 0 || length < 0 || length > capacity) {
    return false;
  }
  std::copy(data_.begin() + skip, data_.end(), out);
  *outLength = length;
  return true;
}

}  // namespace qel::pki
