// The authentication objects of EF(AODF). The lifetime rules of Pkcs15ObjectList apply:
// the file bytes outlive the list and its objects.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pki/chipcard/PKCS15_PKCS15OBJECT_AUTHOBJ.h"
#include "pki/chipcard/Pkcs15ObjectList.h"

class PKCS15_PKCS15OBJECT_AUTHOBJS : public Pkcs15ObjectList<PKCS15_PKCS15OBJECT_AUTHOBJ> {
 public:
  // True when every authentication object of the file was decoded (also for padding only).
  bool parse(const std::uint8_t* data, std::size_t len) { return parseSequences(data, len); }
  // The first object whose authId has exactly these bytes, or null.
  PKCS15_PKCS15OBJECT_AUTHOBJ* authObjectById(const std::uint8_t* id, int length) const;
};
