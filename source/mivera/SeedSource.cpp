/*
 * A private OpenSSL provider with one RAND algorithm that makes no numbers of its own but passes
 * every request for bytes to a SeedSupplier, so that it can be the parent (entropy and nonce
 * source) of a DRBG. SeedSource registers the provider once per process, loads it, fetches its
 * algorithm and instantiates a context, handing the supplier's address over as a pointer
 * parameter. A DRBG created on that context then calls getSeed and nonce, which fill their buffers
 * through supplier->fetchEntropy. The source keeps no lock of its own and relies on its one user
 * serialising all calls.
 */
#include "mivera/SeedSource.h"

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <algorithm>
#include <mutex>
#include <new>

#include "mivera/Exception.h"

namespace qel::mivera {
namespace {

// Also named in the property queries "provider=qel-seed".
constexpr const char* providerName = "qel-seed";
constexpr const char* algorithmName = "QEL-SEED";
// The supplier travels to the provider's context as a pointer parameter.
constexpr const char* supplierParam = "qel-supplier";
// Instantiate and generate refuse any strength above this.
constexpr unsigned int strengthBits = 256;
// 65536 bytes, reported as the maximum request.
constexpr std::size_t maxRequest = 1 << 16;
// The nonce carries half the strength (NIST SP 800-90A, 8.6.7).
constexpr int nonceBits = strengthBits / 2;

// supplier stays null until instantiation sets it, and fill fails while it is; state is what
// getContextParams reports.
struct SeedContext {
  SeedSupplier* supplier = nullptr;
  int state = EVP_RAND_STATE_UNINITIALISED;
};

SeedContext* contextOf(void* vctx) { return static_cast<SeedContext*>(vctx); }

bool fill(SeedContext* ctx, unsigned char* out, std::size_t len) {
  return ctx->supplier != nullptr && ctx->supplier->fetchEntropy(out, len) == len;
}

// A null result from nothrow new tells OpenSSL the context could not be made.
void* newContext(void*, void*, const OSSL_DISPATCH*) { return new (std::nothrow) SeedContext; }

void freeContext(void* vctx) { delete contextOf(vctx); }

// Parameters without the supplier key succeed and change nothing.
int setContextParams(void* vctx, const OSSL_PARAM params[]) {
  const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, supplierParam);
  if (p == nullptr) {
    return 1;
  }
  const void* supplier = nullptr;
  std::size_t size = 0;
  if (OSSL_PARAM_get_octet_ptr(p, &supplier, &size) == 0) {
    return 0;
  }
  // The supplier is not owned and must outlive the context.
  contextOf(vctx)->supplier = static_cast<SeedSupplier*>(const_cast<void*>(supplier));
  return 1;
}

// Prediction resistance and personalisation are ignored; only the strength and the supplier
// matter.
int instantiate(void* vctx, unsigned int strength, int, const unsigned char*, std::size_t,
                const OSSL_PARAM params[]) {
  if (strength > strengthBits || setContextParams(vctx, params) == 0) {
    return 0;
  }
  contextOf(vctx)->state = EVP_RAND_STATE_READY;
  return 1;
}

int uninstantiate(void* vctx) {
  contextOf(vctx)->state = EVP_RAND_STATE_UNINITIALISED;
  return 1;
}

// Additional input is ignored; the request is filled whole or fails.
int generate(void* vctx, unsigned char* out, std::size_t len, unsigned int strength, int,
             const unsigned char*, std::size_t) {
  return strength <= strengthBits && fill(contextOf(vctx), out, len) ? 1 : 0;
}

// Nothing to reseed: every output comes fresh from the supplier.
int reseed(void*, int, const unsigned char*, std::size_t, const unsigned char*, std::size_t) {
  return 1;
}

std::size_t getSeed(void* vctx, unsigned char** out, int entropyBits, std::size_t minLen,
                    std::size_t maxLen, int, const unsigned char*, std::size_t) {
  const std::size_t len = SeedSource::requestLength(entropyBits, minLen, maxLen);
  if (len == 0) {
    return 0;
  }
  // OPENSSL_malloc memory is handed to OpenSSL, which gives it back through clearSeed.
  auto* buf = static_cast<unsigned char*>(OPENSSL_malloc(len));
  if (buf == nullptr) {
    return 0;
  }
  if (!fill(contextOf(vctx), buf, len)) {
    // Wiped as well as freed, as the buffer may hold partial entropy.
    OPENSSL_clear_free(buf, len);
    return 0;
  }
  *out = buf;
  // A length of 0 is what tells OpenSSL the seed failed.
  return len;
}

void clearSeed(void*, unsigned char* buf, std::size_t len) {
  if (buf != nullptr) {
    OPENSSL_clear_free(buf, len);
  }
}

// Asked twice by the DRBG: first for the length (out null), then for the bytes.
std::size_t nonce(void* vctx, unsigned char* out, unsigned int, std::size_t minLen,
                  std::size_t maxLen) {
  // 128 bits: (128 + 119) / 8 = 30 bytes, rounded up to 32 when minLen and maxLen allow.
  const std::size_t len = SeedSource::requestLength(nonceBits, minLen, maxLen);
  if (out == nullptr || len == 0) {
    return len;
  }
  return fill(contextOf(vctx), out, len) ? len : 0;
}

// No lock is made; see lock below.
int enableLocking(void*) { return 1; }

// The generator serialises every use of its DRBG, and with it of this source.
int lock(void*) { return 1; }

void unlock(void*) {}

const OSSL_PARAM* gettableContextParams(void*, void*) {
  static const OSSL_PARAM params[] = {
      OSSL_PARAM_int(OSSL_RAND_PARAM_STATE, nullptr),
      OSSL_PARAM_uint(OSSL_RAND_PARAM_STRENGTH, nullptr),
      OSSL_PARAM_size_t(OSSL_RAND_PARAM_MAX_REQUEST, nullptr),
      OSSL_PARAM_END,
  };
  return params;
}

// Each of the three parameters is written only when asked for.
int getContextParams(void* vctx, OSSL_PARAM params[]) {
  OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_RAND_PARAM_STATE);
  if (p != nullptr && OSSL_PARAM_set_int(p, contextOf(vctx)->state) == 0) {
    return 0;
  }
  p = OSSL_PARAM_locate(params, OSSL_RAND_PARAM_STRENGTH);
  if (p != nullptr && OSSL_PARAM_set_uint(p, strengthBits) == 0) {
    return 0;
  }
  p = OSSL_PARAM_locate(params, OSSL_RAND_PARAM_MAX_REQUEST);
  if (p != nullptr && OSSL_PARAM_set_size_t(p, maxRequest) == 0) {
    return 0;
  }
  return 1;
}

const OSSL_PARAM* settableContextParams(void*, void*) {
  static const OSSL_PARAM params[] = {
      OSSL_PARAM_octet_ptr(supplierParam, nullptr, 0),
      OSSL_PARAM_END,
  };
  return params;
}

// Holds no secret state to check: the context keeps only a pointer and a state.
int verifyZeroization(void*) { return 1; }

// OSSL_DISPATCH stores a generic function pointer; OpenSSL casts it back according to id.
template <class F>
OSSL_DISPATCH entry(int id, F* function) {
  return {id, reinterpret_cast<void (*)()>(function)};
}

const OSSL_DISPATCH* randFunctions() {
  static const OSSL_DISPATCH functions[] = {
      entry(OSSL_FUNC_RAND_NEWCTX, newContext),
      entry(OSSL_FUNC_RAND_FREECTX, freeContext),
      entry(OSSL_FUNC_RAND_INSTANTIATE, instantiate),
      entry(OSSL_FUNC_RAND_UNINSTANTIATE, uninstantiate),
      entry(OSSL_FUNC_RAND_GENERATE, generate),
      entry(OSSL_FUNC_RAND_RESEED, reseed),
      entry(OSSL_FUNC_RAND_GET_SEED, getSeed),
      entry(OSSL_FUNC_RAND_CLEAR_SEED, clearSeed),
      entry(OSSL_FUNC_RAND_NONCE, nonce),
      entry(OSSL_FUNC_RAND_ENABLE_LOCKING, enableLocking),
      entry(OSSL_FUNC_RAND_LOCK, lock),
      entry(OSSL_FUNC_RAND_UNLOCK, unlock),
      entry(OSSL_FUNC_RAND_GETTABLE_CTX_PARAMS, gettableContextParams),
      entry(OSSL_FUNC_RAND_GET_CTX_PARAMS, getContextParams),
      entry(OSSL_FUNC_RAND_SETTABLE_CTX_PARAMS, settableContextParams),
      entry(OSSL_FUNC_RAND_SET_CTX_PARAMS, setContextParams),
      entry(OSSL_FUNC_RAND_VERIFY_ZEROIZATION, verifyZeroization),
      {0, nullptr},
  };
  return functions;
}

// Only RAND is offered; noCache 0 lets OpenSSL cache the answer.
const OSSL_ALGORITHM* queryOperation(void*, int operation, int* noCache) {
  static const OSSL_ALGORITHM algorithms[] = {
      {algorithmName, "provider=qel-seed", randFunctions(), "entropy of the qel random generator"},
      {nullptr, nullptr, nullptr, nullptr},
  };
  *noCache = 0;
  return operation == OSSL_OP_RAND ? algorithms : nullptr;
}

// No provider context is needed; the query function is the only provider entry.
int providerInit(const OSSL_CORE_HANDLE*, const OSSL_DISPATCH*, const OSSL_DISPATCH** out,
                 void** providerContext) {
  static const OSSL_DISPATCH functions[] = {
      entry(OSSL_FUNC_PROVIDER_QUERY_OPERATION, queryOperation),
      {0, nullptr},
  };
  *out = functions;
  *providerContext = nullptr;
  return 1;
}

// A built-in provider can be registered once per library context.
void registerProvider() {
  // If the registration throws, call_once leaves the flag unset and the next SeedSource tries
  // again.
  static std::once_flag once;
  std::call_once(once, [] {
    if (OSSL_PROVIDER_add_builtin(nullptr, providerName, providerInit) == 0) {
      throw CryptoError("SeedSource: OSSL_PROVIDER_add_builtin");
    }
  });
}

}  // namespace

std::size_t SeedSource::requestLength(int entropyBits, std::size_t minLen, std::size_t maxLen) {
  // Negative bits count as 0; 256 bits give (256 + 119) / 8 = 46 bytes.
  const std::size_t bytes = (static_cast<std::size_t>(std::max(entropyBits, 0)) + 119) / 8;
  // Rounded up to a multiple of 16: 46 (with minLen 32) becomes 48.
  const std::size_t rounded = (std::max(bytes, minLen) + 15) / 16 * 16;
  const std::size_t len = std::min(rounded, maxLen);
  // A maxLen below minLen leaves no valid length, and 0 signals failure.
  return len < minLen ? 0 : len;
}

SeedSource::SeedSource(SeedSupplier& supplier) {
  registerProvider();
  provider_.reset(OSSL_PROVIDER_load(nullptr, providerName));
  if (!provider_) {
    throw CryptoError("SeedSource: OSSL_PROVIDER_load");
  }
  // "-fips" drops a fips requirement that the default properties may add, so the fetch also works
  // in FIPS mode.
  if (const OpenSslPtr<EVP_RAND> rand(EVP_RAND_fetch(nullptr, algorithmName, "provider=qel-seed,-fips")); rand) {
    context_.reset(EVP_RAND_CTX_new(rand.get(), nullptr));
  }
  // The parameter carries this pointer's value; setContextParams copies it during instantiation,
  // so the local may end with the constructor.
  void* supplierPtr = &supplier;
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_ptr(supplierParam, &supplierPtr, 0),
      OSSL_PARAM_construct_end(),
  };
  // Also covers a failed fetch or context creation; strength 256 passes instantiate's check.
  if (!context_ || EVP_RAND_instantiate(context_.get(), strengthBits, 0, nullptr, 0, params) == 0) {
    throw CryptoError("SeedSource");  // the members free what was made
  }
}

SeedSource::~SeedSource() = default;

}  // namespace qel::mivera
