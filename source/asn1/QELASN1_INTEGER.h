// An expected INTEGER (universal 2): its value is the content read big-endian into 32 bits
// (no sign extension of short contents), the default until a match decodes one.
#pragma once

#include <cstdint>

#include "asn1/QELASN1_MATCH.h"

class QELASN1_INTEGER : public QELASN1_MATCH {
 public:
  explicit QELASN1_INTEGER(std::int32_t defaultValue = 0);

  std::int32_t value() const { return value_; }
  void forget() override;

 protected:
  bool decode() override;

 private:
  std::int32_t defaultValue_;
  std::int32_t value_;
};
