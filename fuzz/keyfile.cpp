// The key file of the configuration ciphers as the programs read it at start-up: the input
// is the file's text, in a file of mode 0600 that the process owns, so that the checks on
// owner and mode pass and the text reaches the parser.
#include <cstdint>
#include <span>
#include <string>

#include "support/TempDir.h"
#include "x509/ConfigKeyFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fuzz::TempDir directory;
  directory.write("qel.keys", std::span(data, size));
  ConfigKeyFile keys;
  std::string error;
  keys.read(directory.file("qel.keys"), error);
  return 0;
}
