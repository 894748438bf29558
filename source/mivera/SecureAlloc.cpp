#include "mivera/SecureAlloc.h"

#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "mivera/AllocationAccount.h"

namespace qel::mivera {
namespace {

using Record = AllocationAccount::Record;

struct alignas(16) Header {
  std::size_t size;
  Record* account;  // the account the block is charged to, or null
};
static_assert(sizeof(Header) == 16);

Header* headerOf(const void* block) {
  return reinterpret_cast<Header*>(static_cast<unsigned char*>(const_cast<void*>(block)) - sizeof(Header));
}

// What a block takes of the heap: what the C library made usable and its own bookkeeping in
// front (one word for a block of the heap, two for a block of its own mapping). The same at
// the allocation and at the free, so that an account comes back to what it was.
std::size_t heapBytes(Header* header) { return malloc_usable_size(header) + 2 * sizeof(std::size_t); }

// A zero-filled block charged to the account (none when null).
void* allocate(std::size_t n, Record* account) {
  if (n > SIZE_MAX - sizeof(Header)) {
    return nullptr;
  }
  auto* header = static_cast<Header*>(std::calloc(1, sizeof(Header) + n));
  if (header == nullptr) {
    return nullptr;
  }
  header->size = n;
  if (account != nullptr) {
    header->account = account;
    account->take(heapBytes(header));
  }
  return header + 1;
}

}  // namespace

void* secureMalloc(std::size_t n, const char*, int) {
  Record* account = AllocationAccount::charged();
  if (account != nullptr && !account->admits(sizeof(Header) + n)) {
    return nullptr;
  }
  return allocate(n, account);
}

void* secureRealloc(void* old, std::size_t n, const char* file, int line) {
  if (old == nullptr) {
    return secureMalloc(n, file, line);
  }
  // The block stays with its account; it is charged before the old one is credited, so
  // that the account's record cannot go in between. A block that does not grow needs no room.
  Record* account = headerOf(old)->account;
  if (account != nullptr && account == AllocationAccount::charged() && n > secureBlockSize(old) &&
      !account->admits(sizeof(Header) + n)) {
    return nullptr;
  }
  void* block = allocate(n, account);
  if (block == nullptr) {
    return nullptr;
  }
  std::memcpy(block, old, std::min(n, secureBlockSize(old)));
  secureFree(old, file, line);
  return block;
}

void secureFree(void* block, const char*, int) {
  if (block == nullptr) {
    return;
  }
  Header* header = headerOf(block);
  Record* account = header->account;
  const std::size_t bytes = account != nullptr ? heapBytes(header) : 0;
  explicit_bzero(header, sizeof(Header) + header->size);
  std::free(header);
  if (account != nullptr) {
    account->give(bytes);
  }
}

std::size_t secureBlockSize(const void* block) { return headerOf(block)->size; }

}  // namespace qel::mivera
