// A small layer over OpenSSL's TLS library: counted start and end of OpenSSL for its TLS
// users, fixed key-exchange parameters, a factory for TLS contexts with the system's cipher
// preference, and cipher-list utilities.
//
// TLS contexts from TlsCreateContext speak TLS 1.0 to 1.2 (EAP-TLS as its peers speak it),
// prefer the server's cipher order, and use a published 2048-bit Diffie-Hellman group
// (RFC 7919 ffdhe2048) and the P-256 curve for their ephemeral key exchange.
#pragma once

#include <openssl/ssl.h>

#include <cstdio>

// Counted: the first call starts OpenSSL (mivera_init) with its TLS part and makes the
// key-exchange parameters; later calls only count. The first init and the last cleanup
// must not run at the same time as each other or as TLS work.
void TlsHelperInit();
// The call that brings the count from 1 to 0 frees the parameters and stops OpenSSL.
void TlsHelperCleanup();

// New Diffie-Hellman parameters (ffdhe2048, generator 2) owned by the caller; null on
// failure.
EVP_PKEY* TlsCreateDhParams();
// Replaces the helper's parameters with new ones.
void TlsCreateKeyExchangeParams();
void TlsFreeKeyExchangeParams();

enum TlsContextType { TlsServer = 1, TlsClient = 2, TlsServerAndClient = 3 };
// A new context of the type (1 server, 2 client, 3 both; else null); null when OpenSSL
// refuses. Free it with TlsFreeContext.
SSL_CTX* TlsCreateContext(int type);
void TlsFreeContext(SSL_CTX* ctx);

// Sets the list, or the default list when list is null or empty; OpenSSL's result.
int TlsSetCipherList(SSL_CTX* ctx, const char* list);
// The context's ciphers, or null for a null context.
STACK_OF(SSL_CIPHER) * TlsGetCipherList(SSL_CTX* ctx);
// One cipher name a line; "cipher list is empty." or "no cipher list." when there is none.
void TlsPrintCipherList(SSL_CTX* ctx, std::FILE* out);

// "1.0" -> 1, "1.1" -> 2, "1.2" -> 3, anything else (null too) -> 0.
int TlsVersionFromText(const char* text);

// Locked increment and decrement of a counter shared between threads; the new value.
int AtomicIncrement(int* value);
int AtomicDecrement(int* value);
