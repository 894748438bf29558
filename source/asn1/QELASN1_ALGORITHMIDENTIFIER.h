// An expected AlgorithmIdentifier (a SEQUENCE whose first child is the algorithm's OBJECT
// IDENTIFIER); a SEQUENCE without a first child does not match.
#pragma once

#include "asn1/QELASN1_MATCH.h"
#include "asn1/QELASN1_OBJECTID.h"

class QELASN1_ALGORITHMIDENTIFIER : public QELASN1_MATCH {
 public:
  QELASN1_ALGORITHMIDENTIFIER();

  const QELASN1_OBJECTID& algorithm() const { return algorithm_; }
  // Whether the algorithm is rsaEncryption (1.2.840.113549.1.1.1).
  bool isRsaEncryption() const;
  void forget() override;

 protected:
  bool decode() override;

 private:
  QELASN1_OBJECTID algorithm_;
};
