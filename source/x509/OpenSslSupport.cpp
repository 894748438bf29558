#include "x509/OpenSslSupport.h"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <strings.h>

#include <algorithm>

#include "pal/Dir.h"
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

// The entries of dir whose extension satisfies accept, sorted case-insensitively so
// that "the first that matches" does not depend on the order the file system keeps.
std::vector<std::string> sortedDirectoryNames(const std::string& dir, bool (*accept)(const std::string&)) {
  std::vector<std::string> names;
  try {
    qel::fs::Dir d;
    d.open(dir);
    while (d.next()) {
      if (accept(fileExtension(d.name()))) {
        names.push_back(d.name());
      }
    }
  } catch (const std::exception&) {
    return {};
  }
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    const int c = strcasecmp(a.c_str(), b.c_str());
    return c != 0 ? c < 0 : a < b;
  });
  return names;
}

}  // namespace qel::x509
