// A PKCS#15 ObjectValue in its indirect form: the Path of the object's file. A value of
// another form (a URL, a direct value) is accepted without a path.
#pragma once

#include <cstdint>
#include <memory>

#include "asn1/QELASN1_MATCH.h"
#include "pki/chipcard/PKCS15_PATH.h"

class PKCS15_OBJECTVALUE : public QELASN1_MATCH {
 public:
  PKCS15_OBJECTVALUE();
  ~PKCS15_OBJECTVALUE() override;

  // A universal SEQUENCE is matched as the Path; any other node gives true without one.
  bool parseNodeContent(QELASN1* node) override;
  const PKCS15_PATH* path() const { return path_.get(); }
  // The path bytes, or null without a decoded Path.
  const std::uint8_t* pathBytes(int* length) const { return PKCS15_PATH::bytesOf(path(), length); }
  void forget() override;

 protected:
  bool decode() override { return true; }

 private:
  std::unique_ptr<PKCS15_PATH> path_;
};
