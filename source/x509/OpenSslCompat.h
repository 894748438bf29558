// The OpenSSL 1.1 accessors the wrappers are written against, supplied by the library
// itself when it is built on OpenSSL 1.0.2. OpenSSL 1.1 and later have them all, so with
// those this header declares nothing.
#pragma once

#include <openssl/opensslv.h>

#if OPENSSL_VERSION_NUMBER < 0x10100000L

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

extern "C" {

// Allocations paired with their free functions; each pointer a new function returns goes to the
// matching free.
EVP_ENCODE_CTX* EVP_ENCODE_CTX_new();
void EVP_ENCODE_CTX_free(EVP_ENCODE_CTX* ctx);
HMAC_CTX* HMAC_CTX_new();
void HMAC_CTX_free(HMAC_CTX* ctx);
// A separate table the caller owns and may change.
RSA_METHOD* RSA_meth_dup(const RSA_METHOD* meth);
// The getters from here on return internal pointers; the caller neither frees them nor keeps them
// past the object.
void RSA_get0_key(const RSA* r, const BIGNUM** n, const BIGNUM** e, const BIGNUM** d);
const BIGNUM* RSA_get0_n(const RSA* r);
RSA* EVP_PKEY_get0_RSA(EVP_PKEY* pkey);
EC_KEY* EVP_PKEY_get0_EC_KEY(EVP_PKEY* pkey);
const unsigned char* ASN1_STRING_get0_data(const ASN1_STRING* x);
const X509_ALGOR* X509_get0_tbs_sigalg(const X509* x);
void X509_get0_uids(const X509* x, const ASN1_BIT_STRING** issuerUid, const ASN1_BIT_STRING** subjectUid);
const ASN1_INTEGER* X509_get0_serialNumber(const X509* x);
// Non-const: these fill the certificate's cached extension data before reading it.
const ASN1_OCTET_STRING* X509_get0_subject_key_id(X509* x);
const ASN1_OCTET_STRING* X509_get0_authority_key_id(X509* x);
const ASN1_INTEGER* X509_get0_authority_serial(X509* x);
const STACK_OF(X509_EXTENSION)* X509_get0_extensions(const X509* x);
// All bits set when the certificate has no key usage extension.
uint32_t X509_get_key_usage(X509* x);
const STACK_OF(X509_EXTENSION)* X509_CRL_get0_extensions(const X509_CRL* crl);
const ASN1_TIME* X509_CRL_get0_lastUpdate(const X509_CRL* crl);
const ASN1_TIME* X509_CRL_get0_nextUpdate(const X509_CRL* crl);
// Either out pointer may be null.
void X509_CRL_get0_signature(const X509_CRL* crl, const ASN1_BIT_STRING** sig, const X509_ALGOR** alg);
int X509_CRL_get_signature_nid(const X509_CRL* crl);
const ASN1_INTEGER* X509_REVOKED_get0_serialNumber(const X509_REVOKED* r);
const ASN1_TIME* X509_REVOKED_get0_revocationDate(const X509_REVOKED* r);

}  // extern "C"

#endif
