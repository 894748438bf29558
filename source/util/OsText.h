// Bounded text functions of the older layer, and the conversion between comma lists and
// registry multi-strings.
//
// Sizes are capacities in bytes including the terminating NUL. Every function cuts and
// terminates its output so that it never runs past the destination.
#pragma once

// Formats into buf of size bytes (size 0: nothing written, result 0). Result: the length of
// the text in buf, which is the formatted length when it fit and size - 1 when it was cut;
// a formatting error leaves the empty text and gives 0.
int SafeSnprintf(char* buf, unsigned size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// Copies at most size - 1 characters of src and terminates. Null dst or src: null; size 0:
// dst unchanged. Result dst.
char* SafeStrCpy(char* dst, unsigned size, const char* src);
// As SafeStrCpy, copying at most count characters.
char* SafeStrCpyN(char* dst, unsigned size, const char* src, unsigned count);
// Appends as much of src as fits and terminates. Null dst or src: null. size 0, or a dst
// without a NUL inside size bytes: dst unchanged. Result dst.
char* SafeStrCat(char* dst, unsigned size, const char* src);
// As SafeStrCat, appending at most count characters; count 0 leaves dst unchanged.
char* SafeStrCatN(char* dst, unsigned size, const char* src, unsigned count);
// Makes dst the empty text (when not null); result dst.
char* SafeStrClear(char* dst);
// The number of characters before the first NUL, at most max (0 for null).
unsigned BoundedStrLen(const char* s, unsigned max);

// realloc that never leaves the old block behind: on failure the old block is freed and
// the result is null. n 0 frees p and gives null.
void* ReallocOrFree(void* p, unsigned n);

// "a,b" -> the multi-string a NUL b NUL NUL. Needs *size >= strlen(list) + 4 (else nothing
// is written); clears that many bytes of buf and sets *size to strlen(list) + 2.
void CommaListToMultiString(const char* list, char* buf, unsigned* size);
// The first multiLen - 1 bytes of multi with each NUL turned into ',', terminated. Nothing
// happens when bufSize < multiLen; multiLen 0 gives the empty text.
void MultiStringToCommaList(const char* multi, unsigned multiLen, char* buf, unsigned bufSize);
