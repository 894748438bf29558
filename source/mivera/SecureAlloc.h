// The allocator that OpenSSL runs on: every block is zero-filled when it is handed out and
// overwritten with zeros before it goes back to the C library, so key material that
// OpenSSL frees does not linger in the heap.
//
// Each block carries a 16-byte header in front of the caller's bytes that holds the
// caller's size and the account the block is charged to (AllocationAccount.h: the account
// charged on the allocating thread, null for none); the header keeps the caller's pointer
// 16-byte aligned.
#pragma once

#include <cstddef>

namespace qel::mivera {

// A zero-filled block of n usable bytes (n = 0 gives a valid block without usable bytes);
// null when no memory is left or the charged account's limit refuses it.
void* secureMalloc(std::size_t n, const char* file, int line);
// A new block of n bytes holding the first min(old size, n) bytes of old, charged to old's
// account; old is wiped and freed. When no memory is left (or old's account, charged on this
// thread, refuses a block that grows) the result is null and old stays as it was.
void* secureRealloc(void* old, std::size_t n, const char* file, int line);
// Wipes and frees the block, crediting its account; null is ignored.
void secureFree(void* block, const char* file, int line);

// The usable size of a block from secureMalloc.
std::size_t secureBlockSize(const void* block);

}  // namespace qel::mivera
