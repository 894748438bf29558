/*
 * Wraps an X509_NAME pointer, owning it through owner_ only when asked, and reads it through
 * OpenSSL: comparison with X509_NAME_cmp, DER encoding and entry values as text.
 */
#include "x509/X509Name.h"

#include <openssl/objects.h>
#include <openssl/x509.h>

#include "x509/OpenSslSupport.h"
#include "x509/X509Text.h"

// owner_ stays null for a borrowed name, so clear and the destructor free only owned names.
X509Name::X509Name(X509_NAME* name, bool owned) : name_(name), owner_(owned ? name : nullptr) {}

X509Name::~X509Name() { clear(); }

const X509Name& X509Name::empty() {
  static const X509Name none;
  return none;
}

// A missing name never compares equal, not even to another missing one; != is its exact opposite.
bool X509Name::operator==(const X509Name& other) const {
  return name_ != nullptr && other.name_ != nullptr && X509_NAME_cmp(name_, other.name_) == 0;
}

bool X509Name::operator!=(const X509Name& other) const {
  return name_ == nullptr || other.name_ == nullptr || X509_NAME_cmp(name_, other.name_) != 0;
}

std::string X509Name::der() const { return qel::x509::toDer<X509_NAME>(name_, i2d_X509_NAME); }

std::string X509Name::entryText(const X509_NAME* name, int nid, int occurrence) const {
  // The view must hold a name even though the entry is read from the name argument.
  if (name_ == nullptr || name == nullptr) {
    return {};
  }
  if (occurrence > 4) {
    occurrence = 4;
  }
  int index = -1;
  // The search starts after index, and -1 means from the start. Worked: occurrence 1 with two CN
  // entries returns the second CN.
  for (int count = 0; (index = X509_NAME_get_index_by_NID(name, nid, index)) >= 0; ++count) {
    if (count == occurrence) {
      return asn1StringToString(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)), false);
    }
  }
  return {};
}

std::string X509Name::serialNumberAttribute() const {
  std::string text = entryText(name_, NID_serialNumber, 0);
  // Worked: "12345" gets twelve NULs appended; a value longer than 17 is cut.
  text.resize(17, '\0');
  return text;
}

void X509Name::clear() {
  name_ = nullptr;
  owner_.reset();
}
