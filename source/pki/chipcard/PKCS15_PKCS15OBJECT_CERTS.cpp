/*
 * Looks up a certificate by number, skipping objects never bound, since every unbound object
 * carries number 0.
 */
#include "pki/chipcard/PKCS15_PKCS15OBJECT_CERTS.h"

PKCS15_PKCS15OBJECT_CERT* PKCS15_PKCS15OBJECT_CERTS::certificateByNumber(int certNr) const {
  for (PKCS15_PKCS15OBJECT_CERT* cert = firstObject(); cert != nullptr; cert = nextObject(cert)) {
    if (cert->valid() && cert->certNr() == certNr) {
      return cert;
    }
  }
  return nullptr;
}
