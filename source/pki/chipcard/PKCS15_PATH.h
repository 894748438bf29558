// A PKCS#15 Path: SEQUENCE { efidOrPath OCTET STRING, index INTEGER OPTIONAL,
// length [0] INTEGER OPTIONAL }.
//
// Decode: child 1 is the path; a child 2 with tag number 2 is the index; from child 3 on,
// each [0] child is the length (a later one replaces an earlier one), other children are
// skipped.
#pragma once

#include <cstdint>
#include <memory>

#include "asn1/QELASN1_CONTEXT_SPECIFIC.h"
#include "asn1/QELASN1_INTEGER.h"
#include "asn1/QELASN1_MATCH.h"
#include "asn1/QELASN1_OCTET_STRING.h"

class PKCS15_PATH : public QELASN1_MATCH {
 public:
  PKCS15_PATH();
  ~PKCS15_PATH() override;

  // The path bytes, their count in *length when given; null when the path was not matched.
  const std::uint8_t* bytes(int* length) const { return path_.matchedContent(length); }
  // The same for a path that may be absent (null, length 0).
  static const std::uint8_t* bytesOf(const PKCS15_PATH* path, int* length);
  const QELASN1_OCTET_STRING& path() const { return path_; }
  const QELASN1_INTEGER* index() const { return index_.get(); }
  const QELASN1_CONTEXT_SPECIFIC* lengthElement() const { return length_.get(); }
  void forget() override;

 protected:
  bool decode() override;

 private:
  QELASN1_OCTET_STRING path_;
  std::unique_ptr<QELASN1_INTEGER> index_;
  std::unique_ptr<QELASN1_CONTEXT_SPECIFIC> length_;
};
