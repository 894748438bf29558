// An expected character string. With tag -1 it takes a UTF8String, PrintableString,
// T61String, IA5String or VisibleString, and from the first match on only strings of the
// tag it matched; with a fixed tag only that tag.
#pragma once

#include <string>

#include "asn1/QELASN1_MATCH.h"

class QELASN1_STRING : public QELASN1_MATCH {
 public:
  explicit QELASN1_STRING(int tag = -1);

  // The content up to its first NUL.
  const std::string& text() const { return text_; }
  void forget() override;

 protected:
  bool identifierFits(const QELASN1& node) override;
  bool decode() override;

 private:
  std::string text_;
};
