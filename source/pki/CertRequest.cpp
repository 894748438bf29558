/*
 * Builds a PKCS#10 request, or a certificate from it, with keys held by a PKI session. Subject
 * entries and extensions collect in subject_ and extensions_, and applySubject copies the subject
 * into the request only when Build or IssueCertificate runs. IssueCertificate keeps the signed DER
 * in result_ for GetResult, while Output and WritePemFile serialize the request itself. Failing
 * OpenSSL steps clear the error queue before returning 0.
 */
#include "pki/CertRequest.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <vector>

#include "pki/CallerBuffer.h"
#include "pki/PublicKeyDer.h"
#include "pki/QelPkiInterface.h"
#include "pki/QelPkiSession.h"
#include "x509/OpenSslSupport.h"

using qel::x509::bioContent;
using qel::x509::BioPtr;
using qel::x509::X509Ptr;

namespace {

// Public keys and certificates that sessions deliver fit these sizes.
constexpr int publicKeyRoom = 1024;
// CopySubjectFromCert rejects issuer certificates whose reported length exceeds this room.
constexpr int certificateRoom = 8192;

// days * daySeconds is computed as long, so 365 days give 31536000 seconds.
constexpr long daySeconds = 24L * 60 * 60;

}  // namespace

// X509_REQ_VERSION_1 is the PKCS#10 version 0. If allocation fails, request_ is empty and later
// operations return 0.
CertRequest::CertRequest() : request_(X509_REQ_new()), subject_(X509_NAME_new()) {
  if (request_) {
    X509_REQ_set_version(request_.get(), X509_REQ_VERSION_1);
  }
}

CertRequest::~CertRequest() = default;

int CertRequest::AddSubjectEntry(const char* field, const char* value) {
  if (!subject_ || field == nullptr || value == nullptr) {
    return 0;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(value);
  // A length of -1 reads value up to its NUL. A location of -1 appends, and set 0 starts a new
  // RDN, so repeated fields add entries.
  if (X509_NAME_add_entry_by_txt(subject_.get(), field, MBSTRING_ASC, bytes, -1, -1, 0) != 1) {
    ERR_clear_error();
    return 0;
  }
  return 1;
}

int CertRequest::AddExtension(int nid, const char* value) {
  if (value == nullptr) {
    return 0;
  }
  // Without a configuration or context, the value text is parsed on its own.
  qel::mivera::OpenSslPtr<X509_EXTENSION> extension(X509V3_EXT_nconf_nid(nullptr, nullptr, nid, value));
  if (!extension) {
    ERR_clear_error();
    return 0;
  }
  // The stack is created lazily, on the first extension added.
  if (!extensions_) {
    extensions_.reset(sk_X509_EXTENSION_new_null());
  }
  // If the push fails, extension still owns the new entry and frees it.
  if (!extensions_ || sk_X509_EXTENSION_push(extensions_.get(), extension.get()) == 0) {
    return 0;
  }
  extension.release();  // the stack owns it now
  return 1;
}

// Only checks the version; the constructor already set it, and the request is never changed here.
int CertRequest::SetVersion(int version) { return version == X509_REQ_VERSION_1 ? 1 : 0; }

// Runs on every Build and IssueCertificate, so entries added after one call take effect at the
// next.
bool CertRequest::applySubject() {
  return request_ && subject_ && X509_REQ_set_subject_name(request_.get(), subject_.get()) == 1;
}

int CertRequest::SetPublicKeyDer(const std::uint8_t* der, int length) {
  const qel::x509::EvpPkeyPtr key = qel::pki::decodeTokenPublicKey(der, length);
  return key && request_ && X509_REQ_set_pubkey(request_.get(), key.get()) == 1 ? 1 : 0;
}

// keyNr_ and the session are stored even when the call fails. The steps run in order: public key,
// subject, extensions, then signature.
int CertRequest::Build(int keyNr, QelPkiSession* session, const EVP_MD* digest) {
  keyNr_ = keyNr;
  requestingSession_ = session;
  if (session == nullptr || !request_) {
    return 0;
  }
  // GetData writes the key's actual size back into length, which SetPublicKeyDer then uses.
  std::vector<std::uint8_t> publicKey(publicKeyRoom);
  int length = publicKeyRoom;
  int err = 0;
  if (session->GetData(QelPkiInterface::dataPublicKey, keyNr, publicKey.data(), &length, &err) == 0 ||
      SetPublicKeyDer(publicKey.data(), length) == 0 || !applySubject()) {
    return 0;
  }
  if (extensions_ && sk_X509_EXTENSION_num(extensions_.get()) > 0 &&
      X509_REQ_add_extensions(request_.get(), extensions_.get()) != 1) {
    ERR_clear_error();
    return 0;
  }
  // The session's key is used without being freed here.
  EVP_PKEY* key = session->GetSigningKey(keyNr);
  if (key == nullptr || X509_REQ_sign(request_.get(), key, digest) <= 0) {
    ERR_clear_error();
    return 0;
  }
  return 1;
}

// Reads issuingSession_ and keyNr_ as IssueCertificate sets them, so it does nothing useful before
// that call.
int CertRequest::CopySubjectFromCert(X509* cert) {
  if (cert == nullptr || issuingSession_ == nullptr) {
    return 0;
  }
  std::vector<std::uint8_t> der(certificateRoom);
  int length = certificateRoom;
  if (issuingSession_->GetCert(keyNr_, der.data(), &length) == 0 || length <= 0 || length > certificateRoom) {
    return 0;
  }
  const unsigned char* p = der.data();
  // d2i_X509 advances p; an unparsable certificate leaves the issuer unchanged.
  const X509Ptr issuer(d2i_X509(nullptr, &p, length));
  if (!issuer || X509_set_issuer_name(cert, X509_get_subject_name(issuer.get())) != 1) {
    ERR_clear_error();
    return 0;
  }
  return 1;
}

// The certificate first names its own subject as issuer, with notBefore set to now and notAfter to
// now plus days. CopySubjectFromCert may then replace the issuer, and its result is ignored.
int CertRequest::IssueCertificate(int keyNr, QelPkiSession* session, int serial, int days, const EVP_MD* digest) {
  issuingSession_ = session;
  keyNr_ = keyNr;
  if (session == nullptr || !applySubject()) {
    return 0;
  }
  EVP_PKEY* key = session->GetSigningKey(keyNr);
  EVP_PKEY* publicKey = X509_REQ_get0_pubkey(request_.get());
  X509Ptr cert(X509_new());
  if (key == nullptr || publicKey == nullptr || !cert) {
    ERR_clear_error();
    return 0;
  }
  const X509_NAME* subject = X509_REQ_get_subject_name(request_.get());
  // The returned stack is a new one owned here; it is null when the request has no extensions, and
  // the loop is then skipped.
  qel::mivera::OpenSslPtr<STACK_OF(X509_EXTENSION)> extensions(X509_REQ_get_extensions(request_.get()));
  bool ok = X509_set_version(cert.get(), X509_VERSION_3) == 1 && X509_set_subject_name(cert.get(), subject) == 1 &&
            X509_set_issuer_name(cert.get(), subject) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * daySeconds) != nullptr &&
            X509_set_pubkey(cert.get(), publicKey) == 1 &&
            ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial) == 1;
  // Without a certificate of the issuing key the certificate keeps its own subject as issuer.
  CopySubjectFromCert(cert.get());
  // Stops at the first extension that fails to add.
  for (int i = 0; ok && extensions && i < sk_X509_EXTENSION_num(extensions.get()); ++i) {
    ok = X509_add_ext(cert.get(), sk_X509_EXTENSION_value(extensions.get(), i), -1) == 1;
  }
  ok = ok && X509_sign(cert.get(), key, digest) > 0;
  // An empty string marks every failure, including a failed signature.
  std::string der = ok ? qel::x509::toDer<X509>(cert.get(), i2d_X509) : std::string();
  ERR_clear_error();
  if (der.empty()) {
    return 0;
  }
  // result_ changes only on success, so a failed issue keeps the previous certificate.
  result_ = std::move(der);
  return 1;
}

int CertRequest::Output(int format, std::uint8_t* buffer, int* length) {
  if (!request_) {
    return 0;
  }
  std::string data;
  // Any format other than 1 or 2 leaves data empty; copyToCaller then returns 0 and leaves *length
  // untouched.
  if (format == 1) {
    data = qel::x509::toDer<X509_REQ>(request_.get(), i2d_X509_REQ);
  } else if (format == 2) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (bio && PEM_write_bio_X509_REQ(bio.get(), request_.get()) == 1) {
      data = bioContent(bio.get());
    }
  }
  ERR_clear_error();
  return qel::pki::copyToCaller(data, buffer, length);
}

// Leaves *length unchanged when the room is too small or no certificate has been issued.
int CertRequest::GetResult(std::uint8_t* buffer, unsigned* length) {
  if (result_.empty() || buffer == nullptr || length == nullptr || *length < result_.size()) {
    return 0;
  }
  result_.copy(reinterpret_cast<char*>(buffer), result_.size());
  *length = static_cast<unsigned>(result_.size());
  return 1;
}

int CertRequest::WritePemFile(const char* path) {
  if (path == nullptr || qel::x509::fileExtension(path) != "pem" || !request_) {
    return 0;
  }
  BioPtr bio = qel::x509::openFileBio(path, true);
  // The readable dump is written before the PEM block, and the flush must succeed for the result
  // to be 1.
  const bool written = bio && X509_REQ_print(bio.get(), request_.get()) == 1 &&
                       PEM_write_bio_X509_REQ(bio.get(), request_.get()) == 1 && BIO_flush(bio.get()) == 1;
  ERR_clear_error();
  return written ? 1 : 0;
}
