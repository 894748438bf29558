/*
 * Maps a container name to a key file and moves private keys between OpenSSL and that file. The
 * static functions turn a directory and a name into a KeyContainer, or list the names in a
 * directory; an instance then creates, writes or reads its one file. load checks every read twice
 * before parsing the PEM: first the directories above the file, then the file itself.
 */
#include "wincrypt/KeyContainer.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <filesystem>

#include "pal/FileSystem.h"
#include "pal/Text.h"
#include "x509/ConfigKeyFile.h"

namespace qel::wincrypt {
namespace {

constexpr std::string_view keySuffix = ".key";

// Its destructor wipes the text, so the key's PEM is cleared from memory on every return from
// load.
struct WipedText {
  std::string text;
  ~WipedText() { OPENSSL_cleanse(text.data(), text.size()); }
};

// Key files are not enciphered: an enciphered one is refused rather than asked about.
int noPassword(char*, int, int, void*) { return 0; }

// The match must be strictly longer, so a file named just ".key", which would give an empty name,
// is not listed.
bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() > suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Why a key in the file may not be used because of a directory above it: the first directory,
// from the file's own up to the key storage's root, that others may write (they could put
// another key in its place). Empty when there is none.
std::string directoryRefusal(const std::string& file) {
  for (const std::string& dir : KeyContainer::judgedDirectories(std::filesystem::path(file).parent_path())) {
    struct stat info {};
    // stat follows links, and a directory that cannot be stat'ed is passed over. Only the write
    // bit for others counts: 0777 is refused and reported as mode 0777, while 0775 passes.
    if (::stat(dir.c_str(), &info) == 0 && (info.st_mode & S_IWOTH) != 0) {
      return format("Key directory %s is writable by others (mode %04o)", dir.c_str(),
                    static_cast<unsigned>(info.st_mode & 07777));
    }
  }
  return {};
}

}  // namespace

std::vector<std::string> KeyContainer::judgedDirectories(const std::string& directory) {
  std::filesystem::path root = std::filesystem::path(keyStorageRoot()).lexically_normal();
  if (!root.has_filename()) {
    root = root.parent_path();  // "/var/lib/qel/keys/" is "/var/lib/qel/keys"
  }
  std::vector<std::string> judged;
  // Walks up one parent at a time. With root /var/lib/qel/keys and directory
  // /var/lib/qel/keys/u/rsa, the result is .../u/rsa, .../u and the root; /var/lib/qel does not
  // start with the root's components, so the walk ends there.
  for (std::filesystem::path dir = std::filesystem::path(directory).lexically_normal();; dir = dir.parent_path()) {
    if (std::mismatch(root.begin(), root.end(), dir.begin(), dir.end()).first != root.end()) {
      return judged;  // above the root, or beside it: not the key storage's to judge
    }
    judged.push_back(dir.string());
    if (dir == dir.parent_path()) {
      return judged;
    }
  }
}

std::optional<KeyContainer> KeyContainer::locate(KeyProviderKind kind, bool machine, std::string_view name) {
  return inDirectory(keyContainerDirectory(kind, machine), name);
}

std::vector<std::string> KeyContainer::list(KeyProviderKind kind, bool machine) {
  return listDirectory(keyContainerDirectory(kind, machine));
}

std::optional<KeyContainer> KeyContainer::inDirectory(const std::string& dir, std::string_view name) {
  // A leading dot is refused to match listDirectory, which never lists hidden files.
  if (dir.empty() || !isSafeName(name) || name.front() == '.') {
    return std::nullopt;
  }
  return KeyContainer(std::string(name), dir + '/' + std::string(name) + std::string(keySuffix));
}

std::vector<std::string> KeyContainer::listDirectory(const std::string& dir) {
  std::vector<std::string> names;
  if (dir.empty()) {
    return names;
  }
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string file = entry.path().filename().string();
    if (file.front() != '.' && endsWith(file, keySuffix) && entry.is_regular_file(ec)) {
      names.push_back(file.substr(0, file.size() - keySuffix.size()));
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool KeyContainer::exists() const {
  struct stat info {};
  // Uses lstat, so a link, even a dangling one, counts as an existing container.
  return ::lstat(path_.c_str(), &info) == 0;
}

bool KeyContainer::makeDirectory() const {
  const std::filesystem::path dir = std::filesystem::path(path_).parent_path();
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    // Each component is made from the top down. EEXIST is not an error, and directories that
    // already exist keep their modes.
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return false;
    }
  }
  return true;
}

DWORD KeyContainer::createEmpty() const {
  if (exists()) {
    return NTE_EXISTS;
  }
  try {
    if (!makeDirectory()) {
      return NTE_FAIL;
    }
    fs::writeNewFile(path_, "", 0);
    return ERROR_SUCCESS;
  } catch (const std::exception&) {
    // If the write throws and the file now exists, it appeared after the check above, and the
    // result is NTE_EXISTS.
    return exists() ? NTE_EXISTS : NTE_FAIL;
  }
}

DWORD KeyContainer::store(EVP_PKEY* key, bool replace) const {
  if (!replace && exists()) {
    return NTE_EXISTS;
  }
  // A memory BIO of secure memory: what it held is wiped when it goes.
  const mivera::BioPtr pem(BIO_new(BIO_s_secmem()));
  char* data = nullptr;
  // No cipher is given, so the PEM is plain PKCS#8, which load reads with noPassword.
  if (!pem || PEM_write_bio_PrivateKey(pem.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    ERR_clear_error();
    return NTE_FAIL;
  }
  const long length = BIO_get_mem_data(pem.get(), &data);
  try {
    if (!makeDirectory()) {
      return NTE_FAIL;
    }
    if (replace) {
      fs::replaceFile(path_, data, static_cast<std::size_t>(length));
    } else {
      fs::writeNewFile(path_, data, static_cast<std::size_t>(length));
    }
    return ERROR_SUCCESS;
  } catch (const std::exception&) {
    return !replace && exists() ? NTE_EXISTS : NTE_FAIL;
  }
}

mivera::EvpPkeyPtr KeyContainer::load(std::string* refused) const {
  if (!exists()) {
    return nullptr;
  }
  std::string reason = directoryRefusal(path_);
  WipedText content;
  // The directory check comes first, so a refused directory keeps its reason and the file is never
  // opened.
  if (reason.empty() && !ConfigKeyFile::readSecretFile(path_, content.text, reason)) {
    content.text.clear();
  }
  if (!reason.empty()) {
    if (refused != nullptr) {
      *refused = std::move(reason);
    }
    return nullptr;
  }
  if (content.text.empty()) {
    return nullptr;
  }
  // The BIO reads content.text in place. It is released before content, whose destructor then
  // wipes the text.
  const mivera::BioPtr bio(BIO_new_mem_buf(content.text.data(), static_cast<int>(content.text.size())));
  mivera::EvpPkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassword, nullptr) : nullptr);
  ERR_clear_error();
  return key;
}

}  // namespace qel::wincrypt
