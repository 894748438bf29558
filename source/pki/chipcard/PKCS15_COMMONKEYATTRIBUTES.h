// PKCS#15 CommonKeyAttributes: SEQUENCE { iD OCTET STRING, usage BIT STRING, native
// BOOLEAN DEFAULT TRUE, accessFlags BIT STRING OPTIONAL, keyReference INTEGER OPTIONAL,
// ... }, decoded by position as the cards in the field need it:
//
// - child 1 is the iD; when it matched, child 2 is the usage and the candidate is child 3,
//   else the candidate is child 2; without a candidate the decode fails;
// - when iD and usage matched: the accessFlags are tried on the candidate, or on the child
//   after it when the candidate has tag number 1 (native); when that child exists,
//   keyReferencePresent is set and it becomes the candidate, and when the accessFlags
//   matched, the child after it becomes the candidate (possibly none);
// - a remaining candidate is matched as the keyReference, and that gives the result (also
//   after a failed iD or usage); without one the result is that of the last match.
#pragma once

#include "asn1/QELASN1_BIT_STRING.h"
#include "asn1/QELASN1_INTEGER.h"
#include "asn1/QELASN1_MATCH.h"
#include "asn1/QELASN1_OCTET_STRING.h"

class PKCS15_COMMONKEYATTRIBUTES : public QELASN1_MATCH {
 public:
  PKCS15_COMMONKEYATTRIBUTES();

  const QELASN1_OCTET_STRING& iD() const { return iD_; }
  const QELASN1_BIT_STRING& usage() const { return usage_; }
  const QELASN1_BIT_STRING& accessFlags() const { return accessFlags_; }
  const QELASN1_INTEGER& keyReference() const { return keyReference_; }
  bool keyReferencePresent() const { return keyReferencePresent_; }
  void forget() override;

 protected:
  bool decode() override;

 private:
  QELASN1_OCTET_STRING iD_;
  QELASN1_BIT_STRING usage_;
  QELASN1_BIT_STRING accessFlags_;
  QELASN1_INTEGER keyReference_{0};
  bool keyReferencePresent_ = false;
};
