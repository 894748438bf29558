/*
 * Parses EF(PrKDF) as a chain of sibling nodes, each appended as a private key until a universal
 * tag 0 node ends the data.
 */
#include "pki/chipcard/PKCS15_PKCS15OBJECT_PRIVKEYS.h"

#include <memory>

#include "pki/chipcard/Pkcs15Identifier.h"

bool PKCS15_PKCS15OBJECT_PRIVKEYS::parse(const std::uint8_t* data, std::size_t len) {
  QELASN1* root = parseTree(data, len);
  for (QELASN1* node = root; node != nullptr; node = node->nextSibling()) {
    if (Asn1IsUniversalTag(0, node)) {
      break;
    }
    auto key = std::make_unique<PKCS15_PKCS15OBJECT_PRIVKEY>();
    if (Asn1IsContextSpecific(node)) {
      // A context-specific node is matched as [0], the EC form.
      key->setContextTag(0);
    }
    if (!appendMatched(std::move(key), node)) {
      return false;
    }
  }
  // A tree of padding only still counts as success; no root at all does not.
  return root != nullptr;
}

PKCS15_PKCS15OBJECT_PRIVKEY* PKCS15_PKCS15OBJECT_PRIVKEYS::privateKeyById(const std::uint8_t* id, int length) const {
  for (PKCS15_PKCS15OBJECT_PRIVKEY* key = firstObject(); key != nullptr; key = nextObject(key)) {
    int have = 0;
    const std::uint8_t* bytes = key->iD(&have);
    if (Pkcs15SameIdentifier(bytes, have, id, length)) {
      return key;
    }
  }
  return nullptr;
}
