// The server's configuration file qelwyr.conf: an IniFile whose secret values (user
// passwords, the PKCS#12 PIN) are stored as "crypt:" and the hex of their ciphertext under
// the configuration key of the key file.
#pragma once

#include <cstdint>
#include <string_view>

#include "util/IniFile.h"

class WyrConfigFile : public IniFile {
 public:
  static constexpr const char* generalGroup = "General";
  static constexpr const char* pinKey = "Pkcs12Pin";
  static constexpr const char* passwordKey = "Password";

  // An empty file with the two cipher callbacks installed.
  WyrConfigFile();

  // Whether the key of the group holds a secret: the PKCS#12 PIN of "General" or the
  // password of a user group (names without regard to case, as the file reads them).
  static bool IsSecretKey(std::string_view group, std::string_view key);
};

// Deciphers length bytes with the configuration key into out as a NUL-terminated text.
// Result 1; 0 (out empty) when the value does not decipher (a wrong key or none), and when
// the plain text and its NUL would not fit into outSize.
int DecryptConfigValue(const std::uint8_t* data, int length, char* out, int outSize, int param);
// Enciphers length characters of text with the configuration key; *outLength := the
// ciphertext length. Result 1; 0 when the ciphertext would not fit into outSize or no key
// can be loaded.
int EncryptConfigValue(const char* text, int length, std::uint8_t* out, int outSize, unsigned* outLength, int param);
