// The stand-in of a token interface that this build does not (yet) carry: it opens as a
// session whose Init fails with the interface's "not supported" error, and every other
// operation gives the base's failing answer. Listing its readers adds none.
#pragma once

#include "pki/QelPkiInterface.h"

class UnsupportedInterface : public QelPkiInterface {
 public:
  // prefix: the interface's prefix of error texts ("CSP: "); typeName: its type name.
  UnsupportedInterface(const char* prefix, const char* typeName);

  int Init(const char* name, int p2, int p3, int* err) override;

 protected:
  ~UnsupportedInterface() override = default;

 private:
  const char* prefix_;
};
