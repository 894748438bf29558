// A PKCS#10 certificate request for a key held in a PKI session, or a certificate issued from
// such a request and signed with a session's key.
//
// Requests carry version 0, the only version PKCS#10 defines. Operations report failure by
// 0; nothing is logged. One caller at a time.
#pragma once

#include <cstdint>
#include <string>

#include "mivera/OpenSslPtr.h"

class QelPkiSession;

class CertRequest {
 public:
  CertRequest();
  CertRequest(const CertRequest&) = delete;
  CertRequest& operator=(const CertRequest&) = delete;
  ~CertRequest();

  // Appends a subject entry by field name or OID text with an ASCII value.
  int AddSubjectEntry(const char* field, const char* value);
  // Appends an extension built from its configuration text ("critical,CA:TRUE").
  int AddExtension(int nid, const char* value);
  // Only version 0 exists; other versions are refused and leave the request as it is.
  int SetVersion(int version);
  // Takes the public key of key keyNr from the session, sets subject and extensions and signs
  // the request with the session's key object.
  int Build(int keyNr, QelPkiSession* session, const EVP_MD* digest);
  // A PKCS#1 RSAPublicKey or else an EC SubjectPublicKeyInfo becomes the request's key.
  int SetPublicKeyDer(const std::uint8_t* der, int length);
  // The issuer name of cert becomes the subject of the issuing session's certificate of the
  // stored key number.
  int CopySubjectFromCert(X509* cert);
  // Issues a certificate for the request's subject and key, valid from now for days days,
  // with the request's extensions, signed by key keyNr of the session.
  int IssueCertificate(int keyNr, QelPkiSession* session, int serial, int days, const EVP_MD* digest);
  // Format 1 DER, 2 PEM; written when *length is large enough, then *length is the size.
  int Output(int format, std::uint8_t* buffer, int* length);
  // The last issued certificate as DER.
  int GetResult(std::uint8_t* buffer, unsigned* length);
  // The request as readable text followed by its PEM block, into a ".pem" file.
  int WritePemFile(const char* path);

 private:
  // Puts the built subject name into the request.
  bool applySubject();

  qel::mivera::OpenSslPtr<X509_REQ> request_;
  qel::mivera::OpenSslPtr<X509_NAME> subject_;
  qel::mivera::OpenSslPtr<STACK_OF(X509_EXTENSION)> extensions_;
  QelPkiSession* requestingSession_ = nullptr;
  QelPkiSession* issuingSession_ = nullptr;
  int keyNr_ = 0;
  std::string result_;
};
