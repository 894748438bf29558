// The one owning pointer for OpenSSL objects: OpenSslPtr<T> frees its object with T's own
// free function. A type the tree starts to own gets one line in the table below (a stack
// type one QEL_OPENSSL_STACK_FREE line, which frees the elements too); code never writes a
// deleter struct of its own.
#pragma once

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <openssl/conf.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>

#include <memory>

namespace qel::mivera {

template <class T>
struct OpenSslFreeOf;  // one specialisation per type, below

#define QEL_OPENSSL_FREE(Type, freeFunction)   \
  template <>                                  \
  struct OpenSslFreeOf<Type> {                 \
    void operator()(Type* p) const noexcept {  \
      freeFunction(p);                         \
    }                                          \
  };

QEL_OPENSSL_FREE(ASN1_OCTET_STRING, ASN1_OCTET_STRING_free)
QEL_OPENSSL_FREE(BIO, BIO_free)
QEL_OPENSSL_FREE(BIGNUM, BN_clear_free)
QEL_OPENSSL_FREE(BN_CTX, BN_CTX_free)
QEL_OPENSSL_FREE(BN_MONT_CTX, BN_MONT_CTX_free)
QEL_OPENSSL_FREE(BN_BLINDING, BN_BLINDING_free)
QEL_OPENSSL_FREE(EVP_PKEY, EVP_PKEY_free)
QEL_OPENSSL_FREE(EVP_PKEY_CTX, EVP_PKEY_CTX_free)
QEL_OPENSSL_FREE(EVP_MD_CTX, EVP_MD_CTX_free)
QEL_OPENSSL_FREE(EVP_CIPHER_CTX, EVP_CIPHER_CTX_free)
QEL_OPENSSL_FREE(EVP_MAC, EVP_MAC_free)
QEL_OPENSSL_FREE(EVP_MAC_CTX, EVP_MAC_CTX_free)
QEL_OPENSSL_FREE(EVP_RAND, EVP_RAND_free)
QEL_OPENSSL_FREE(EVP_RAND_CTX, EVP_RAND_CTX_free)
QEL_OPENSSL_FREE(OSSL_PARAM, OSSL_PARAM_free)
QEL_OPENSSL_FREE(OSSL_PARAM_BLD, OSSL_PARAM_BLD_free)
QEL_OPENSSL_FREE(ECDSA_SIG, ECDSA_SIG_free)
QEL_OPENSSL_FREE(EC_GROUP, EC_GROUP_free)
QEL_OPENSSL_FREE(EC_POINT, EC_POINT_free)
QEL_OPENSSL_FREE(X509, X509_free)
QEL_OPENSSL_FREE(X509_CRL, X509_CRL_free)
QEL_OPENSSL_FREE(X509_REQ, X509_REQ_free)
QEL_OPENSSL_FREE(X509_NAME, X509_NAME_free)
QEL_OPENSSL_FREE(X509_PUBKEY, X509_PUBKEY_free)
QEL_OPENSSL_FREE(X509_STORE, X509_STORE_free)
QEL_OPENSSL_FREE(X509_STORE_CTX, X509_STORE_CTX_free)
QEL_OPENSSL_FREE(X509_EXTENSION, X509_EXTENSION_free)
QEL_OPENSSL_FREE(SSL_CTX, SSL_CTX_free)
QEL_OPENSSL_FREE(SSL, SSL_free)
QEL_OPENSSL_FREE(SSL_SESSION, SSL_SESSION_free)
QEL_OPENSSL_FREE(EVP_MD, EVP_MD_free)
QEL_OPENSSL_FREE(EVP_ENCODE_CTX, EVP_ENCODE_CTX_free)
QEL_OPENSSL_FREE(OSSL_PROVIDER, OSSL_PROVIDER_unload)
QEL_OPENSSL_FREE(ASN1_OBJECT, ASN1_OBJECT_free)
QEL_OPENSSL_FREE(AUTHORITY_KEYID, AUTHORITY_KEYID_free)
QEL_OPENSSL_FREE(X509_SIG, X509_SIG_free)
QEL_OPENSSL_FREE(PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free)
QEL_OPENSSL_FREE(PKCS12, PKCS12_free)
QEL_OPENSSL_FREE(CONF, NCONF_free)

// A stack frees its elements with it.
#define QEL_OPENSSL_STACK_FREE(Element)                     \
  template <>                                               \
  struct OpenSslFreeOf<STACK_OF(Element)> {                 \
    void operator()(STACK_OF(Element) * p) const noexcept { \
      sk_##Element##_pop_free(p, Element##_free);           \
    }                                                       \
  };

QEL_OPENSSL_STACK_FREE(X509)
QEL_OPENSSL_STACK_FREE(X509_EXTENSION)
QEL_OPENSSL_STACK_FREE(ASN1_OBJECT)   // also EXTENDED_KEY_USAGE
QEL_OPENSSL_STACK_FREE(GENERAL_NAME)  // also GENERAL_NAMES
QEL_OPENSSL_STACK_FREE(POLICYINFO)    // also CERTIFICATEPOLICIES
QEL_OPENSSL_STACK_FREE(DIST_POINT)    // also CRL_DIST_POINTS
QEL_OPENSSL_STACK_FREE(PKCS7)
QEL_OPENSSL_STACK_FREE(PKCS12_SAFEBAG)

#undef QEL_OPENSSL_STACK_FREE

#undef QEL_OPENSSL_FREE

template <class T>
using OpenSslPtr = std::unique_ptr<T, OpenSslFreeOf<T>>;

using BioPtr = OpenSslPtr<BIO>;
using BignumPtr = OpenSslPtr<BIGNUM>;
using EvpPkeyPtr = OpenSslPtr<EVP_PKEY>;
using EvpPkeyCtxPtr = OpenSslPtr<EVP_PKEY_CTX>;
using X509Ptr = OpenSslPtr<X509>;
using X509CrlPtr = OpenSslPtr<X509_CRL>;
using SslCtxPtr = OpenSslPtr<SSL_CTX>;
using SslPtr = OpenSslPtr<SSL>;
using X509StorePtr = OpenSslPtr<X509_STORE>;
using X509StoreCtxPtr = OpenSslPtr<X509_STORE_CTX>;
using EvpCipherCtxPtr = OpenSslPtr<EVP_CIPHER_CTX>;
using EvpMdCtxPtr = OpenSslPtr<EVP_MD_CTX>;

// ASN1_INTEGER, ASN1_TIME, ASN1_BIT_STRING, ASN1_STRING and the other string types are one
// type in OpenSSL: OpenSslPtr<ASN1_TIME> is OpenSslPtr<ASN1_OCTET_STRING>, and its free
// function serves them all (each is ASN1_STRING_free).

}  // namespace qel::mivera
