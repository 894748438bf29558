// The certificate objects of EF(CDF). The lifetime rules of Pkcs15ObjectList apply: the
// file bytes outlive the list and its objects.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pki/chipcard/PKCS15_PKCS15OBJECT_CERT.h"
#include "pki/chipcard/Pkcs15ObjectList.h"

class PKCS15_PKCS15OBJECT_CERTS : public Pkcs15ObjectList<PKCS15_PKCS15OBJECT_CERT> {
 public:
  // True when every certificate object of the file was decoded (also for padding only).
  bool parse(const std::uint8_t* data, std::size_t len) { return parseSequences(data, len); }
  // The first valid certificate with that number, or null.
  PKCS15_PKCS15OBJECT_CERT* certificateByNumber(int certNr) const;
};
