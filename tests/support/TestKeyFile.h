// Key files of the configuration-value ciphers for tests: fixed keys that the tests also
// hand to the openssl command line as the independent oracle.
#pragma once

#include <string>

namespace qel::test {

inline constexpr const char* testConfigKeyHex = "0123456789abcdeffedcba9876543210f0e1d2c3b4a59687";
inline constexpr const char* testStringKeyHex = "00112233445566778899aabbccddeeff";

// The file text with the two keys.
std::string keyFileText(const std::string& configKeyHex = testConfigKeyHex,
                        const std::string& stringKeyHex = testStringKeyHex);
// Writes text to path with the given mode (0600 for a key file the programs accept) and
// returns the path.
std::string writeKeyFile(const std::string& path, const std::string& text = keyFileText(), unsigned mode = 0600);

}  // namespace qel::test
