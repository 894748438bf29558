#include "mivera/Mivera.h"

#include <dlfcn.h>
#include <unistd.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <system_error>

#include "mivera/EntropyPoolOS.h"
#include "mivera/Exception.h"
#include "mivera/RandomGenerator.h"
#include "mivera/SecureAlloc.h"
#include "pal/CriticalSection.h"
#include "pal/ScopedLock.h"
#include "pal/SharedLibError.h"

namespace qel::mivera {
namespace {

struct Library {
  CriticalSection lock{true};
  int holders = 0;
  bool initialised = false;
  // -1 not yet decided, 0 no FIPS mode, 1 FIPS mode wanted; the first init decides.
  int fipsWish = -1;
  OSSL_PROVIDER* defaultProvider = nullptr;
  OSSL_PROVIDER* legacyProvider = nullptr;
  OSSL_PROVIDER* fipsProvider = nullptr;
};

Library& library() {
  static Library instance;
  return instance;
}

bool openSslsOwnAllocator() {
  CRYPTO_malloc_fn allocate = nullptr;
  CRYPTO_realloc_fn reallocate = nullptr;
  CRYPTO_free_fn release = nullptr;
  CRYPTO_get_mem_functions(&allocate, &reallocate, &release);
  return allocate == CRYPTO_malloc && reallocate == CRYPTO_realloc && release == CRYPTO_free;
}

// OpenSSL takes an allocator only before its own has allocated; a program that used OpenSSL
// before init keeps OpenSSL's. An allocator that some other code installed (a preloaded
// library, say) is kept too: OpenSSL would take ours over it, but then hand the blocks that
// one made to our realloc and free, which would read a header those blocks lack.
void installAllocator() {
  if (allocationsCounted()) {
    return;
  }
  const char* why = "OpenSSL was used before mivera::init()";
  if (!openSslsOwnAllocator()) {
    why = "another allocator was installed in OpenSSL before mivera::init()";
  } else if (CRYPTO_set_mem_functions(secureMalloc, secureRealloc, secureFree) != 0) {
    return;
  }
  std::cerr << "mivera::init(): " << why << "; freed memory is not wiped\n" << std::flush;
}

OSSL_PROVIDER* loadProvider(const char* name) {
  OSSL_PROVIDER* provider = OSSL_PROVIDER_load(nullptr, name);
  if (provider == nullptr) {
    throw CryptoError(std::string("mivera::init: loading the ") + name + " provider");
  }
  return provider;
}

void unloadProviders(Library& lib) {
  if (lib.fipsProvider != nullptr) {
    EVP_default_properties_enable_fips(nullptr, 0);
  }
  for (OSSL_PROVIDER** provider : {&lib.fipsProvider, &lib.legacyProvider, &lib.defaultProvider}) {
    if (*provider != nullptr) {
      OSSL_PROVIDER_unload(*provider);
      *provider = nullptr;
    }
  }
}

// Asking OpenSSL before init would be its first allocation and cost the allocator.
bool fipsOn(const Library& lib) {
  return lib.initialised && EVP_default_properties_is_fips_enabled(nullptr) != 0;
}

void setUp(Library& lib) {
  installAllocator();
  constexpr std::uint64_t options = OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_LOAD_CRYPTO_STRINGS |
                                    OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS;
  if (OPENSSL_init_crypto(options, nullptr) == 0) {
    throw CryptoError("mivera::init: OPENSSL_init_crypto");
  }
  lib.defaultProvider = loadProvider("default");
  lib.legacyProvider = loadProvider("legacy");
  if (lib.fipsWish == 1) {
    lib.fipsProvider = OSSL_PROVIDER_load(nullptr, "fips");
    if (lib.fipsProvider != nullptr) {
      EVP_default_properties_enable_fips(nullptr, 1);
    } else {
      // Reported through isFipsModeFailed().
      ERR_clear_error();
    }
  }
  auto pool = std::make_shared<EntropyPoolOS>();
  RandomGenerator::instance().setEntropySources(pool, pool, false);
}

}  // namespace

bool init() {
  Library& lib = library();
  ScopedLock lock(lib.lock);
  if (++lib.holders > 1) {
    return lib.initialised;
  }
  if (lib.fipsWish < 0) {
    lib.fipsWish = 0;
  }
  try {
    setUp(lib);
  } catch (const qel::Exception& e) {
    std::cerr << "mivera::init(): caught exception: " << e.fullDescription() << std::flush;
    RandomGenerator::instance().release();
    unloadProviders(lib);
    return false;
  }
  lib.initialised = true;
  return true;
}

void cleanup() {
  Library& lib = library();
  ScopedLock lock(lib.lock);
  if (--lib.holders > 0 || !lib.initialised) {
    return;
  }
  RandomGenerator::instance().release();
  unloadProviders(lib);
  // Frees the calling thread's error queue and other thread-local state.
  OPENSSL_thread_stop();
  lib.initialised = false;
}

bool allocationsCounted() {
  CRYPTO_malloc_fn current = nullptr;
  CRYPTO_get_mem_functions(&current, nullptr, nullptr);
  return current == secureMalloc;
}

void requestFipsMode(bool on) {
  Library& lib = library();
  ScopedLock lock(lib.lock);
  if (lib.fipsWish < 0) {
    lib.fipsWish = on ? 1 : 0;
  }
}

bool isFipsMode() {
  Library& lib = library();
  ScopedLock lock(lib.lock);
  return fipsOn(lib);
}

bool isFipsModeFailed() {
  Library& lib = library();
  ScopedLock lock(lib.lock);
  return lib.fipsWish == 1 && !fipsOn(lib);
}

int allowNonFipsDh(DH* /*dh*/) { return 0; }

void lockingCallback(int /*mode*/, int /*lockNumber*/, const char* /*file*/, int /*line*/) {}

void threadIdCallback(crypto_threadid_st* /*id*/) {}

unsigned long idCallback() { return static_cast<unsigned long>(::gettid()); }

std::string openSslModulePath() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&OpenSSL_version), &info) == 0 || info.dli_fname == nullptr) {
    throw SharedLibError("libcrypto", "no module holds OpenSSL");
  }
  std::error_code ignored;
  const auto module = std::filesystem::canonical(info.dli_fname, ignored);
  if (module.empty()) {
    return info.dli_fname;
  }
  return module == std::filesystem::canonical("/proc/self/exe", ignored) ? std::string() : module.string();
}

}  // namespace qel::mivera

bool mivera_init() { return qel::mivera::init(); }

void mivera_cleanup() { qel::mivera::cleanup(); }
