/*
 * Creates a unique directory with mkdtemp under the chosen parent, writes files into it, and
 * removes it with all its files in the destructor. A failure to create the directory or to write a
 * file aborts the target through setupFailed.
 */
#include "TempDir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "Report.h"
#include "pal/UniqueFd.h"

namespace fuzz {
namespace {

std::string parentDirectory() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  if (tmp != nullptr && *tmp != '\0') return tmp;
  // /dev/shm is used only when it can be written to and searched.
  return ::access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm" : "/tmp";
}

}  // namespace

TempDir::TempDir() {
  const std::string pattern = parentDirectory() + "/qel-fuzz-XXXXXX";
  // mkdtemp rewrites the XXXXXX in place, so it needs a writable, NUL-terminated copy of the
  // pattern.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) setupFailed("no temporary directory");
  path_ = buffer.data();
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Errors are dropped here so that the destructor never throws.
  std::filesystem::remove_all(path_, ignored);
}

void TempDir::write(const std::string& name, std::span<const std::uint8_t> content) const {
  const qel::UniqueFd fd(::open(file(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  // A short write counts as a failure, the same as a failed open.
  if (!fd || ::write(fd.get(), content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    setupFailed("a file of the temporary directory cannot be written");
  }
}

}  // namespace fuzz
