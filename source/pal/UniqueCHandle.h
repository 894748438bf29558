// Owners of the C library's handles other than descriptors (those are UniqueFd's):
// directory streams, stdio streams and blocks from malloc. Each is closed or freed once, by
// its owner; code writes no deleter of its own for them.
#pragma once

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace qel {

namespace chandle {
struct CloseDir {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
struct CloseStream {
  void operator()(std::FILE* stream) const noexcept { std::fclose(stream); }
};
struct FreeBlock {
  void operator()(void* block) const noexcept { std::free(block); }
};
}  // namespace chandle

using UniqueDir = std::unique_ptr<DIR, chandle::CloseDir>;
using UniqueStream = std::unique_ptr<std::FILE, chandle::CloseStream>;
template <class T>
using UniqueMalloc = std::unique_ptr<T, chandle::FreeBlock>;

}  // namespace qel
