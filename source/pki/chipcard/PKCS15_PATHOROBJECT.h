// The path alternative of a PKCS#15 PathOrObjects, as an EF(ODF) entry names a directory
// file: parse reads the entry's content into a tree of its own and matches the Path
// against its root, which must be a SEQUENCE. The bytes must outlive the element.
#pragma once

#include <cstddef>
#include <cstdint>

#include "asn1/QELASN1_MATCH.h"
#include "pki/chipcard/PKCS15_PATH.h"

class PKCS15_PATHOROBJECT : public QELASN1_MATCH {
 public:
  PKCS15_PATHOROBJECT();

  bool parse(const std::uint8_t* data, std::size_t len) override;
  const PKCS15_PATH& path() const { return path_; }
  // The path bytes, or null when no Path was decoded.
  const std::uint8_t* pathBytes(int* length) const { return path_.bytes(length); }
  void forget() override;

 protected:
  bool decode() override { return true; }

 private:
  PKCS15_PATH path_;
};
