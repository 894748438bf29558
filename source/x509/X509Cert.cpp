/*
 * Keeps a certificate as a raw X509 pointer, owned through owner_ or borrowed, beside its DER
 * bytes, and builds name, key and extension views lazily from that pointer. Every load path calls
 * clear() first, which through init() drops the views, so a view reference is invalid after any
 * reload. Time checks go through OpenSSL's comparison functions, with an offset from now for the
 * At queries, and equality compares the stored DER.
 */
#include "x509/X509Cert.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <exception>

#include "mivera/Digest.h"
#include "mivera/Mivera.h"
#include "x509/OpenSslSupport.h"
#include "x509/X509AKID.h"
#include "x509/X509Extensions.h"
#include "x509/X509Name.h"
#include "x509/X509PublicKey.h"
#include "x509/X509Text.h"

using qel::x509::BioPtr;
using qel::x509::bioContent;

namespace {

const char* const decodeFailed = "Decoding X509 certificate failed";

// X509_cmp_time gives -1 when time is before now+seconds, 1 when after and 0 on error; with
// seconds 86400 it asks about this moment tomorrow.
int compareWithNow(const ASN1_TIME* time, int seconds) {
  std::time_t when = std::time(nullptr) + seconds;
  return X509_cmp_time(time, &when);
}

}  // namespace

// A virtual init() called from a constructor runs X509Cert::init, not a subclass override.
X509Cert::X509Cert() { init(); }

X509Cert::X509Cert(const std::uint8_t* der, int len) {
  init();
  decode(der, len);
}

X509Cert::X509Cert(const std::string& der) {
  init();
  decode(der);
}

X509Cert::X509Cert(X509* cert, bool duplicate) {
  init();
  setX509(cert, duplicate);
}

X509Cert::X509Cert(const X509Cert& other) {
  init();
  setX509(other.x509_, true);
}

X509Cert& X509Cert::operator=(const X509Cert& other) {
  if (this != &other) {
    clear();
    setX509(other.x509_, true);
  }
  return *this;
}

X509Cert& X509Cert::operator=(const std::string& der) {
  decode(der);
  return *this;
}

X509Cert::~X509Cert() { clear(); }

void X509Cert::setError(const std::string& text) { lastError_ = text; }

void X509Cert::init() {
  x509_ = nullptr;
  owner_.reset();
  issuerName_.reset();
  subjectName_.reset();
  publicKey_.reset();
  extensionsView_.reset();
}

void X509Cert::clear() {
  init();
  der_.clear();
  lastError_.clear();
}

bool X509Cert::setX509(X509* cert, bool duplicate) {
  clear();
  if (cert != nullptr) {
    // A borrowed certificate leaves owner_ empty, so destroying this object does not free it.
    x509_ = duplicate ? X509_dup(cert) : cert;
    if (duplicate) {
      owner_.reset(x509_);
    }
  }
  if (x509_ == nullptr) {
    setError(decodeFailed);
    return false;
  }
  // The DER is re-encoded from the object rather than taken from any input.
  der_ = qel::x509::toDer<X509>(x509_, i2d_X509);
  return true;
}

bool X509Cert::adopt(X509* cert) {
  setX509(cert, false);
  // The certificate was just allocated by a reader, so this object takes ownership after setX509
  // borrowed it; both callers check for null first.
  owner_.reset(x509_);
  return true;
}

bool X509Cert::decode(const std::uint8_t* der, int len) {
  clear();
  const unsigned char* p = der;
  if (der != nullptr && len > 0) {
    // d2i_X509 advances p, not der, so the assign below still starts at the first byte.
    x509_ = d2i_X509(nullptr, &p, len);
  }
  if (x509_ == nullptr) {
    setError(decodeFailed);
    return false;
  }
  owner_.reset(x509_);
  der_.assign(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
  return true;
}

bool X509Cert::decode(const std::string& der) {
  return decode(reinterpret_cast<const std::uint8_t*>(der.data()), static_cast<int>(der.size()));
}

bool X509Cert::decode(const std::uint8_t* begin, const std::uint8_t* end) {
  return decode(begin, static_cast<int>(end - begin));
}

bool X509Cert::decodeText(const std::string& text) {
  clear();
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  // The mark lets a failed PEM parse be taken off the error queue before the Base64 attempt.
  ERR_set_mark();
  X509* cert = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (cert != nullptr) {
    ERR_clear_last_mark();
    return adopt(cert);
  }
  ERR_pop_to_mark();
  // decode() sets its own error text, which is replaced below when the bare Base64 also fails.
  if (decode(base64Decode(text))) {
    return true;
  }
  setError("Decoding of certificate failed");
  return false;
}

bool X509Cert::loadFile(const std::string& path) {
  clear();
  // errno is zeroed so that a failure to open sets it, while a failure to get a BIO leaves 0 and
  // no error text.
  errno = 0;
  BioPtr bio = qel::x509::openFileBio(path, false);
  if (!bio) {
    if (errno != 0) {
      setError("Can't open file " + path);
    }
    return false;
  }
  X509* cert = qel::x509::readDerOrPem<X509>(bio.get(), d2i_X509_bio, PEM_read_bio_X509);
  return cert != nullptr && adopt(cert);
}

bool X509Cert::writeFile(const std::string& path) {
  // No certificate or no path returns false without an error text.
  if (path.empty() || x509_ == nullptr) {
    return false;
  }
  if (!qel::x509::writeDerOrPem<X509>(path, x509_, PEM_write_bio_X509, i2d_X509_bio)) {
    setError("Can't write file " + path);
    return false;
  }
  return true;
}

std::string X509Cert::pemText() const {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (x509_ == nullptr || !bio || PEM_write_bio_X509(bio.get(), x509_) != 1) {
    return {};
  }
  return bioContent(bio.get());
}

const X509Name& X509Cert::issuer() const {
  if (x509_ == nullptr) {
    return X509Name::empty();
  }
  if (!issuerName_) {
    // Built once and cached until the next clear().
    issuerName_ = std::make_unique<X509Name>(X509_get_issuer_name(x509_));
  }
  return *issuerName_;
}

const X509Name& X509Cert::subject() const {
  if (x509_ == nullptr) {
    return X509Name::empty();
  }
  if (!subjectName_) {
    subjectName_ = std::make_unique<X509Name>(X509_get_subject_name(x509_));
  }
  return *subjectName_;
}

std::string X509Cert::issuerText() const {
  return x509_ != nullptr ? x509NameToString(X509_get_issuer_name(x509_)) : std::string();
}

std::string X509Cert::subjectText() const {
  return x509_ != nullptr ? x509NameToString(X509_get_subject_name(x509_)) : std::string();
}

const X509PublicKey& X509Cert::publicKey() const {
  if (x509_ == nullptr) {
    return X509PublicKey::empty();
  }
  if (!publicKey_) {
    // X509_get_pubkey returns a counted reference, unlike X509_get0_pubkey used in isFipsConform.
    publicKey_ = std::make_unique<X509PublicKey>(X509_get_pubkey(x509_));
  }
  return *publicKey_;
}

const X509Extensions& X509Cert::extensions() const {
  if (x509_ == nullptr) {
    return X509Extensions::empty();
  }
  if (!extensionsView_) {
    extensionsView_ = std::make_unique<X509Extensions>(X509_get0_extensions(x509_));
  }
  return *extensionsView_;
}

std::string X509Cert::serialNumber() const {
  return x509_ != nullptr ? asn1StringBytes(X509_get0_serialNumber(x509_)) : std::string();
}

// Zero-based as OpenSSL reports it: a v3 certificate gives 2, and both a v1 certificate and an
// empty object give 0.
long X509Cert::version() const { return x509_ != nullptr ? X509_get_version(x509_) : 0; }

std::string X509Cert::signature() const {
  if (x509_ == nullptr) {
    return {};
  }
  const ASN1_BIT_STRING* sig = nullptr;
  X509_get0_signature(&sig, nullptr, x509_);
  return asn1StringBytes(sig);
}

int X509Cert::signatureNid() const { return x509_ != nullptr ? X509_get_signature_nid(x509_) : NID_undef; }

std::string X509Cert::signatureAlgorithmName() const {
  const int nid = signatureNid();
  // NID_undef is 0, so an empty object and an unknown signature skip the lookup; a NID without a
  // long name also ends in "unknown".
  const char* name = nid > 0 ? OBJ_nid2ln(nid) : nullptr;
  return name != nullptr ? name : "unknown";
}

std::string X509Cert::subjectUniqueId() const {
  if (x509_ == nullptr) {
    return {};
  }
  const ASN1_BIT_STRING* subjectUid = nullptr;
  X509_get0_uids(x509_, nullptr, &subjectUid);
  return asn1StringBytes(subjectUid);
}

std::string X509Cert::notBeforeText(bool compact) const {
  return x509_ != nullptr ? asn1TimeToString(X509_get0_notBefore(x509_), compact) : std::string();
}

std::string X509Cert::notAfterText(bool compact) const {
  return x509_ != nullptr ? asn1TimeToString(X509_get0_notAfter(x509_), compact) : std::string();
}

std::time_t X509Cert::notBeforeTime() const {
  return x509_ != nullptr ? asn1TimeToTimeT(X509_get0_notBefore(x509_)) : 0;
}

std::time_t X509Cert::notAfterTime() const { return x509_ != nullptr ? asn1TimeToTimeT(X509_get0_notAfter(x509_)) : 0; }

std::string X509Cert::fingerprint(int algorithm) const {
  if (x509_ == nullptr) {
    return {};
  }
  try {
    // The digest runs over der_ as stored; a throw from Digest becomes an empty result.
    qel::mivera::Digest digest(algorithm, der_);
    return digest.final();
  } catch (const std::exception&) {
    return {};
  }
}

// The numbers are the algorithm codes Digest accepts.
std::string X509Cert::fingerprintMd5() const { return fingerprint(1); }
std::string X509Cert::fingerprintSha1() const { return fingerprint(3); }
std::string X509Cert::fingerprintSha256() const { return fingerprint(5); }

int X509Cert::validityState() const {
  if (x509_ == nullptr) {
    return 0;
  }
  // X509_cmp_current_time returns -1 for a past time, 1 for a future one and 0 on error, so an
  // unreadable notAfter counts as expired and an unreadable notBefore as not yet valid.
  if (X509_cmp_current_time(X509_get0_notAfter(x509_)) <= 0) {
    return 2;
  }
  return X509_cmp_current_time(X509_get0_notBefore(x509_)) >= 0 ? 1 : 0;
}

bool X509Cert::isExpiredAt(int seconds) const {
  return x509_ != nullptr && compareWithNow(X509_get0_notAfter(x509_), seconds) < 0;
}

bool X509Cert::isNotYetValidAt(int seconds) const {
  return x509_ != nullptr && compareWithNow(X509_get0_notBefore(x509_), seconds) > 0;
}

bool X509Cert::isSelfIssued() const {
  // Compares names only; the signature is not checked.
  return x509_ != nullptr && X509_NAME_cmp(X509_get_issuer_name(x509_), X509_get_subject_name(x509_)) == 0;
}

bool X509Cert::isIssuerOf(const X509Cert& other) const {
  return matchesIssuer(other.issuer(), other.extensions().akid());
}

bool X509Cert::matchesIssuer(const X509Name& issuer, const X509AKID& akid) const {
  // When the other certificate's AKID has a keyIdentifier and this certificate has a subject key
  // id, the two must be equal; if either is missing, the match does not fail on that account.
  return subject() == issuer && akid.matchesKeyId(extensions().subjectKeyId());
}

bool X509Cert::isFipsConform() const {
  if (!qel::mivera::isFipsMode()) {
    return true;
  }
  if (x509_ == nullptr || X509_get0_tbs_sigalg(x509_) == nullptr) {
    return false;
  }
  const EVP_PKEY* key = X509_get0_pubkey(x509_);
  const int keyId = key != nullptr ? EVP_PKEY_get_id(key) : NID_undef;
  if (keyId != EVP_PKEY_RSA && keyId != EVP_PKEY_EC) {
    return false;
  }
  int digestNid = NID_undef;
  int keyNid = NID_undef;
  // OBJ_find_sigid_algs splits the signature NID into digest and key NIDs; the key part must again
  // be RSA or EC.
  if (OBJ_find_sigid_algs(X509_get_signature_nid(x509_), &digestNid, &keyNid) != 1 ||
      (keyNid != NID_rsaEncryption && keyNid != NID_X9_62_id_ecPublicKey)) {
    return false;
  }
  // A digest is a FIPS digest when the FIPS provider offers it.
  return qel::mivera::OpenSslPtr<EVP_MD>(EVP_MD_fetch(nullptr, OBJ_nid2sn(digestNid), "fips=yes")) != nullptr;
}

// An empty der_ makes two empty objects unequal.
bool X509Cert::operator==(const X509Cert& other) const { return !der_.empty() && der_ == other.der_; }

bool X509Cert::operator!=(const X509Cert& other) const { return der_ != other.der_; }
