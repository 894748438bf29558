// The shape that PKCS#15 certificate, private-key and authentication objects share:
// SEQUENCE { CommonObjectAttributes, class attributes, [0] subClassAttributes OPTIONAL,
// [1] typeAttributes }. Each object is also an element of its directory's list.
//
// Decode: child 1 is the CommonObjectAttributes; when they matched, child 2 the class
// attributes. A [0] child next is skipped. The child after that must be [1] with a
// universal SEQUENCE as its first child, else the type attributes are absent and the
// result so far stands; otherwise they are created and, when everything before matched,
// matched against that SEQUENCE, which gives the result.
#pragma once

#include "asn1/QELASN1_MATCH.h"
#include "pki/chipcard/PKCS15_COMMONOBJECTATTRIBUTES.h"
#include "util/LinkedList.h"

class Pkcs15Object : public QELASN1_MATCH, public LinkedListElement {
 public:
  const PKCS15_COMMONOBJECTATTRIBUTES& commonObjectAttributes() const { return commonObjectAttributes_; }
  void forget() override;

 protected:
  Pkcs15Object();
  bool decode() override;

  virtual QELASN1_MATCH& classAttributes() = 0;
  // Creates the type attributes (replacing earlier ones) and returns them.
  virtual QELASN1_MATCH& createTypeAttributes() = 0;
  virtual void forgetTypeAttributes() = 0;

 private:
  PKCS15_COMMONOBJECTATTRIBUTES commonObjectAttributes_;
};
