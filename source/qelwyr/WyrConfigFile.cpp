/*
 * Plugs the configuration cipher into IniFile: the constructor installs the two callbacks, both of
 * which use the key from GetConfigScrambleKey, and IsSecretKey picks which keys they apply to.
 */
#include "qelwyr/WyrConfigFile.h"

#include <openssl/crypto.h>

#include <cstring>
#include <vector>

#include "pal/Text.h"
#include "qelwyr/WyrUsers.h"
#include "x509/ConfigCipher.h"

WyrConfigFile::WyrConfigFile() {
  SetDecryptFunction(DecryptConfigValue);
  SetEncryptFunction(EncryptConfigValue);
}

bool WyrConfigFile::IsSecretKey(std::string_view group, std::string_view key) {
  const std::string lowerGroup = qel::toLowerCopy(group);
  const std::string lowerKey = qel::toLowerCopy(key);
  // In General only the PIN is secret; elsewhere only Password in a group starting with the user
  // prefix.
  if (lowerGroup == qel::toLowerCopy(generalGroup)) return lowerKey == qel::toLowerCopy(pinKey);
  return lowerGroup.starts_with(qel::toLowerCopy(WyrUsers::groupPrefix)) && lowerKey == qel::toLowerCopy(passwordKey);
}

int DecryptConfigValue(const std::uint8_t* data, int length, char* out, int outSize, int) {
  if (out == nullptr || outSize <= 0) return 0;
  // Zeroing first leaves out an empty, terminated text on every later failure.
  std::memset(out, 0, static_cast<std::size_t>(outSize));
  if (data == nullptr || length <= 0) return 1;
  auto plain = UnscrambleConfigBytes(data, static_cast<std::size_t>(length), GetConfigScrambleKey());
  if (!plain) return 0;
  // Strictly less, so the NUL from the memset still fits: 15 plain bytes need outSize 16.
  const bool fits = plain->size() < static_cast<std::size_t>(outSize);
  if (fits) std::memcpy(out, plain->data(), plain->size());
  // Wiped whether or not it was copied.
  OPENSSL_cleanse(plain->data(), plain->size());
  return fits ? 1 : 0;
}

int EncryptConfigValue(const char* text, int length, std::uint8_t* out, int outSize, unsigned* outLength, int) {
  if (outLength != nullptr) *outLength = 0;
  if (text == nullptr || out == nullptr || outLength == nullptr || length < 0) return 0;
  // The ciphertext is the text padded up to the next multiple of 8 above its length.
  if (RoundUp8(length + 1) > outSize) return 0;
  const int n = ScrambleConfigString(text, length, out, GetConfigScrambleKey());
  if (n <= 0) return 0;
  *outLength = static_cast<unsigned>(n);
  return 1;
}
