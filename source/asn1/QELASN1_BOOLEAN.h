// An expected BOOLEAN (universal 1 unless another identifier is given): true when the
// content, read big-endian into 32 bits, is not zero.
#pragma once

#include "asn1/QELASN1_MATCH.h"

class QELASN1_BOOLEAN : public QELASN1_MATCH {
 public:
  explicit QELASN1_BOOLEAN(int tag = 1, int tagClass = QELASN1::classUniversal) : QELASN1_MATCH(tag, tagClass) {}

  bool value() const { return value_; }
  void forget() override {
    value_ = false;
    QELASN1_MATCH::forget();
  }

 protected:
  bool decode() override {
    value_ = node()->intValue() != 0;
    return true;
  }

 private:
  bool value_ = false;
};
