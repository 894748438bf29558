/*
 * Makes Init of an interface this build lacks fail every time: it sets the not-supported code,
 * logs the type name and stores a prefixed error text.
 */
#include "pki/UnsupportedInterface.h"

#include "pki/PkiErrors.h"

UnsupportedInterface::UnsupportedInterface(const char* prefix, const char* typeName) : prefix_(prefix) {
  typeName_ = typeName;
}

int UnsupportedInterface::Init(const char* /*name*/, int /*p2*/, int /*p3*/, int* err) {
  qel::pki::setErr(err, qel::pki::errNotSupported);
  Log(1, "Interface: %s not supported", typeName_.c_str());
  SetError(1, "%sNot supported!", prefix_);
  return 0;
}
