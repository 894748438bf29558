// An allocator of OpenSSL's that some other code installed before the program started
// OpenSSL, as a preloaded library does (LD_PRELOAD, memory debuggers): install() sets it in
// OpenSSL and lets OpenSSL allocate through it, which leaves OpenSSL ready to take another
// allocator over it. A test program calls install() in its static initialisation, before
// anything else uses OpenSSL; the block it returns was made by that allocator.
#pragma once

#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>

namespace qel::test::foreignAllocator {

// What OpenSSL handed this allocator to resize and to free.
inline std::atomic<int> reallocs{0};
inline std::atomic<int> frees{0};

inline void* allocate(std::size_t n, const char*, int) { return std::malloc(n); }

inline void* reallocate(void* block, std::size_t n, const char*, int) {
  ++reallocs;
  return std::realloc(block, n);
}

inline void release(void* block, const char*, int) {
  ++frees;
  std::free(block);
}

// A block of 16 bytes that OpenSSL allocated through the allocator; null when OpenSSL
// refused the allocator.
inline void* install() {
  if (CRYPTO_set_mem_functions(allocate, reallocate, release) == 0) return nullptr;
  return OPENSSL_malloc(16);
}

}  // namespace qel::test::foreignAllocator
