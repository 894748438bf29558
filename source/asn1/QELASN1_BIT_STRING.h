// An expected BIT STRING (universal 3). A match takes the first content octet as the count
// of unused bits and moves the node's content behind it; empty content does not match.
#pragma once

#include "asn1/QELASN1_MATCH.h"

class QELASN1_BIT_STRING : public QELASN1_MATCH {
 public:
  QELASN1_BIT_STRING();

  int unusedBits() const { return unusedBits_; }
  void forget() override;

 protected:
  bool decode() override;

 private:
  int unusedBits_ = 0;
};
