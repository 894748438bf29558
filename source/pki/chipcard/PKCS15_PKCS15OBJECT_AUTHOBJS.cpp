/*
 * Finds an authentication object by authId, walking the list in order and comparing with
 * Pkcs15SameIdentifier, so the first match wins.
 */
#include "pki/chipcard/PKCS15_PKCS15OBJECT_AUTHOBJS.h"

#include "pki/chipcard/Pkcs15Identifier.h"

PKCS15_PKCS15OBJECT_AUTHOBJ* PKCS15_PKCS15OBJECT_AUTHOBJS::authObjectById(const std::uint8_t* id, int length) const {
  for (PKCS15_PKCS15OBJECT_AUTHOBJ* object = firstObject(); object != nullptr; object = nextObject(object)) {
    int have = 0;
    const std::uint8_t* bytes = object->authId(&have);
    if (Pkcs15SameIdentifier(bytes, have, id, length)) {
      return object;
    }
  }
  return nullptr;
}
