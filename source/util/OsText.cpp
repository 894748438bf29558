/*
 * Provides bounded copying, appending and formatting, and converts between comma lists and
 * NUL-separated multi-strings. Copy and append share placeText for the move and the terminator,
 * and measure each source through BoundedStrLen, so no source is read past the count given.
 */
#include "util/OsText.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int SafeSnprintf(char* buf, unsigned size, const char* fmt, ...) {
  if (size == 0 || buf == nullptr || fmt == nullptr) {
    return 0;
  }
  va_list args;
  va_start(args, fmt);
  const int n = std::vsnprintf(buf, size, fmt, args);
  va_end(args);
  if (n < 0) {
    buf[0] = '\0';
    return 0;
  }
  // vsnprintf returns the length the whole text would have had, so a value of size or more means
  // the text was cut to size - 1 characters.
  if (static_cast<unsigned>(n) < size) {
    return n;
  }
  buf[size - 1] = '\0';
  return static_cast<int>(size - 1);
}

unsigned BoundedStrLen(const char* s, unsigned max) { return s == nullptr ? 0 : strnlen(s, max); }

namespace {

// Copies n characters of src to dst + at and terminates right after them.
char* placeText(char* dst, unsigned at, const char* src, unsigned n) {
  std::memmove(dst + at, src, n);
  dst[at + n] = '\0';
  return dst;
}

}  // namespace

char* SafeStrCpyN(char* dst, unsigned size, const char* src, unsigned count) {
  if (dst == nullptr || src == nullptr) {
    return nullptr;
  }
  if (size == 0) {
    return dst;
  }
  // size - 1 keeps a byte for the NUL: with size 8 and count 20, at most 7 characters are copied,
  // and fewer when src ends first.
  const unsigned limit = std::min(size - 1, count);
  return placeText(dst, 0, src, BoundedStrLen(src, limit));
}

char* SafeStrCpy(char* dst, unsigned size, const char* src) {
  return SafeStrCpyN(dst, size, src, size);
}

char* SafeStrCatN(char* dst, unsigned size, const char* src, unsigned count) {
  if (dst == nullptr || src == nullptr) {
    return nullptr;
  }
  if (size == 0 || count == 0) {
    return dst;
  }
  const unsigned used = BoundedStrLen(dst, size);
  if (used >= size) {
    return dst;  // not a text of this buffer: leave it alone
  }
  // room is what is left before the last byte: size 10 holding "abcd" leaves room for 5 more
  // characters.
  const unsigned room = size - 1 - used;
  return placeText(dst, used, src, BoundedStrLen(src, std::min(room, count)));
}

char* SafeStrCat(char* dst, unsigned size, const char* src) {
  return SafeStrCatN(dst, size, src, size);
}

char* SafeStrClear(char* dst) {
  if (dst != nullptr) {
    dst[0] = '\0';
  }
  return dst;
}

// The old block is also freed on failure, so a caller may assign the result straight back to p
// without keeping a second pointer.
void* ReallocOrFree(void* p, unsigned n) {
  if (n == 0) {
    // realloc(p, 0) may free p and return null: freeing it again would be a double free.
    std::free(p);
    return nullptr;
  }
  void* grown = std::realloc(p, n);
  if (grown == nullptr) {
    std::free(p);
  }
  return grown;
}

void CommaListToMultiString(const char* list, char* buf, unsigned* size) {
  if (list == nullptr || buf == nullptr || size == nullptr) {
    return;
  }
  const std::size_t n = std::strlen(list);
  // For "a,b" (n 3), 7 bytes are cleared and the comma becomes a NUL, and *size 5 counts a NUL b
  // NUL NUL.
  if (*size < n + 4) {
    return;
  }
  std::memset(buf, 0, n + 4);
  std::replace_copy(list, list + n, buf, ',', '\0');
  *size = static_cast<unsigned>(n + 2);
}

void MultiStringToCommaList(const char* multi, unsigned multiLen, char* buf, unsigned bufSize) {
  if (multi == nullptr || buf == nullptr || bufSize < multiLen || bufSize == 0) {
    return;
  }
  SafeStrClear(buf);
  if (multiLen == 0) {
    return;
  }
  // The last byte of multi is not copied, and the terminator takes its place: multiLen 4 over a
  // NUL b NUL gives "a,b".
  std::replace_copy(multi, multi + multiLen - 1, buf, '\0', ',');
  buf[multiLen - 1] = '\0';
}
