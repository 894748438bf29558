/*
 * Built only against OpenSSL older than 1.1, whose structures are public: each function gives the
 * 1.1 routine of the same name by reading a structure field directly or by allocating and setting
 * up a context. The getters return pointers into the object, not copies, so the object keeps
 * owning what they return. The key usage getter, like the key identifier getters, relies on the
 * extension data X509_check_purpose caches in the certificate.
 */
#include "x509/OpenSslCompat.h"

#if OPENSSL_VERSION_NUMBER < 0x10100000L

#include <openssl/crypto.h>

#include <cstring>

extern "C" {

// Zero-filled allocation; null when memory runs out.
EVP_ENCODE_CTX* EVP_ENCODE_CTX_new() {
  void* block = OPENSSL_malloc(sizeof(EVP_ENCODE_CTX));
  if (block != nullptr) {
    std::memset(block, 0, sizeof(EVP_ENCODE_CTX));
  }
  return static_cast<EVP_ENCODE_CTX*>(block);
}

void EVP_ENCODE_CTX_free(EVP_ENCODE_CTX* ctx) { OPENSSL_free(ctx); }

// The heap context is set up by HMAC_CTX_init, and HMAC_CTX_free pairs it with HMAC_CTX_cleanup
// before freeing; a null pointer is ignored there.
HMAC_CTX* HMAC_CTX_new() {
  auto* ctx = static_cast<HMAC_CTX*>(OPENSSL_malloc(sizeof(HMAC_CTX)));
  if (ctx != nullptr) {
    HMAC_CTX_init(ctx);
  }
  return ctx;
}

void HMAC_CTX_free(HMAC_CTX* ctx) {
  if (ctx != nullptr) {
    HMAC_CTX_cleanup(ctx);
    OPENSSL_free(ctx);
  }
}

// A byte copy of the method table: the copy shares every pointer of the original, including its
// name.
RSA_METHOD* RSA_meth_dup(const RSA_METHOD* meth) {
  auto* copy = static_cast<RSA_METHOD*>(OPENSSL_malloc(sizeof(RSA_METHOD)));
  if (copy != nullptr) {
    std::memcpy(copy, meth, sizeof(RSA_METHOD));
  }
  return copy;
}

// Each out pointer may be null to skip that number; d is null for a public key.
void RSA_get0_key(const RSA* r, const BIGNUM** n, const BIGNUM** e, const BIGNUM** d) {
  if (n != nullptr) {
    *n = r->n;
  }
  if (e != nullptr) {
    *e = r->e;
  }
  if (d != nullptr) {
    *d = r->d;
  }
}

const BIGNUM* RSA_get0_n(const RSA* r) { return r->n; }

// Null for a key of any other type; no reference is taken.
RSA* EVP_PKEY_get0_RSA(EVP_PKEY* pkey) { return pkey->type == EVP_PKEY_RSA ? pkey->pkey.rsa : nullptr; }

EC_KEY* EVP_PKEY_get0_EC_KEY(EVP_PKEY* pkey) { return pkey->type == EVP_PKEY_EC ? pkey->pkey.ec : nullptr; }

const unsigned char* ASN1_STRING_get0_data(const ASN1_STRING* x) { return x->data; }

// The algorithm inside the to-be-signed part, as distinct from the certificate's outer signature
// algorithm.
const X509_ALGOR* X509_get0_tbs_sigalg(const X509* x) { return x->cert_info->signature; }

void X509_get0_uids(const X509* x, const ASN1_BIT_STRING** issuerUid, const ASN1_BIT_STRING** subjectUid) {
  if (issuerUid != nullptr) {
    *issuerUid = x->cert_info->issuerUID;
  }
  if (subjectUid != nullptr) {
    *subjectUid = x->cert_info->subjectUID;
  }
}

const ASN1_INTEGER* X509_get0_serialNumber(const X509* x) { return x->cert_info->serialNumber; }

// The three key identifier accessors read what X509_check_purpose caches in the object.
const ASN1_OCTET_STRING* X509_get0_subject_key_id(X509* x) {
  X509_check_purpose(x, -1, -1);
  return x->skid;
}

const ASN1_OCTET_STRING* X509_get0_authority_key_id(X509* x) {
  X509_check_purpose(x, -1, -1);
  // Null both when the extension is absent and when it carries no key identifier.
  return x->akid != nullptr ? x->akid->keyid : nullptr;
}

const ASN1_INTEGER* X509_get0_authority_serial(X509* x) {
  X509_check_purpose(x, -1, -1);
  return x->akid != nullptr ? x->akid->serial : nullptr;
}

const STACK_OF(X509_EXTENSION)* X509_get0_extensions(const X509* x) { return x->cert_info->extensions; }

uint32_t X509_get_key_usage(X509* x) {
  X509_check_purpose(x, -1, -1);
  // Without a key usage extension every bit is set, so a caller testing one usage bit finds it
  // allowed.
  return (x->ex_flags & EXFLAG_KUSAGE) != 0 ? x->ex_kusage : UINT32_MAX;
}

const STACK_OF(X509_EXTENSION)* X509_CRL_get0_extensions(const X509_CRL* crl) { return crl->crl->extensions; }

const ASN1_TIME* X509_CRL_get0_lastUpdate(const X509_CRL* crl) { return crl->crl->lastUpdate; }

const ASN1_TIME* X509_CRL_get0_nextUpdate(const X509_CRL* crl) { return crl->crl->nextUpdate; }

void X509_CRL_get0_signature(const X509_CRL* crl, const ASN1_BIT_STRING** sig, const X509_ALGOR** alg) {
  if (sig != nullptr) {
    *sig = crl->signature;
  }
  if (alg != nullptr) {
    *alg = crl->sig_alg;
  }
}

// The NID of the CRL's outer signature algorithm.
int X509_CRL_get_signature_nid(const X509_CRL* crl) { return OBJ_obj2nid(crl->sig_alg->algorithm); }

const ASN1_INTEGER* X509_REVOKED_get0_serialNumber(const X509_REVOKED* r) { return r->serialNumber; }

const ASN1_TIME* X509_REVOKED_get0_revocationDate(const X509_REVOKED* r) { return r->revocationDate; }

}  // extern "C"

#endif
