/*
 * Convenience forms shared by digests and HMACs, built only on the derived class's virtual update,
 * final and size.
 */
#include "mivera/BasicDigest.h"

#include <cstring>

#include "mivera/HexText.h"

namespace qel::mivera {

BasicDigest& BasicDigest::update(const std::string& data) {
  update(data.data(), data.size());
  return *this;
}

BasicDigest& BasicDigest::update(const char* text) {
  update(text, std::strlen(text));
  return *this;
}

std::string BasicDigest::final() {
  // The string is sized from size() so that final can write the raw result straight into it.
  std::string out(static_cast<std::size_t>(size()), '\0');
  final(reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string BasicDigest::finalHex() { return bytesToHexLower(final()); }

std::string BasicDigest::finalHexUpper() { return bytesToHexUpper(final()); }

}  // namespace qel::mivera
