// Ciphers of short configuration strings, and their hexadecimal texts.
//
// A secret value of a configuration file is stored as "crypt:" followed by the lower-case
// hex of its 3DES-CBC ciphertext (three keys, PKCS#7 padding, the fixed IV of this unit)
// under the configuration key. Beside it stand AES-128-ECB routines under the string key,
// an MD5 of a text and a big number as fixed-width bytes. Both keys come from the key file
// (ConfigKeyFile); while it cannot be loaded every routine that needs a key fails.
//
// Hex decoders take two digits at a time, either case; a text of odd length takes its last
// digit alone. Anything that is not a hex digit fails the decoder.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The configuration key (24 bytes), or null when the key file cannot be loaded.
const std::uint8_t* GetConfigScrambleKey();

// 3DES-CBC encipher of length bytes; out needs room for RoundUp8(length + 1) bytes. The
// ciphertext length (length rounded up to the next multiple of 8 above it), or 0 for a
// null key or a negative length.
int ScrambleConfigString(const void* in, int length, std::uint8_t* out, const std::uint8_t* key);
// Deciphers; out needs room for length bytes (the plain text and its padding) and gets no
// terminator. The plain-text length, or 0 when the value does not decipher (wrong key or
// padding, or a length that is no multiple of 8).
unsigned UnscrambleConfigString(const std::uint8_t* in, unsigned length, char* out, const std::uint8_t* key);
// The same, telling an empty plain text (no bytes) from a value that does not decipher
// (nothing). The caller wipes the plain text.
std::optional<std::vector<std::uint8_t>> UnscrambleConfigBytes(const std::uint8_t* in, std::size_t length,
                                                               const std::uint8_t* key);

// hex must have a multiple of 16 digits and outSize must be at least digits / 2 + 1; out
// gets the NUL-terminated plain text and the result is 1. Otherwise, and when the value
// does not decipher, out is empty and the result 0. An empty hex text gives an empty
// output and 1.
int ConfigHexToText(const char* hex, char* out, unsigned outSize);
// text of at most 256 characters, outSize at least twice the ciphertext length plus 1:
// out = the lower-case hex, result 1; otherwise out empty (when outSize allows) and 0. An
// empty text gives an empty output and 1.
int ConfigTextToHex(const char* text, char* out, unsigned outSize);
// As ConfigHexToText; empty on every failure.
std::string ConfigHexToString(const std::string& hex);
// The lower-case hex of the ciphertext, without length limit (an empty text gives the
// hex of one padding block); empty without key.
std::string ConfigStringToHex(const std::string& text);

// AES-128-ECB with the given 16-byte key. Decrypt: out needs room for length bytes; the
// plain-text length, or 0 when the final block fails. Encrypt: out needs room for length
// rounded up to the next multiple of 16 above it; the ciphertext length.
int AesEcbDecrypt(const std::uint8_t* data, int length, std::uint8_t* out, const std::uint8_t* key);
int AesEcbEncrypt(const std::uint8_t* data, int length, std::uint8_t* out, const std::uint8_t* key);

// Room of the output of AesHexToText: at most this many characters and a NUL.
constexpr unsigned aesTextMax = 100;
// At most 600 hex digits (300 bytes) deciphered with the string key. out (room for
// aesTextMax + 1 characters) gets the text and the result is 1 when it has at most
// aesTextMax characters; otherwise, for a longer input and when it does not decipher, out
// is empty and the result 0.
int AesHexToText(const char* hex, char* out);
// Enciphers with the string key; out = the lower-case hex cut to outSize - 1 characters,
// always NUL-terminated. 1, or 0 (out empty) without key or room.
int AesTextToHex(const char* text, char* out, unsigned outSize);
// The same without length limit; empty on failure.
std::string AesHexToString(const std::string& hex);
std::string AesStringToHex(const std::string& text);

// MD5 of the text's characters (without terminator), also in FIPS mode; false when the
// digest failed.
bool Md5OfString(const char* text, std::uint8_t out[16]);
// Big-endian bytes of n right-aligned in width bytes behind zero bytes; false when n
// needs more than width bytes.
bool BnToPaddedBytes(const BIGNUM* n, std::uint8_t* out, unsigned width);

EVP_MD_CTX* DigestContextNew();
void DigestContextFree(EVP_MD_CTX* context);

// n rounded up to a multiple of 8.
int RoundUp8(int n);
