// The test PKI builder: keys, certificates, CRLs, PKCS#12 and PEM files for tests.
//
// Written directly on the OpenSSL API and independent of the code under test, so that a
// fault in the wrappers cannot hide in the fixtures. Every builder call returns the
// builder; build() signs and returns the object. Failures throw std::runtime_error with
// OpenSSL's error text.
//
//   TempDir dir;
//   Cert root = CertBuilder().subject("/C=DE/CN=Root").ca().build();
//   Cert leaf = CertBuilder().subject("/CN=Leaf").issuedBy(root)
//                   .keyUsage("digitalSignature", true).extKeyUsage("serverAuth")
//                   .notAfter(-24h).build();
//   Crl crl = CrlBuilder(root).revoke(leaf.serial()).build();
//   writePkcs12(dir.file("leaf.p12"), leaf, "secret", {root}, Pkcs12Kind::legacy);
#pragma once

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mivera/OpenSslPtr.h"

namespace qel::test {

using qel::mivera::OpenSslPtr;
using qel::mivera::X509CrlPtr;
using qel::mivera::X509Ptr;
using PKeyPtr = qel::mivera::EvpPkeyPtr;
using Asn1StringPtr = OpenSslPtr<ASN1_STRING>;

// A key pair; copies share the one OpenSSL key (it is reference-counted).
class Key {
 public:
  Key() = default;
  static Key rsa(int bits = 2048);
  static Key ec(const std::string& curve = "P-256");
  static Key dsa(int bits = 2048);
  // Certificates with this key need CertBuilder::digest(nullptr).
  static Key ed25519();
  // An EC key on a curve without a name: P-256 with 2G as generator, explicit parameters.
  static Key unnamedEc();
  // Fresh keys are slow to make; tests that only need "some key" of a kind share these
  // (index picks one of several distinct keys), made once for all test processes of a build.
  static Key sharedRsa(int index = 0);
  static Key sharedEc(int index = 0);

  EVP_PKEY* get() const { return key_.get(); }
  explicit operator bool() const { return key_ != nullptr; }
  // An owned extra reference, for APIs that take ownership.
  PKeyPtr reference() const;
  // SubjectPublicKeyInfo in DER.
  std::string publicDer() const;
  // The type's own DER of the private key: PKCS#1 RSAPrivateKey, SEC 1 ECPrivateKey.
  std::string privateDer() const;
  // The private key as unencrypted PKCS#8 PEM, or encrypted with AES-256-CBC under the
  // given password.
  std::string privatePem(const std::string& password = {}) const;

 private:
  explicit Key(EVP_PKEY* adopted);
  static Key shared(bool ec, int index);
  static Key stored(bool ec, int index);
  std::shared_ptr<EVP_PKEY> key_;
};

// A built certificate with the key pair it certifies.
class Cert {
 public:
  Cert() = default;
  Cert(X509Ptr cert, Key key);

  X509* get() const { return cert_.get(); }
  const Key& key() const { return key_; }
  // An owned copy (X509_dup), for APIs that take ownership.
  X509Ptr copy() const;
  std::string der() const;
  std::string pem() const;
  long serial() const;
  std::string subjectOneLine() const;  // X509_NAME_oneline, "/C=DE/CN=Test"

 private:
  std::shared_ptr<X509> cert_;
  Key key_;
};

class Crl {
 public:
  Crl() = default;
  explicit Crl(X509CrlPtr crl);

  X509_CRL* get() const { return crl_.get(); }
  X509CrlPtr copy() const;
  std::string der() const;
  std::string pem() const;

 private:
  std::shared_ptr<X509_CRL> crl_;
};

// How a validity time is encoded. automatic follows RFC 5280 (UTCTime up to 2049).
enum class TimeFormat { automatic, utc, generalized };

// One name entry; type is an MBSTRING_* or V_ASN1_* string type (MBSTRING_UTF8 by default).
struct NameEntry {
  std::string field;  // short name ("CN") or dotted OID
  std::string value;
  int type = MBSTRING_UTF8;
};

class CertBuilder {
 public:
  CertBuilder();

  // Subject as "/C=DE/O=Org/CN=Name" (values may not contain '/'), or as entries.
  CertBuilder& subject(const std::string& slashName);
  CertBuilder& subject(const std::vector<NameEntry>& entries);
  // Signed by issuer's key, with its subject as issuer name and an authority key
  // identifier taken from it (unless authorityKeyId(false)). Without this call the
  // certificate is self-signed.
  CertBuilder& issuedBy(const Cert& issuer);
  // Overrides the issuer name (after issuedBy) without changing the signing key.
  CertBuilder& issuerName(const std::string& slashName);
  // The certified key; default Key::sharedRsa().
  CertBuilder& key(const Key& key);
  // Signs with this key instead of the issuer's (a wrong-key signature).
  CertBuilder& signingKey(const Key& key);
  CertBuilder& serial(long serial);
  // Serial from big-endian hex digits ("00FF0102"), for long or odd serials.
  CertBuilder& serialHex(const std::string& hex);
  // Validity bounds relative to now; defaults -1 h and +365 days.
  CertBuilder& notBefore(std::chrono::seconds offset);
  CertBuilder& notAfter(std::chrono::seconds offset);
  // Absolute bounds as ASN.1 time text: 13 characters make a UTCTime ("491231235959Z"),
  // 15 a GeneralizedTime.
  CertBuilder& notBeforeText(const std::string& text);
  CertBuilder& notAfterText(const std::string& text);
  CertBuilder& timeFormat(TimeFormat format);
  // 1 or 3 (default 3). Version 1 certificates carry no extensions.
  CertBuilder& version(int version);
  // SHA-256 by default; nullptr lets OpenSSL choose (needed for Ed25519 keys).
  CertBuilder& digest(const EVP_MD* md);

  // Any extension by its OpenSSL configuration text, e.g. ("keyUsage", "keyCertSign"),
  // ("subjectAltName", "email:a@b,otherName:msUPN;UTF8:user@realm"),
  // ("crlDistributionPoints", "URI:http://x/ca.crl"), ("certificatePolicies", "1.2.3.4"),
  // or an unknown OID ("1.2.3.4.5", "DER:05:00").
  CertBuilder& extension(const std::string& name, const std::string& value, bool critical = false);
  // An extension with raw DER content (the inside of the extnValue OCTET STRING).
  CertBuilder& extensionDer(const std::string& oid, const std::string& der, bool critical = false);
  CertBuilder& keyUsage(const std::string& usages, bool critical = true);
  CertBuilder& extKeyUsage(const std::string& purposes, bool critical = false);
  CertBuilder& basicConstraints(bool ca, bool critical = true);
  // A CA: basicConstraints CA:TRUE and keyUsage keyCertSign, cRLSign (both critical).
  CertBuilder& ca();
  CertBuilder& subjectAltName(const std::string& names, bool critical = false);
  CertBuilder& userPrincipalName(const std::string& upn);
  // Subject and authority key identifiers (hash of the key); on by default for version 3.
  CertBuilder& subjectKeyId(bool on);
  CertBuilder& authorityKeyId(bool on);

  Cert build() const;

 private:
  struct Extension {
    std::string name;
    std::string value;
    bool critical;
    bool rawDer;
  };
  std::vector<NameEntry> subject_;
  std::vector<NameEntry> issuerName_;
  bool issuerNameSet_ = false;
  Cert issuer_;  // empty: self-signed
  Key key_;
  Key signingKey_;
  std::string serialHex_ = "01";
  std::string notBeforeText_, notAfterText_;
  std::chrono::seconds notBefore_{-3600};
  std::chrono::seconds notAfter_{365 * 24 * 3600};
  TimeFormat format_ = TimeFormat::automatic;
  int version_ = 3;
  const EVP_MD* md_;
  std::vector<Extension> extensions_;
  bool subjectKeyId_ = true;
  bool authorityKeyId_ = true;
};

class CrlBuilder {
 public:
  // Issued by issuer: its subject as issuer name, signed with its key.
  explicit CrlBuilder(const Cert& issuer);

  CrlBuilder& issuerName(const std::string& slashName);
  CrlBuilder& signingKey(const Key& key);
  // Adds a revoked serial, revoked at now + revokedAt.
  CrlBuilder& revoke(long serial, std::chrono::seconds revokedAt = std::chrono::seconds{-60});
  // Defaults -1 h and +7 days.
  CrlBuilder& lastUpdate(std::chrono::seconds offset);
  CrlBuilder& nextUpdate(std::chrono::seconds offset);
  CrlBuilder& noNextUpdate();
  CrlBuilder& timeFormat(TimeFormat format);
  // Version 2 with an authority key identifier and a CRL number (default), or version 1
  // without extensions.
  CrlBuilder& version(int version);
  CrlBuilder& digest(const EVP_MD* md);

  Crl build() const;

 private:
  Cert issuer_;
  std::vector<NameEntry> issuerName_;
  bool issuerNameSet_ = false;
  Key signingKey_;
  std::vector<std::pair<long, std::chrono::seconds>> revoked_;
  std::chrono::seconds lastUpdate_{-3600};
  std::chrono::seconds nextUpdate_{7 * 24 * 3600};
  bool hasNextUpdate_ = true;
  TimeFormat format_ = TimeFormat::automatic;
  int version_ = 2;
  const EVP_MD* md_;
};

// A PKCS#10 request (DER) for key with the subject "/C=DE/CN=Name", signed with SHA-256.
std::string requestDer(const Key& key, const std::string& slashSubject);

// "/C=DE/CN=Name" as entries (MBSTRING_UTF8).
std::vector<NameEntry> parseSlashName(const std::string& slashName);

// An ASN.1 string of any type (a time, an INTEGER, ...) with exactly these bytes, well-formed
// or not.
Asn1StringPtr rawAsn1String(int type, const std::string& bytes);

// File writers; each replaces the file and throws std::runtime_error on failure.
void writeDer(const std::string& path, const Cert& cert);
void writePem(const std::string& path, const Cert& cert);
void writeDer(const std::string& path, const Crl& crl);
void writePem(const std::string& path, const Crl& crl);
// Private key as PKCS#8 PEM, encrypted when a password is given.
void writeKeyPem(const std::string& path, const Key& key, const std::string& password = {});

// modern: PBES2 with AES-256-CBC and an HMAC-SHA-256 MAC (OpenSSL 3 defaults).
// legacy: 3DES for the key, 40-bit RC2 for the certificates and an HMAC-SHA-1 MAC, as
// files made by older tools; writing it loads OpenSSL's legacy provider.
enum class Pkcs12Kind { modern, legacy };

std::string pkcs12Der(const Cert& cert, const std::string& password, const std::vector<Cert>& chain = {},
                      Pkcs12Kind kind = Pkcs12Kind::modern, const std::string& friendlyName = {});
void writePkcs12(const std::string& path, const Cert& cert, const std::string& password,
                 const std::vector<Cert>& chain = {}, Pkcs12Kind kind = Pkcs12Kind::modern,
                 const std::string& friendlyName = {});

// Loads the default and legacy providers into the default library context (once).
void loadLegacyProvider();

// The OpenSSL error queue as text, emptying it.
std::string takeOpenSslErrors();

// A SHA-256 signature of data by key (an RSA key pads as asked); "" when there is no key or
// signing fails.
std::string signSha256(EVP_PKEY* key, const std::string& data, int rsaPadding = RSA_PKCS1_PADDING);
// Whether sig is a SHA-256 signature of data by the certificate's key (RSA: padded as asked,
// PSS with MGF1 over SHA-256 and any salt length).
bool verifiesSha256(const Cert& cert, const std::string& data, const std::string& sig,
                    int rsaPadding = RSA_PKCS1_PADDING);

// The SHA-256 digest of data, and its DigestInfo as TLS hands it to an RSA token.
std::string sha256(const std::string& data);
std::string sha256DigestInfo(const std::string& hash);
// r | s (halves of equal length), as tokens sign, as a DER ECDSA signature; "" for an odd
// or empty input.
std::string ecdsaRawToDer(const std::string& raw);

}  // namespace qel::test
