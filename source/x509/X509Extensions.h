// A view of the extension list of a certificate or CRL, with getters for the extensions
// the system reads. Every getter gives an empty or zero result when the list or the
// extension is missing.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "x509/X509AKID.h"

struct stack_st_X509_EXTENSION;

class X509Extensions {
 public:
  using List = stack_st_X509_EXTENSION;

  // Keeps a shallow copy of the list; the extensions stay with their certificate or CRL.
  explicit X509Extensions(const List* list = nullptr);
  X509Extensions(const X509Extensions&) = delete;
  X509Extensions& operator=(const X509Extensions&) = delete;
  virtual ~X509Extensions();

  static const X509Extensions& empty();

  const List* list() const { return list_; }
  // The decoded authority key identifier, cached; the empty view without a list.
  const X509AKID& akid() const;
  std::string authorityKeyId() const;
  std::string subjectKeyId() const;
  // First content byte in the low 8 bits, second (when present) in the high 8 bits.
  std::uint16_t keyUsage() const;
  // The purposes as dotted OIDs (numeric) or names, joined by ";".
  std::string extendedKeyUsage(bool numeric) const;
  // The certificate policy OIDs, dotted, joined by ";".
  std::string policies() const;
  // For each distribution point with a name: that name's first general name when it is
  // a URI.
  std::vector<std::string> crlDistributionPoints() const;
  // The first non-empty rfc822Name of the subject alternative name.
  std::string email() const;
  // The first otherName of type msUPN holding a UTF8String.
  std::string userPrincipalName() const;

 private:
  void* decode(int nid) const;

  List* list_;
  mutable std::unique_ptr<X509AKID> akidCache_;
};
