// A view of a distinguished name held by a certificate or CRL.
#pragma once

#include <openssl/types.h>

#include <string>

#include "mivera/OpenSslPtr.h"

class X509Name {
 public:
  // Views the name without owning it, unless owned is set.
  explicit X509Name(X509_NAME* name = nullptr, bool owned = false);
  X509Name(const X509Name&) = delete;
  X509Name& operator=(const X509Name&) = delete;
  virtual ~X509Name();

  // The process-wide view of no name, handed out where there is nothing to view.
  static const X509Name& empty();

  X509_NAME* name() const { return name_; }
  // Both present and equal (X509_NAME_cmp).
  bool operator==(const X509Name& other) const;
  // Either missing, or different.
  bool operator!=(const X509Name& other) const;

  std::string der() const;
  // The value of the occurrence-th entry (from 0; above 4 means the fifth) with that NID
  // in the given name, unescaped; empty when this view holds no name or there is no such
  // entry.
  std::string entryText(const X509_NAME* name, int nid, int occurrence) const;
  // The serialNumber attribute cut or NUL-padded to exactly 17 characters.
  std::string serialNumberAttribute() const;
  void clear();

 private:
  X509_NAME* name_;
  qel::mivera::OpenSslPtr<X509_NAME> owner_;  // holds name_ when this view owns it
};
