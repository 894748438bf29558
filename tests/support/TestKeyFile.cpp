#include "support/TestKeyFile.h"

#include <sys/stat.h>

#include <fstream>
#include <stdexcept>

namespace qel::test {

std::string keyFileText(const std::string& configKeyHex, const std::string& stringKeyHex) {
  return "# test keys\nconfig-key = " + configKeyHex + "\nstring-key = " + stringKeyHex + "\n";
}

std::string writeKeyFile(const std::string& path, const std::string& text, unsigned mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  if (::chmod(path.c_str(), mode) != 0) {
    throw std::runtime_error("cannot set the mode of " + path);
  }
  return path;
}

}  // namespace qel::test
