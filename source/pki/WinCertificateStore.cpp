/*
 * Looks up the issuer of a certificate among directory-based certificate stores and the system
 * trust directory. The store root and trust directory are process-wide settings behind one mutex,
 * read by copying under the lock. FindIssuerContext picks the check time and reads the subject's
 * authority key identifier. It then tries the store named ROOT, the hash-indexed trust directory
 * and the store named CA in that order, and returns the first candidate that matches by issuer
 * name and key identifier and is valid at that time. FindIssuerCert, FindIssuerX509 and
 * FindIssuerDer wrap that search for other input and output forms.
 */
#include "pki/WinCertificateStore.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "pal/Text.h"
#include "pki/PkiErrors.h"
#include "pki/QelPkiManager.h"
#include "x509/CertUtils.h"
#include "x509/OpenSslSupport.h"
#include "x509/X509Cert.h"

using qel::x509::X509Ptr;

namespace {

const char* const builtInStoreRoot = "/var/lib/qel/certstore";
const char* const builtInTrustDirectory = "/etc/ssl/certs";

// Guards both overrides; defaultStoreRoot reads the environment only after releasing it.
std::mutex settingsLock;
std::string storeRootOverride;
// Unset means the built-in directory, while a set empty string turns the trust-directory search
// off, since findInTrustDirectory returns null for an empty path.
std::optional<std::string> trustDirectoryOverride;

// The key identifier the subject names for its issuer, or none.
struct IssuerKeyId {
  const std::uint8_t* data = nullptr;
  int length = 0;
};

// Borrows the identifier's bytes, which stay valid only while subject lives; a certificate without
// one gives null data and length 0, passed on unchanged.
IssuerKeyId issuerKeyId(X509* subject) {
  const ASN1_OCTET_STRING* id = X509_get0_authority_key_id(subject);
  if (id == nullptr) {
    return {};
  }
  return {ASN1_STRING_get0_data(id), ASN1_STRING_length(id)};
}

// A candidate must match the subject's issuer name and key identifier and lie inside its validity
// at checkTime; both helpers' results are read only as zero or non-zero.
bool qualifies(X509* candidate, X509* subject, const IssuerKeyId& keyId, std::time_t checkTime) {
  return MatchIssuerCert(candidate, X509_get_issuer_name(subject), 0, keyId.data, keyId.length, nullptr) != 0 &&
         CheckCertContextTime(candidate, &checkTime, nullptr) != 0;
}

// Returns the first file of dir, in the order FindFirstCertFile and FindNextCertFile give, that
// qualifies; the caller owns it. An empty dir, as storeDirectory gives for a refused name,
// searches nothing.
X509* findInDirectory(const std::string& dir, X509* subject, const IssuerKeyId& keyId, std::time_t checkTime) {
  if (dir.empty()) {
    return nullptr;
  }
  FindState state;
  for (X509* cert = FindFirstCertFile(dir.c_str(), &state); cert != nullptr;
       cert = FindNextCertFile(dir.c_str(), &state)) {
    // Owning each candidate at once frees every one that is not returned at the end of its turn.
    qel::x509::X509Ptr candidate(cert);
    if (qualifies(cert, subject, keyId, checkTime)) {
      return candidate.release();
    }
  }
  return nullptr;
}

// The system trust directory is indexed by subject-name hash: <hash>.0, <hash>.1, ...
X509* findInTrustDirectory(const std::string& dir, X509* subject, const IssuerKeyId& keyId, std::time_t checkTime) {
  if (dir.empty()) {
    return nullptr;
  }
  int ok = 0;
  // Hashes the subject's issuer name, so the files tried are those whose own subject could be that
  // issuer.
  const unsigned long hash = X509_NAME_hash_ex(X509_get_issuer_name(subject), nullptr, nullptr, &ok);
  if (ok == 0) {
    ERR_clear_error();
    return nullptr;
  }
  // Tries <hash>.0, <hash>.1 and so on until a file fails to load; the first gap ends the search,
  // so files numbered after a gap are not reached.
  for (int i = 0;; ++i) {
    char name[32];
    // Eight hex digits at least: hash 0x3c4d with i 0 gives /00003c4d.0, appended to dir.
    std::snprintf(name, sizeof name, "/%08lx.%d", hash, i);
    X509Ptr cert(LoadCertFile((dir + name).c_str()));
    if (!cert) {
      ERR_clear_error();
      return nullptr;
    }
    if (qualifies(cert.get(), subject, keyId, checkTime)) {
      return cert.release();
    }
  }
}

// Gives the subject's notBefore as UTC seconds through timegm; if it cannot be parsed, the current
// time is used instead.
std::time_t notBeforeTime(X509* cert) {
  struct tm tm {};
  if (ASN1_TIME_to_tm(X509_get0_notBefore(cert), &tm) != 1) {
    return std::time(nullptr);
  }
  return timegm(&tm);
}

}  // namespace

// Precedence: the in-process override, then a non-empty QEL_CERT_STORE_ROOT, then the built-in
// root. An override set to empty falls back to the other two.
std::string WinCertificateStore::defaultStoreRoot() {
  {
    std::lock_guard lock(settingsLock);
    if (!storeRootOverride.empty()) {
      return storeRootOverride;
    }
  }
  const char* fromEnvironment = std::getenv("QEL_CERT_STORE_ROOT");
  return fromEnvironment != nullptr && fromEnvironment[0] != '\0' ? fromEnvironment : builtInStoreRoot;
}

void WinCertificateStore::setDefaultStoreRoot(std::string root) {
  std::lock_guard lock(settingsLock);
  storeRootOverride = std::move(root);
}

std::string WinCertificateStore::systemTrustDirectory() {
  std::lock_guard lock(settingsLock);
  return trustDirectoryOverride.value_or(builtInTrustDirectory);
}

void WinCertificateStore::setSystemTrustDirectory(std::string dir) {
  std::lock_guard lock(settingsLock);
  trustDirectoryOverride = std::move(dir);
}

// Refuses names that could leave the root or cut the path short (empty, dot, dot-dot, any slash or
// NUL). Lower-casing makes ROOT and root the same store, e.g. ROOT gives <root>/root.
std::string WinCertificateStore::storeDirectory(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return {};
  }
  return defaultStoreRoot() + '/' + qel::toLowerCopy(name);
}

X509* WinCertificateStore::FindIssuerContext(X509* subject) {
  if (subject == nullptr) {
    return nullptr;
  }
  const QelPkiManager* manager = QelPkiManager::Instance();
  // With the manager's flag set, issuers are checked at the subject's notBefore time rather than
  // now; with no manager, now is used.
  const bool atIssuingTime = manager != nullptr && (manager->GetFlags() & QelPkiManager::flagNoSchalenModel) != 0;
  const std::time_t checkTime = atIssuingTime ? notBeforeTime(subject) : std::time(nullptr);
  const IssuerKeyId keyId = issuerKeyId(subject);
  // The first source with a fitting certificate wins, even when a later source also holds one.
  X509* issuer = findInDirectory(storeDirectory("ROOT"), subject, keyId, checkTime);
  if (issuer == nullptr) {
    issuer = findInTrustDirectory(systemTrustDirectory(), subject, keyId, checkTime);
  }
  if (issuer == nullptr) {
    issuer = findInDirectory(storeDirectory("CA"), subject, keyId, checkTime);
  }
  return issuer;
}

std::unique_ptr<X509Cert> WinCertificateStore::FindIssuerCert(const X509Cert& cert) {
  if (cert.x509() == nullptr) {
    return nullptr;
  }
  X509Ptr issuer(FindIssuerContext(cert.x509()));
  if (!issuer) {
    return nullptr;
  }
  auto result = std::make_unique<X509Cert>(issuer.get(), true);
  // A wrapper that ends up without a certificate counts as not found.
  return result->x509() != nullptr ? std::move(result) : nullptr;
}

X509* WinCertificateStore::FindIssuerX509(X509* cert) { return FindIssuerContext(cert); }

// Returns 0 without touching *outLength for bad arguments, an unparsable subject or no issuer
// found. Only a null or too-small out sets *outLength to 0.
int WinCertificateStore::FindIssuerDer(const std::uint8_t* der, int length, std::uint8_t* out, unsigned* outLength) {
  if (der == nullptr || length <= 0 || outLength == nullptr) {
    return 0;
  }
  const unsigned char* p = der;
  // d2i_X509 advances p past the first certificate; any bytes after it within length are not
  // looked at.
  X509Ptr subject(d2i_X509(nullptr, &p, length));
  if (!subject) {
    ERR_clear_error();
    return 0;
  }
  X509Ptr issuer(FindIssuerContext(subject.get()));
  const std::string issuerDer = qel::x509::toDer<X509>(issuer.get(), i2d_X509);
  // An empty encoding is taken as no issuer.
  if (issuerDer.empty()) {
    return 0;
  }
  if (out == nullptr || *outLength < issuerDer.size()) {
    *outLength = 0;
    return 0;
  }
  issuerDer.copy(reinterpret_cast<char*>(out), issuerDer.size());
  *outLength = static_cast<unsigned>(issuerDer.size());
  return 1;
}

std::unique_ptr<OsCertificateStore> CreateWinCertificateStore() { return std::make_unique<WinCertificateStore>(); }

// A notBefore after the time, or one that cannot be compared (ASN1_TIME_cmp_time_t gives -2),
// counts as not yet valid. A notAfter equal to the time still passes, since only a result below 0
// fails, and -2 there falls into that case. Example: notBefore 100, notAfter 200, time 200 gives
// 1.
int CheckCertContextTime(X509* cert, const std::time_t* time, int* err) {
  auto fail = [err](int code) {
    qel::pki::setErr(err, code);
    return 0;
  };
  if (cert == nullptr) {
    return fail(certErrNotYetValid);
  }
  const std::time_t when = time != nullptr ? *time : std::time(nullptr);
  const int start = ASN1_TIME_cmp_time_t(X509_get0_notBefore(cert), when);
  if (start > 0 || start == -2) {
    return fail(certErrNotYetValid);
  }
  const int end = ASN1_TIME_cmp_time_t(X509_get0_notAfter(cert), when);
  if (end < 0) {
    return fail(certErrExpired);
  }
  return 1;
}
