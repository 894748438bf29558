#include "mivera/SecureAlloc.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace qel::mivera {
namespace {

struct alignas(16) Header {
  std::size_t size;
};
static_assert(sizeof(Header) == 16);

Header* headerOf(const void* block) {
  return reinterpret_cast<Header*>(static_cast<unsigned char*>(const_cast<void*>(block)) - sizeof(Header));
}

}  // namespace

void* secureMalloc(std::size_t n, const char*, int) {
  if (n > SIZE_MAX - sizeof(Header)) {
    return nullptr;
  }
  auto* header = static_cast<Header*>(std::calloc(1, sizeof(Header) + n));
  if (header == nullptr) {
    return nullptr;
  }
  header->size = n;
  return header + 1;
}

void* secureRealloc(void* old, std::size_t n, const char* file, int line) {
  void* block = secureMalloc(n, file, line);
  if (block == nullptr || old == nullptr) {
    return block;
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
  explicit_bzero(header, sizeof(Header) + header->size);
  std::free(header);
}

std::size_t secureBlockSize(const void* block) { return headerOf(block)->size; }

}  // namespace qel::mivera
