/*
 * Turns configuration values into hex ciphertext and back in two schemes: 3DES-CBC under the
 * configuration key with a fixed IV ("scramble"), and AES-128-ECB under the key file's string key.
 * Both keys come from ConfigKeyFile::processKeys, and runCipher does all the ciphering. Hex is
 * decoded by decodeHex and written by toHex; plaintext buffers are cleansed by wipe once copied
 * out. C-style variants write NUL-terminated text into caller buffers and return 1 or 0, while
 * string variants return an empty string on any failure. A few OpenSSL helpers for MD5, padded big
 * numbers and digest contexts sit alongside.
 */
#include "x509/ConfigCipher.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "mivera/Digest.h"
#include "mivera/DigestAlgorithm.h"
#include "pal/Exception.h"
#include "pal/Text.h"
#include "util/HexCodec.h"
#include "x509/ConfigKeyFile.h"
#include "x509/OpenSslSupport.h"

namespace {

using qel::x509::runCipher;

// Part of the stored format: every program that reads or writes "crypt:" values uses
// these. They are not secret.
constexpr std::uint32_t scrambleIvHigh = 0x51E7A90Cu;
// scrambleIv lays out the high word first, each word most significant byte first.
constexpr std::uint32_t scrambleIvLow = 0x3B64D2F5u;
// Handed to the AES routines as IV; ECB does not use it.
constexpr std::array<std::uint8_t, 8> stringIv = {0x6A, 0x1F, 0xC4, 0x92, 0x0D, 0xB7, 0x58, 0xE3};

// ConfigTextToHex refuses texts longer than this.
constexpr unsigned configTextMax = 256;
// AesHexToText refuses hex longer than this many digits before decoding.
constexpr std::size_t aesHexMax = 600;

std::array<std::uint8_t, 8> scrambleIv() {
  std::array<std::uint8_t, 8> iv{};
  for (int i = 0; i < 4; ++i) {
    iv[i] = static_cast<std::uint8_t>(scrambleIvHigh >> (24 - 8 * i));
    iv[4 + i] = static_cast<std::uint8_t>(scrambleIvLow >> (24 - 8 * i));
  }
  return iv;
}

void wipe(std::vector<std::uint8_t>& bytes) {
  // clear alone would leave the bytes in the freed storage, hence the cleanse first.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.clear();
}

std::optional<std::vector<std::uint8_t>> scramble(const void* in, std::size_t length, const std::uint8_t* key) {
  const auto iv = scrambleIv();
  return runCipher(EVP_des_ede3_cbc(), true, key, iv.data(), static_cast<const std::uint8_t*>(in), length);
}

const std::uint8_t* stringKey() {
  // Null when no key file is loaded; the null is passed on to runCipher.
  const ConfigKeyFile* keys = ConfigKeyFile::processKeys();
  return keys != nullptr ? keys->stringKey() : nullptr;
}

// Pairs of hex digits; a text of odd length takes its last digit alone.
std::optional<std::vector<std::uint8_t>> decodeHex(std::string_view hex) {
  // For "ABC", the pair "AB" gives 0xAB and the lone 'C' gives 0x0C, so the result is {0xAB,
  // 0x0C}; the vector gets one spare byte for that nibble.
  const bool odd = hex.size() % 2 != 0;
  const std::string pairs(hex.substr(0, hex.size() - (odd ? 1 : 0)));
  std::vector<std::uint8_t> bytes(pairs.size() / 2 + 1);
  unsigned length = static_cast<unsigned>(bytes.size());
  if (!pairs.empty() && HexDecode(pairs.c_str(), bytes.data(), &length) == 0) return std::nullopt;
  // With no pairs, a lone digit lands at index 0.
  if (pairs.empty()) length = 0;
  if (odd && HexNibble(hex.back(), &bytes[length++]) == 0) return std::nullopt;
  bytes.resize(length);
  return bytes;
}

std::string toHex(const std::vector<std::uint8_t>& bytes) { return qel::bytesToHex(bytes.data(), bytes.size()); }

std::string toText(std::vector<std::uint8_t>& plain) {
  // Only the byte vector is wiped; the returned string keeps the plaintext.
  std::string text(plain.begin(), plain.end());
  wipe(plain);
  return text;
}

void clearOut(char* out, unsigned outSize) {
  if (out != nullptr && outSize > 0) out[0] = '\0';
}

void copyOut(const std::vector<std::uint8_t>& bytes, char* out) {
  // out needs room for bytes.size() + 1.
  std::memcpy(out, bytes.data(), bytes.size());
  out[bytes.size()] = '\0';
}

std::optional<std::vector<std::uint8_t>> aesDecipherHex(std::string_view hex) {
  auto cipher = decodeHex(hex);
  if (!cipher) return std::nullopt;
  return runCipher(EVP_aes_128_ecb(), false, stringKey(), stringIv.data(), cipher->data(), cipher->size());
}

std::optional<std::vector<std::uint8_t>> aesEncipher(std::string_view text) {
  return runCipher(EVP_aes_128_ecb(), true, stringKey(), stringIv.data(),
                   reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

}  // namespace

const std::uint8_t* GetConfigScrambleKey() {
  const ConfigKeyFile* keys = ConfigKeyFile::processKeys();
  return keys != nullptr ? keys->configKey() : nullptr;
}

// Rounds up to the 8-byte block: 13 gives 16, 16 stays 16.
int RoundUp8(int n) { return (n + 7) & ~7; }

int ScrambleConfigString(const void* in, int length, std::uint8_t* out, const std::uint8_t* key) {
  if (length < 0 || out == nullptr) return 0;
  const auto cipher = scramble(in, static_cast<std::size_t>(length), key);
  if (!cipher) return 0;
  std::memcpy(out, cipher->data(), cipher->size());
  return static_cast<int>(cipher->size());
}

std::optional<std::vector<std::uint8_t>> UnscrambleConfigBytes(const std::uint8_t* in, std::size_t length,
                                                               const std::uint8_t* key) {
  const auto iv = scrambleIv();
  return runCipher(EVP_des_ede3_cbc(), false, key, iv.data(), in, length);
}

unsigned UnscrambleConfigString(const std::uint8_t* in, unsigned length, char* out, const std::uint8_t* key) {
  if (out == nullptr) return 0;
  auto plain = UnscrambleConfigBytes(in, length, key);
  if (!plain) return 0;
  std::memcpy(out, plain->data(), plain->size());
  const auto size = static_cast<unsigned>(plain->size());
  wipe(*plain);
  return size;
}

int ConfigHexToText(const char* hex, char* out, unsigned outSize) {
  clearOut(out, outSize);
  if (hex == nullptr || out == nullptr || outSize == 0) return 0;
  const std::size_t digits = std::strlen(hex);
  // Ciphertext is whole 8-byte blocks, so the digits come in multiples of 16; 32 digits mean 16
  // bytes, needing 17 bytes of out for text and NUL.
  if (digits % 16 != 0 || outSize < digits / 2 + 1) return 0;
  // Empty hex decodes to empty text and succeeds.
  if (digits == 0) return 1;
  auto cipher = decodeHex(hex);
  if (!cipher) return 0;
  auto plain = UnscrambleConfigBytes(cipher->data(), cipher->size(), GetConfigScrambleKey());
  if (!plain) return 0;
  copyOut(*plain, out);
  wipe(*plain);
  return 1;
}

int ConfigTextToHex(const char* text, char* out, unsigned outSize) {
  clearOut(out, outSize);
  if (text == nullptr || out == nullptr) return 0;
  const std::size_t length = std::strlen(text);
  if (length > configTextMax) return 0;
  // An empty text yields empty output without ciphering, unlike ConfigStringToHex.
  if (length == 0) return outSize > 0 ? 1 : 0;
  // Room for RoundUp8(length + 1) cipher bytes as hex plus NUL: a 10-character text needs 16
  // bytes, 32 digits, 33 bytes of out.
  if (outSize < 2 * static_cast<unsigned>(RoundUp8(static_cast<int>(length) + 1)) + 1) return 0;
  const auto cipher = scramble(text, length, GetConfigScrambleKey());
  if (!cipher) return 0;
  const std::string hex = toHex(*cipher);
  std::memcpy(out, hex.c_str(), hex.size() + 1);
  return 1;
}

std::string ConfigHexToString(const std::string& hex) {
  // A bad length, bad hex or failed deciphering all return the same empty string as an empty
  // plaintext.
  if (hex.size() % 16 != 0) return {};
  auto cipher = decodeHex(hex);
  if (!cipher) return {};
  auto plain = UnscrambleConfigBytes(cipher->data(), cipher->size(), GetConfigScrambleKey());
  return plain ? toText(*plain) : std::string();
}

std::string ConfigStringToHex(const std::string& text) {
  const auto cipher = scramble(text.data(), text.size(), GetConfigScrambleKey());
  return cipher ? toHex(*cipher) : std::string();
}

int AesEcbDecrypt(const std::uint8_t* data, int length, std::uint8_t* out, const std::uint8_t* key) {
  if (length < 0 || out == nullptr) return 0;
  auto plain = runCipher(EVP_aes_128_ecb(), false, key, stringIv.data(), data, static_cast<std::size_t>(length));
  if (!plain) return 0;
  std::memcpy(out, plain->data(), plain->size());
  const auto size = static_cast<int>(plain->size());
  wipe(*plain);
  return size;
}

int AesEcbEncrypt(const std::uint8_t* data, int length, std::uint8_t* out, const std::uint8_t* key) {
  if (length < 0 || out == nullptr) return 0;
  const auto cipher = runCipher(EVP_aes_128_ecb(), true, key, stringIv.data(), data, static_cast<std::size_t>(length));
  if (!cipher) return 0;
  std::memcpy(out, cipher->data(), cipher->size());
  return static_cast<int>(cipher->size());
}

int AesHexToText(const char* hex, char* out) {
  // out must hold aesTextMax + 1 bytes.
  clearOut(out, aesTextMax + 1);
  if (hex == nullptr || out == nullptr || std::strlen(hex) > aesHexMax) return 0;
  auto plain = aesDecipherHex(hex);
  if (!plain) return 0;
  // A plaintext too long for out is wiped and 0 returned, with out left empty.
  const bool fits = plain->size() <= aesTextMax;
  if (fits) copyOut(*plain, out);
  wipe(*plain);
  return fits ? 1 : 0;
}

int AesTextToHex(const char* text, char* out, unsigned outSize) {
  clearOut(out, outSize);
  if (text == nullptr || out == nullptr || outSize == 0) return 0;
  const auto cipher = aesEncipher(text);
  if (!cipher) return 0;
  // The hex is cut to outSize - 1 digits, and 1 is still returned when it was cut.
  const std::string hex = toHex(*cipher).substr(0, outSize - 1);
  std::memcpy(out, hex.c_str(), hex.size() + 1);
  return 1;
}

std::string AesHexToString(const std::string& hex) {
  auto plain = aesDecipherHex(hex);
  return plain ? toText(*plain) : std::string();
}

std::string AesStringToHex(const std::string& text) {
  const auto cipher = aesEncipher(text);
  return cipher ? toHex(*cipher) : std::string();
}

bool Md5OfString(const char* text, std::uint8_t out[16]) {
  if (text == nullptr || out == nullptr) return false;
  try {
    // Digest failures arrive as qel::Exception and become false.
    qel::mivera::Digest md5(qel::mivera::digest::md5);
    md5.update(text);
    md5.final(out);
    return true;
  } catch (const qel::Exception&) {
    return false;
  }
}

bool BnToPaddedBytes(const BIGNUM* n, std::uint8_t* out, unsigned width) {
  // BN_bn2binpad left-pads with zeros and fails when n needs more than width bytes; width must
  // also fit an int.
  return n != nullptr && out != nullptr && width <= INT32_MAX &&
         BN_bn2binpad(n, out, static_cast<int>(width)) == static_cast<int>(width);
}

EVP_MD_CTX* DigestContextNew() { return EVP_MD_CTX_new(); }

void DigestContextFree(EVP_MD_CTX* context) { EVP_MD_CTX_free(context); }
