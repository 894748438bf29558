/*
 * Starts and stops OpenSSL for TLS users through a use count, keeps one shared ffdhe2048 parameter
 * key in file-scope state, and builds contexts that take a reference to that key besides fixed
 * options, the list below, a TLS 1.2 ceiling and the P-256 group. Contexts made before
 * TlsHelperInit, or after the key is freed, get no DH parameters.
 */
#include "x509/TlsHelper.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <atomic>
#include <cstring>

#include "mivera/Mivera.h"
#include "mivera/OpenSslPtr.h"

namespace {

// Ordered by key exchange: ECDHE-ECDSA, then ECDHE-RSA, then DHE-RSA, then static RSA. With server
// preference set, a server picks from this order.
constexpr const char* defaultCipherList =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-SHA256:"
    "ECDHE-ECDSA-AES256-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES128-SHA256:ECDHE-RSA-AES256-SHA384:DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:"
    "DHE-RSA-AES128-SHA256:DHE-RSA-AES256-SHA256:ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA:"
    "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA:DHE-RSA-AES128-SHA:DHE-RSA-AES256-SHA:AES128-GCM-SHA256:"
    "AES256-GCM-SHA384:AES128-SHA256:AES256-SHA256:AES128-SHA:AES256-SHA:";

// Number of TlsHelperInit calls not yet matched by TlsHelperCleanup; only the 0-to-1 and 1-to-0
// transitions do any work.
std::atomic<int> holders{0};
qel::mivera::EvpPkeyPtr dhParams;

}  // namespace

void TlsHelperInit() {
  if (++holders != 1) {
    return;
  }
  mivera_init();
  // NO_LOAD_CONFIG skips loading the OpenSSL configuration file.
  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr);
  dhParams.reset(TlsCreateDhParams());
}

void TlsHelperCleanup() {
  if (--holders != 0) {
    return;
  }
  // Freed before mivera_cleanup, while OpenSSL is still running.
  TlsFreeKeyExchangeParams();
  mivera_cleanup();
}

EVP_PKEY* TlsCreateDhParams() {
  const qel::mivera::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
  // A writable array because OSSL_PARAM_construct_utf8_string takes char*; size 0 makes OpenSSL
  // measure the string.
  char group[] = "ffdhe2048";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY* pkey = nullptr;
  // Only domain parameters are imported and no key pair is generated; any failing step yields
  // null.
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_KEY_PARAMETERS, params) != 1) {
    pkey = nullptr;
  }
  return pkey;
}

void TlsCreateKeyExchangeParams() {
  TlsFreeKeyExchangeParams();
  dhParams.reset(TlsCreateDhParams());
}

void TlsFreeKeyExchangeParams() {
  dhParams.reset();
}

SSL_CTX* TlsCreateContext(int type) {
  const SSL_METHOD* (*method)() = nullptr;
  switch (type) {
    case TlsServer:
      method = TLS_server_method;
      break;
    case TlsClient:
      method = TLS_client_method;
      break;
    case TlsServerAndClient:
      method = TLS_method;
      break;
    default:
      return nullptr;
  }
  qel::mivera::SslCtxPtr ctx(SSL_CTX_new(method()));
  if (!ctx) {
    return nullptr;
  }
  // SSLv2 is gone and DH keys are single-use in OpenSSL 3; what is left to ask for:
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_SSLv3 | SSL_OP_CIPHER_SERVER_PREFERENCE);
  const bool ok =
      SSL_CTX_set_cipher_list(ctx.get(), defaultCipherList) == 1 &&
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION) == 1 &&
      SSL_CTX_set1_groups_list(ctx.get(), "P-256") == 1 &&
      (!dhParams || (EVP_PKEY_up_ref(dhParams.get()) == 1 && SSL_CTX_set0_tmp_dh_pkey(ctx.get(), dhParams.get()) == 1));
  return ok ? ctx.release() : nullptr;
}

void TlsFreeContext(SSL_CTX* ctx) { SSL_CTX_free(ctx); }

int TlsSetCipherList(SSL_CTX* ctx, const char* list) {
  return SSL_CTX_set_cipher_list(ctx, list != nullptr && *list != '\0' ? list : defaultCipherList);
}

STACK_OF(SSL_CIPHER) * TlsGetCipherList(SSL_CTX* ctx) { return ctx != nullptr ? SSL_CTX_get_ciphers(ctx) : nullptr; }

void TlsPrintCipherList(SSL_CTX* ctx, std::FILE* out) {
  STACK_OF(SSL_CIPHER)* ciphers = TlsGetCipherList(ctx);
  if (ciphers == nullptr) {
    std::fputs("no cipher list.\n", out);
    return;
  }
  const int count = sk_SSL_CIPHER_num(ciphers);
  if (count == 0) {
    std::fputs("cipher list is empty.\n", out);
  }
  for (int i = 0; i < count; ++i) {
    const char* name = SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i));
    std::fprintf(out, "%s\n", name != nullptr ? name : "(NONE)");
  }
}

int TlsVersionFromText(const char* text) {
  if (text == nullptr) {
    return 0;
  }
  // version tracks the position in the list: "1.2" is the third entry, so it returns 3.
  for (int version = 1; const char* name : {"1.0", "1.1", "1.2"}) {
    if (std::strcmp(text, name) == 0) {
      return version;
    }
    ++version;
  }
  return 0;
}

// std::atomic_ref makes this access atomic, so every concurrent access to *value must be atomic
// too. Returns the new value: 4 becomes 5 and 5 is returned.
int AtomicIncrement(int* value) { return ++std::atomic_ref<int>(*value); }

int AtomicDecrement(int* value) { return --std::atomic_ref<int>(*value); }
