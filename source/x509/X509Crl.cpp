/*
 * Keeps a CRL as a raw X509_CRL pointer, owned through owner_ or borrowed, and builds issuer and
 * extension views lazily from it. Unlike X509Cert it holds no DER copy: der() re-encodes on each
 * call, so a decode keeps none of the input's trailing bytes. Revoked entries handed out are thin
 * wrappers over pointers inside the CRL and lapse when it is cleared, reloaded or destroyed.
 */
#include "x509/X509Crl.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>

#include "x509/OpenSslSupport.h"
#include "x509/X509Extensions.h"
#include "x509/X509Name.h"
#include "x509/X509Text.h"

using qel::x509::BioPtr;

namespace {

const char* const decodeFailed = "Decoding CRL with error";
const char* const copyFailed = "Copy CRL with error";

}  // namespace

std::string X509CrlRevokedEntry::revocationDateText(bool compact) const {
  return entry_ != nullptr ? asn1TimeToString(X509_REVOKED_get0_revocationDate(entry_), compact) : std::string();
}

std::string X509CrlRevokedEntry::serialNumberText(char separator) const {
  return entry_ != nullptr ? asn1StringToHex(X509_REVOKED_get0_serialNumber(entry_), separator) : std::string();
}

// A virtual init() called from a constructor runs X509Crl::init only.
X509Crl::X509Crl() { init(); }

X509Crl::X509Crl(const std::uint8_t* der, int len) {
  init();
  decode(der, len);
}

X509Crl::X509Crl(const std::string& der) {
  init();
  decode(reinterpret_cast<const std::uint8_t*>(der.data()), static_cast<int>(der.size()));
}

X509Crl::X509Crl(const std::uint8_t* begin, const std::uint8_t* end) {
  init();
  decode(begin, static_cast<int>(end - begin));
}

X509Crl::X509Crl(X509_CRL* crl, bool duplicate) {
  init();
  setX509Crl(crl, duplicate);
}

X509Crl::X509Crl(const X509Crl& other) {
  init();
  copyFrom(other);
}

X509Crl& X509Crl::operator=(const X509Crl& other) {
  if (this != &other) {
    clear();
    copyFrom(other);
  }
  return *this;
}

X509Crl& X509Crl::operator=(const std::string& der) {
  decode(reinterpret_cast<const std::uint8_t*>(der.data()), static_cast<int>(der.size()));
  return *this;
}

X509Crl::~X509Crl() { clear(); }

void X509Crl::init() {
  crl_ = nullptr;
  owner_.reset();
  issuerName_.reset();
  extensionsView_.reset();
}

void X509Crl::setError(const std::string& text) { lastError_ = text; }

// A copy of an empty object is empty; only a failed duplicate is an error.
void X509Crl::copyFrom(const X509Crl& other) {
  if (other.crl_ == nullptr) {
    return;
  }
  // owner_ takes the duplicate even when it is null, which simply leaves it empty.
  crl_ = X509_CRL_dup(other.crl_);
  owner_.reset(crl_);
  if (crl_ == nullptr) {
    setError(copyFailed);
  }
}

void X509Crl::clear() {
  init();
  lastError_.clear();
}

bool X509Crl::decode(const std::uint8_t* der, int len) {
  clear();
  const unsigned char* p = der;
  // A null pointer or a non-positive length skips parsing and ends in the decode error.
  if (der != nullptr && len > 0) {
    crl_ = d2i_X509_CRL(nullptr, &p, len);
  }
  if (crl_ == nullptr) {
    setError(decodeFailed);
    return false;
  }
  owner_.reset(crl_);
  return true;
}

bool X509Crl::setX509Crl(X509_CRL* crl, bool duplicate) {
  clear();
  // Borrowing: owner_ stays empty after clear(), and a null crl returns false with no error text.
  if (!duplicate) {
    crl_ = crl;
    return crl_ != nullptr;
  }
  crl_ = crl != nullptr ? X509_CRL_dup(crl) : nullptr;
  owner_.reset(crl_);
  if (crl_ == nullptr) {
    setError(copyFailed);
  }
  return crl_ != nullptr;
}

bool X509Crl::loadFile(const std::string& path) {
  clear();
  // Zeroed so that only an open failure, not a failure to get a BIO, leaves errno set and an error
  // text.
  errno = 0;
  BioPtr bio = qel::x509::openFileBio(path, false);
  if (!bio) {
    if (errno != 0) {
      setError("Can't open File " + path);
    }
    return false;
  }
  crl_ = qel::x509::readDerOrPem<X509_CRL>(bio.get(), d2i_X509_CRL_bio, PEM_read_bio_X509_CRL);
  if (crl_ == nullptr) {
    setError(decodeFailed);
    return false;
  }
  owner_.reset(crl_);
  return true;
}

bool X509Crl::writeFile(const std::string& path) {
  // An empty path or no CRL returns false with no error text.
  if (path.empty() || crl_ == nullptr) {
    return false;
  }
  if (!qel::x509::writeDerOrPem<X509_CRL>(path, crl_, PEM_write_bio_X509_CRL, i2d_X509_CRL_bio)) {
    setError("Can't write file " + path);
    return false;
  }
  return true;
}

// Empty when there is no CRL or the encoding fails.
std::string X509Crl::der() const { return qel::x509::toDer<X509_CRL>(crl_, i2d_X509_CRL); }

const X509Name& X509Crl::issuer() const {
  if (crl_ == nullptr) {
    return X509Name::empty();
  }
  if (!issuerName_) {
    issuerName_ = std::make_unique<X509Name>(X509_CRL_get_issuer(crl_));
  }
  return *issuerName_;
}

std::string X509Crl::issuerText() const {
  return crl_ != nullptr ? x509NameToString(X509_CRL_get_issuer(crl_)) : std::string();
}

const X509Extensions& X509Crl::extensions() const {
  if (crl_ == nullptr) {
    return X509Extensions::empty();
  }
  if (!extensionsView_) {
    extensionsView_ = std::make_unique<X509Extensions>(X509_CRL_get0_extensions(crl_));
  }
  return *extensionsView_;
}

std::string X509Crl::lastUpdateText(bool compact) const {
  return crl_ != nullptr ? asn1TimeToString(X509_CRL_get0_lastUpdate(crl_), compact) : std::string();
}

std::string X509Crl::nextUpdateText(bool compact) const {
  return crl_ != nullptr ? asn1TimeToString(X509_CRL_get0_nextUpdate(crl_), compact) : std::string();
}

int X509Crl::revokedCount() const {
  // sk_X509_REVOKED_num returns -1 for a CRL without a revoked list, which the clamp turns into 0.
  const int count = crl_ != nullptr ? sk_X509_REVOKED_num(X509_CRL_get_REVOKED(crl_)) : 0;
  return count > 0 ? count : 0;
}

std::vector<X509CrlRevokedEntry> X509Crl::revokedEntries() const {
  std::vector<X509CrlRevokedEntry> entries;
  const int count = revokedCount();
  entries.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    // Each entry holds a pointer into crl_'s stack, not a copy.
    entries.emplace_back(sk_X509_REVOKED_value(X509_CRL_get_REVOKED(crl_), i));
  }
  return entries;
}

int X509Crl::validityState() const {
  if (crl_ == nullptr) {
    return 0;
  }
  // A lastUpdate in the future, or one X509_cmp_current_time cannot read (result 0), makes the CRL
  // not yet valid.
  if (X509_cmp_current_time(X509_CRL_get0_lastUpdate(crl_)) >= 0) {
    return 1;
  }
  const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl_);
  // A nextUpdate in the past or unreadable gives 2. With no nextUpdate the CRL never expires: one
  // with only a lastUpdate of yesterday returns 0.
  return next != nullptr && X509_cmp_current_time(next) <= 0 ? 2 : 0;
}

bool X509Crl::operator==(const X509Crl& other) const {
  // Two different issues of one CA's list compare equal, and an empty object equals nothing,
  // itself included.
  return crl_ != nullptr && other.crl_ != nullptr && X509_CRL_cmp(crl_, other.crl_) == 0;
}

bool X509Crl::operator!=(const X509Crl& other) const {
  // The exact negation of ==, with empty objects counting as unequal.
  return crl_ == nullptr || other.crl_ == nullptr || X509_CRL_cmp(crl_, other.crl_) != 0;
}
