// The private-key objects of EF(PrKDF): RSA keys (SEQUENCE) and EC keys ([0]). The
// lifetime rules of Pkcs15ObjectList apply: the file bytes outlive the list and its
// objects.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pki/chipcard/PKCS15_PKCS15OBJECT_PRIVKEY.h"
#include "pki/chipcard/Pkcs15ObjectList.h"

class PKCS15_PKCS15OBJECT_PRIVKEYS : public Pkcs15ObjectList<PKCS15_PKCS15OBJECT_PRIVKEY> {
 public:
  // Every node up to a universal tag 0 (padding) must be a private-key object; true when
  // all were decoded.
  bool parse(const std::uint8_t* data, std::size_t len);
  // The first key whose iD has exactly these bytes, or null.
  PKCS15_PKCS15OBJECT_PRIVKEY* privateKeyById(const std::uint8_t* id, int length) const;
};
