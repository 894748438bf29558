// An expected OCTET STRING (universal 4); its bytes are the node's content.
#pragma once

#include "asn1/QELASN1_MATCH.h"

class QELASN1_OCTET_STRING : public QELASN1_MATCH {
 public:
  QELASN1_OCTET_STRING() : QELASN1_MATCH(4, QELASN1::classUniversal) {}

 protected:
  bool decode() override { return true; }
};
