// An expected context-specific element [tag]; the node is kept as it is.
#pragma once

#include "asn1/QELASN1_MATCH.h"

class QELASN1_CONTEXT_SPECIFIC : public QELASN1_MATCH {
 public:
  explicit QELASN1_CONTEXT_SPECIFIC(int tag) : QELASN1_MATCH(tag, QELASN1::classContextSpecific) {}

 protected:
  bool decode() override { return true; }
};
