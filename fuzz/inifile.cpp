// Configuration files as an administrator may write them: the input is the file's text;
// every section and key is enumerated and read in each form, then edited and read again.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "util/IniFile.h"

namespace {

// A reversible stand-in for the configuration cipher: each byte + 1.
int decrypt(const std::uint8_t* data, int length, char* out, int outSize, int) {
  if (length >= outSize) return 0;
  for (int i = 0; i < length; ++i) out[i] = static_cast<char>(data[i] - 1);
  out[length] = '\0';
  return 1;
}

int encrypt(const char* text, int length, std::uint8_t* out, int outSize, unsigned* outLength, int) {
  if (length > outSize) return 0;
  for (int i = 0; i < length; ++i) out[i] = static_cast<std::uint8_t>(text[i] + 1);
  *outLength = static_cast<unsigned>(length);
  return 1;
}

const IniTableEntry table[] = {{1, "one"}, {2, "two"}, {4, "four"}, {0, ""}};

void readKey(IniFile& ini, const std::string& section, const std::string& key) {
  std::string text;
  char buf[32];
  int number = 0;
  int wasEnciphered = 0;
  ini.GetString(section, key, text);
  ini.GetString(section, key, text, "default");
  ini.GetString(section, key, buf, sizeof buf);
  ini.GetInt(section, key, number);
  ini.GetBool(section, key, number);
  ini.GetEnum(section, key, table, number);
  ini.GetFlags(section, key, table, number);
  ini.GetSecret(section, key, buf, sizeof buf, &wasEnciphered);
  ini.GetSecret(section, key, text);
  ini.HasValue(section, key, text, static_cast<int>(key.size() / 2));
}

// Every section and key is enumerated; the first few keys are read in every form (each
// read scans the text, so reading them all would make a large input slow to run).
void readAll(IniFile& ini) {
  std::vector<std::string> sections;
  std::string name;
  for (bool more = ini.FirstSection(name); more; more = ini.NextSection(name)) sections.push_back(name);
  std::size_t read = 0;
  for (const std::string& section : sections) {
    std::string key;
    std::string value;
    std::vector<std::string> keys;
    for (bool more = ini.FirstValue(section, key, value); more; more = ini.NextValue(key, value)) keys.push_back(key);
    for (const std::string& k : keys) {
      if (read++ < 12) readKey(ini, section, k);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (const int flags : {0, IniFile::stripQuotes | IniFile::hashIsText}) {
    IniFile ini;
    ini.SetDecryptFunction(decrypt);
    ini.SetEncryptFunction(encrypt);
    ini.SetFlags(flags);
    ini.SetText(std::string(reinterpret_cast<const char*>(data), size));
    readAll(ini);
    // Edits with names and values taken from the input itself.
    const std::string piece(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 40));
    const std::string half = piece.substr(0, piece.size() / 2);
    ini.SetString(half, piece, piece);
    ini.SetSecret(half, "secret", piece);
    ini.SetFlags(half, "flags", table, 7);
    ini.AppendKey(half, "appended", piece);
    ini.RemoveKey(half, piece);
    ini.RemoveSection(half);
    ini.RemoveKey("General", half);
    readAll(ini);
  }
  return 0;
}
