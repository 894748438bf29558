#include "x509/OpenSslSupport.h"

#include <cerrno>
#include <cstdio>

#include "pal/Text.h"

namespace qel::x509 {

BioPtr openFileBio(const std::string& path, bool forWriting) {
  std::FILE* file = std::fopen(path.c_str(), forWriting ? "wbe" : "rbe");
  if (file == nullptr) {
    return nullptr;
  }
  BioPtr bio(BIO_new_fp(file, BIO_CLOSE));
  if (!bio) {
    std::fclose(file);
    errno = 0;
  }
  return bio;
}

std::string fileExtension(const std::string& path) {
  const auto dot = path.rfind('.');
  return dot == std::string::npos ? std::string() : qel::toLowerCopy(std::string_view(path).substr(dot + 1));
}

}  // namespace qel::x509
