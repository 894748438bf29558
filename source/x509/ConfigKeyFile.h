// The keys of the configuration-value ciphers, read from a key file so that no key lives in
// the code.
//
// The file holds text lines "config-key = <48 hex digits>" (the 3DES key of "crypt:"
// values) and "string-key = <32 hex digits>" (the AES key of the string routines); '#'
// starts a comment. It must be a regular file owned by the effective user that neither
// group nor others may read or write.
//
// The process's keys are read once, by an explicit load() at start-up or on their first
// use, from the path given by setPath(), else the environment variable QEL_KEY_FILE, else
// "qel.keys" in the executable's directory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

class ConfigKeyFile {
 public:
  static constexpr std::size_t configKeyLength = 24;
  static constexpr std::size_t stringKeyLength = 16;
  static constexpr const char* pathVariable = "QEL_KEY_FILE";
  static constexpr const char* defaultName = "qel.keys";

  ConfigKeyFile() = default;
  ConfigKeyFile(const ConfigKeyFile&) = delete;
  ConfigKeyFile& operator=(const ConfigKeyFile&) = delete;
  // Wipes the keys.
  ~ConfigKeyFile();

  // Reads and checks the file; false with the reason in error (the keys are then unset).
  bool read(const std::string& path, std::string& error);

  // Reads a file of secrets whole, after the checks every key file passes: a regular file
  // owned by the effective user that neither group nor others may read or write, at most
  // 64 KiB. False with the reason in error ("Key file <path> ..."; for a mode, the mode in
  // octal); a file that is not there says "not found". The caller wipes text after use.
  static bool readSecretFile(const std::string& path, std::string& text, std::string& error);

  const std::uint8_t* configKey() const { return configKey_.data(); }
  const std::uint8_t* stringKey() const { return stringKey_.data(); }

  // The key file for the process's keys from now on; an empty path goes back to
  // QEL_KEY_FILE or the default. Keys loaded before are wiped and forgotten, so no key
  // pointer handed out earlier may still be in use.
  static void setPath(const std::string& path);
  // The path that load() reads.
  static std::string path();
  // Reads the process's keys unless that was tried already; the outcome of the first try
  // stays until setPath(). False with the reason in error (when given).
  static bool load(std::string* error = nullptr);
  // The process's keys (loaded on first use), or null when they cannot be loaded.
  static const ConfigKeyFile* processKeys();

 private:
  bool parse(const std::string& text, const std::string& path, std::string& error);
  void wipe();

  std::array<std::uint8_t, configKeyLength> configKey_{};
  std::array<std::uint8_t, stringKeyLength> stringKey_{};
};
