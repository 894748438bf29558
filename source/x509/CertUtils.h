// Certificate utilities shared by the PKI library and its token interfaces: texts of
// certificate fields, certificate and CRL files, issuer and CRL checks with the PKI error
// codes, configured conditions, fingerprints, path variables and the protection of
// secrets kept in memory.
//
// Plain functions on OpenSSL objects and caller buffers; they report through results,
// buffers and out-parameters and never throw. Every text written into a caller buffer is
// cut to the buffer and NUL-terminated.
#pragma once

#include <openssl/ec.h>
#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Error codes of the certificate checks (2000 + an OpenSSL verification code is also used).
enum CertCheckError : int {
  certErrNoCrlForIssuer = 2003,
  certErrSignature = 2007,
  certErrCrlSignature = 2008,
  certErrNotYetValid = 2009,
  certErrExpired = 2010,
  certErrCrlNotYetValid = 2011,
  certErrCrlExpired = 2012,
  certErrRevoked = 2023,
  certErrCrlFileOpen = 2100,
  certErrCrlIssuerName = 2101,
  certErrNoCrl = 2102,
  certErrCrlIssuerMissing = 2105,
  certErrNoServerAuth = 2107,
  certErrNoClientAuth = 2108,
  certErrCondition = 2109,
  certErrKeyUsage = 2111,
  certErrIssuerKeyUsage = 2112,
  certErrCriticalExtension = 2114,
  certErrFipsRefused = 2116,
};

// One certificate of a caller's list.
struct CertEntry {
  std::uint8_t der[4096];
  std::int32_t length;
  std::uint32_t flags;  // bit 0: the issuer must be self-issued
};

// One configured condition; kind 11 issuer pattern, 31 subject pattern, 53 ignored,
// 201 CA fingerprint MD5, 202 CA fingerprint SHA-1.
struct CertCondition {
  std::int32_t kind;
  std::int32_t reserved1;
  std::int32_t reserved2;
  char text[256];
};

enum CertConditionKind : int {
  certCondIssuer = 11,
  certCondSubject = 31,
  certCondIgnored = 53,
  certCondCaMd5 = 201,
  certCondCaSha1 = 202,
};

// Bits of the flags argument of VerifyCertWithIssuer.
enum VerifyFlag : unsigned {
  verifyServerAuth = 0x01,
  verifyClientAuth = 0x02,
  verifyCriticalExtensions = 0x08,
  verifyFurtherPurposes = 0x10,
};

// Hooks the PKI library installs: its check-switch flags (bit 0 no key-usage check, bit 1
// no extended key-usage check, bit 2 no issuer expiry check) and its progress callback
// for CRL events. Until installed the flags read 0 and nothing is reported.
using CertCheckFlagsGetter = unsigned (*)();
using CertProgressCallback = void (*)(int event, const char* text);
void SetCertCheckFlagsGetter(CertCheckFlagsGetter getter);
void SetCertProgressCallback(CertProgressCallback callback);

// ---- Texts

// display 1: "Jan. 5.2024 12:00:05  GMT"; display 0: "20240105120005". 1 on success; buf
// is emptied on failure.
int Asn1TimeToText(const ASN1_TIME* t, char* buf, int bufLen, int display);
int UtcTimeToText(const ASN1_TIME* t, char* buf, int bufLen, int display);
int GeneralizedTimeToText(const ASN1_TIME* t, char* buf, int bufLen, int display);
// Upper-case hex pairs with the separator (unless NUL) between bytes.
void Asn1StringToHexText(const ASN1_STRING* str, char* buf, unsigned bufLen, char separator);
// "AABBCC" becomes "AA:BB:CC" in place, cut to size - 1 characters; returns 0.
int InsertHexColons(char* text, unsigned size);
// The raw value of the occurrence-th entry (0..4, others mean 4) with that NID into buf
// (at least 256 bytes); buf is untouched when the entry is missing or 255 bytes or longer.
void GetDnEntryText(const X509_NAME* name, int nid, char* buf, int occurrence);
// "%02x " for each of the first 100 bytes, in a per-thread buffer that the next call
// overwrites.
const char* BytesToHexText(const std::uint8_t* data, int len);
// Hex digit pairs of text (other characters skipped) into out; *len is the room on entry
// and the bytes written on return. 1 when an odd digit is left over, else 0.
int HexTextToBytes(const char* text, std::uint8_t* out, int* len);

// ---- Certificates in DER

int GetCertSubjectText(const std::uint8_t* der, int len, char subject[256]);
int GetCertIssuerText(const std::uint8_t* der, int len, char issuer[256]);
int GetCertSubjectIssuerText(const std::uint8_t* der, int len, char* subject, int subjectLen, char* issuer,
                             int issuerLen);
// The RSA modulus into out (room for outSize bytes), its length into *outLen (0 for other
// keys). 1 when the DER decodes and the modulus fits.
int GetCertRsaModulus(const std::uint8_t* der, int len, std::uint8_t* out, int outSize, int* outLen);

// ---- Files and directories

// PEM or DER; null when the file cannot be opened or holds neither. The caller frees it.
X509* LoadCertFile(const char* path);
// By extension: .pem writes PEM, .der/.cer/.crt DER, anything else is refused (0).
int WriteCertFile(const char* path, X509* cert);
// .pem reads PEM, .crl DER, anything else gives null.
X509_CRL* LoadCrlFile(const char* path);

// A search over the certificate files (.der, .cer, .crt, .pem) of one directory, in
// case-insensitive name order.
struct FindState {
  std::vector<std::string> names;
  std::size_t next = 0;
};
X509* FindFirstCertFile(const char* dir, FindState* state);
X509* FindNextCertFile(const char* dir, FindState* state);

// "%SYSTEMROOT%", "%SYSTEMDRIVE%", "%INSTALLDIR%" or "%NAME%" (an environment variable) at
// the start of src is replaced; anything else is copied.
void ExpandPathVariables(const char* src, char* dst, unsigned len);

// ---- Verification

// 1 when issuer issued cert (signature, validity of both, purposes, key usages, critical
// extensions as flags and keyUsage ask); 0 with *error set otherwise.
int VerifyCertWithIssuer(X509* cert, X509* issuer, unsigned flags, unsigned keyUsage, int* noIssuerKey,
                         int* error);
// Accepts "self-signed certificate" and "unable to get local issuer certificate".
int IssuerVerifyCallback(int ok, X509_STORE_CTX* ctx);
int CheckCertConditions(X509* cert, X509* caCert, const CertCondition* conditions, unsigned count, char* errorText,
                        int errorTextLen, int* error);
// Pattern "cn=Foo*, o=Bar": attribute prefixes case-insensitive, values case-sensitive,
// a '*' ends a prefix match. 1 on a match; errorText tells the first mismatch.
int MatchDnPattern(const X509_NAME* name, const char* pattern, char* errorText, int errorTextLen);
// 0 when the CA fingerprint (MD5 for kind 201, else SHA-1) starts with expected up to its
// first '*' (case-insensitive), else an error code.
int CheckCaFingerprint(int kind, X509* caCert, const char* expected);
// "AB:CD:..." (MD5, SHA-1) or "ab:cd:..." (SHA-256); 0 or an error code.
int GetMd5Fingerprint(X509* cert, char* buf, int bufLen);
int GetSha1Fingerprint(X509* cert, char* buf, int bufLen);
int GetSha256Fingerprint(X509* cert, char* buf, int bufLen);

// 1 when cert is not revoked by crl (signed by issuer, or by the issuer found in entries
// or certDir).
int CheckCertAgainstCrl(X509_CRL* crl, X509* cert, X509* issuer, const CertEntry* entries, int count,
                        const char* certDir, int* error);
int CheckCertAgainstCrlDir(X509* cert, X509* issuer, const char* crlDir, const CertEntry* entries, int count,
                           const char* certDir, int notify, int* error);
int CheckCertAgainstCrlFile(X509* cert, X509* issuer, const char* path, const char* certDir, int* error);
int MatchIssuerCert(X509* candidate, const X509_NAME* name, unsigned flags, const std::uint8_t* keyId, int keyIdLen,
                    const ASN1_INTEGER* serial);
// The first matching certificate, which the caller frees; null when none.
X509* FindIssuerCertInList(const CertEntry* entries, unsigned count, const X509_NAME* name,
                           const std::uint8_t* keyId, int keyIdLen, const ASN1_INTEGER* serial);
X509* FindIssuerCertInDir(const char* dir, const X509_NAME* name, const std::uint8_t* keyId, int keyIdLen,
                          const ASN1_INTEGER* serial);

// ---- Protected buffers and other helpers

// The 24-byte key for PINs and keys kept in memory: random, made once per process.
const std::uint8_t* ProtectedBufferKey();
// 3DES-CBC with PKCS#7 padding under the 24-byte key; out needs room for len + 8 bytes.
// Returns the ciphertext length (0 for len 0 or a failure).
int EncryptProtectedBuffer(const std::uint8_t* in, int len, std::uint8_t* out, const std::uint8_t* key);
// Returns the plaintext length, or 0 when the input does not decipher (wrong key).
int DecryptProtectedBuffer(const std::uint8_t* in, int len, std::uint8_t* out, const std::uint8_t* key);

int EcGroupOrderBits(const EC_GROUP* group);
#if !defined(OPENSSL_NO_DEPRECATED_3_0)
// Only for the sources that still work with EC_KEY (the token key methods).
inline int EcKeyOrderBits(const EC_KEY* key) { return key != nullptr ? EcGroupOrderBits(EC_KEY_get0_group(key)) : 0; }
#endif

// The platform questions of the CT-API interface: this is never a Windows 9x system.
int GetWindowsPlatform();
int IsWindows9xPlatform();
int IsOldWindowsNt();
