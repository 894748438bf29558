// An expected OBJECT IDENTIFIER (universal 6), read as dotted text on demand.
#pragma once

#include <string>

#include "asn1/QELASN1_MATCH.h"

class QELASN1_OBJECTID : public QELASN1_MATCH {
 public:
  QELASN1_OBJECTID();

  // The node's value text; "(NULL)" without a node.
  std::string text() const;
  // The attribute name of the OID ("CN", "O", "Email", ...), else its text; "(NULL)"
  // without a node.
  std::string shortName() const;

 protected:
  bool decode() override { return true; }
};
