/*
 * Stores registry keys and values as a directory tree under a root directory. keyLevels turns a
 * '\'-separated key path into one lower-cased directory per component, and keyDirectory and
 * valueFile build on it. Every public operation starts from those paths and treats an empty path
 * as a refused name. Keys are directories, read through readEntries. Values are '='-prefixed files
 * whose first four bytes hold the type, little-endian, followed by the raw data. The default root
 * is process-wide state guarded by rootLock, and each store copies it at construction, so a later
 * setDefaultRoot leaves existing stores where they were.
 */
#include "pal/RegistryStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>

#include "pal/File.h"
#include "pal/FileSystem.h"
#include "pal/FsError.h"
#include "pal/Text.h"
#include "pal/UniqueCHandle.h"

namespace qel {
namespace {

constexpr const char* builtInRoot = "/var/lib/qel/registry";
constexpr char keySeparator = '\\';
constexpr char valuePrefix = '=';
constexpr mode_t keyMode = 0755;
constexpr mode_t valueMode = 0644;
// Size of the type prefix at the start of every value file; readValue reports invalidData for a
// file shorter than this.
constexpr std::size_t typeBytes = 4;

// Guards only rootOverride; defaultRoot reads the environment after releasing it.
std::mutex rootLock;
// A function-local static is constructed on first use, so it is ready even when called during
// another file's static initialization.
std::string& rootOverride() {
  static std::string root;
  return root;
}

// Reads errno at the moment of the call, so callers must call it before close, unlink or anything
// else that can change errno.
WinErrorCode errnoCode(ErrnoContext context = ErrnoContext::file) { return winErrorFromErrno(errno, context); }

// A name that can be one directory entry: no separators, no NUL, not "." or "..".
bool isEntryName(std::string_view name, std::size_t room) {
  // room is NAME_MAX for a key component and NAME_MAX - 1 for a value name, whose file name also
  // carries the '=' prefix. The two-character view is needed to put NUL in the search set; a plain
  // literal would end at the NUL.
  return !name.empty() && name.size() <= room && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// directory is true only for a real directory; a symbolic link to one counts as a file, because
// the DT_UNKNOWN fallback does not follow links.
struct Entry {
  std::string name;
  bool directory;
};

// The entries of a directory, "." and ".." left out; false (errno set) when it cannot be read.
bool readEntries(const std::string& directory, std::vector<Entry>& entries) {
  UniqueDir dir(::opendir(directory.c_str()));
  if (!dir) {
    return false;
  }
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    bool isDirectory = entry->d_type == DT_DIR;
    // Some file systems leave d_type unknown. The entry is then stat'ed relative to the open
    // directory without following links, and a failed stat counts as not a directory.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDirectory = ::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({std::string(name), isDirectory});
  }
  return true;
}

// The entries of a key's directory (empty for a refused key path).
WinErrorCode keyEntries(const std::string& directory, std::vector<Entry>& entries) {
  // An empty directory is how keyDirectory reports a refused path, so it maps to invalidParameter
  // instead of reaching opendir.
  if (directory.empty()) {
    return winerr::invalidParameter;
  }
  return readEntries(directory, entries) ? winerr::success : errnoCode();
}

void appendLittleEndian(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (std::size_t i = 0; i < typeBytes; ++i) {
    out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
}

// Retries after EINTR and continues after partial writes. It returns false on an error or a
// zero-byte write, with errno left as write set it.
bool writeAll(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

RegistryStore::RegistryStore() : root_(defaultRoot()) {}

RegistryStore::RegistryStore(std::string root) : root_(std::move(root)) {}

std::string RegistryStore::defaultRoot() {
  {
    std::lock_guard lock(rootLock);
    if (!rootOverride().empty()) {
      return rootOverride();
    }
  }
  const char* fromEnvironment = std::getenv("QEL_REGISTRY_ROOT");
  // An empty QEL_REGISTRY_ROOT counts as unset.
  return fromEnvironment != nullptr && fromEnvironment[0] != '\0' ? fromEnvironment : builtInRoot;
}

void RegistryStore::setDefaultRoot(std::string root) {
  std::lock_guard lock(rootLock);
  rootOverride() = std::move(root);
}

// Example: with root "/r" and key "HKLM\Soft", the result is {"/r/hklm", "/r/hklm/soft"}. An empty
// key, a doubled or trailing separator, or a component starting with '=' yields an empty component
// or a refused one, and so an empty result. Refusing a leading '=' keeps key directories from
// colliding with value files.
std::vector<std::string> RegistryStore::keyLevels(std::string_view key) const {
  std::vector<std::string> levels;
  std::string directory = root_;
  std::size_t start = 0;
  for (;;) {
    // find gives npos after the last separator; min clamps it to the key's end, so the final
    // component runs to the end.
    const std::size_t end = std::min(key.find(keySeparator, start), key.size());
    const std::string_view component = key.substr(start, end - start);
    // front() is only reached after isEntryName has ruled out an empty component.
    if (!isEntryName(component, NAME_MAX) || component.front() == valuePrefix) {
      return {};
    }
    directory += '/';
    directory += toLowerCopy(component);
    levels.push_back(directory);
    if (end == key.size()) {
      return levels;
    }
    start = end + 1;
  }
}

std::string RegistryStore::keyDirectory(std::string_view key) const {
  std::vector<std::string> levels = keyLevels(key);
  return levels.empty() ? std::string() : std::move(levels.back());
}

std::string RegistryStore::valueFile(std::string_view key, std::string_view name) const {
  std::string directory = keyDirectory(key);
  // An empty name is allowed and gives the file "=" alone, the default value.
  if (directory.empty() || (!name.empty() && !isEntryName(name, NAME_MAX - 1))) {
    return {};
  }
  directory += '/';
  directory += valuePrefix;
  directory += toLowerCopy(name);
  return directory;
}

bool RegistryStore::keyExists(std::string_view key) const {
  const std::string directory = keyDirectory(key);
  struct stat st {};
  return !directory.empty() && ::stat(directory.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Parents are made before children by walking keyLevels in order, and EEXIST is tolerated at every
// level. made therefore reflects only the last level, the key itself.
WinErrorCode RegistryStore::createKey(std::string_view key, bool* created) const {
  const std::vector<std::string> levels = keyLevels(key);
  if (levels.empty()) {
    return winerr::invalidParameter;
  }
  std::error_code ignored;
  // A failure here is ignored; a root that still does not exist shows up as the first mkdir's
  // error.
  std::filesystem::create_directories(root_, ignored);
  bool made = false;
  for (const std::string& directory : levels) {
    made = ::mkdir(directory.c_str(), keyMode) == 0;
    if (!made && errno != EEXIST) {
      return errnoCode(ErrnoContext::directory);
    }
  }
  // Catches an existing non-directory at the key's own path, which mkdir also reports as EEXIST.
  if (!keyExists(key)) {
    return winerr::accessDenied;  // something else stands where the key would be
  }
  if (created != nullptr) {
    *created = made;
  }
  return winerr::success;
}

// Subkeys make it fail with accessDenied before anything is removed. Every other entry, values and
// leftover temporary files alike, is unlinked without checking each result; a file that stays
// makes rmdir fail, and that error is returned.
WinErrorCode RegistryStore::deleteKey(std::string_view key) const {
  const std::string directory = keyDirectory(key);
  std::vector<Entry> entries;
  if (const WinErrorCode code = keyEntries(directory, entries); code != winerr::success) {
    return code;
  }
  if (std::any_of(entries.begin(), entries.end(), [](const Entry& e) { return e.directory; })) {
    return winerr::accessDenied;  // the key still has subkeys
  }
  for (const Entry& entry : entries) {
    ::unlink((directory + "/" + entry.name).c_str());
  }
  return ::rmdir(directory.c_str()) == 0 ? winerr::success : errnoCode(ErrnoContext::directory);
}

WinErrorCode RegistryStore::deleteTree(std::string_view key) const {
  const std::string directory = keyDirectory(key);
  if (directory.empty()) {
    return winerr::invalidParameter;
  }
  // Checked first so that a missing key gives fileNotFound; FsError from removeTree keeps its own
  // code, and any other Exception becomes accessDenied.
  if (!keyExists(key)) {
    return winerr::fileNotFound;
  }
  try {
    fs::removeTree(directory);
  } catch (const FsError& e) {
    return e.code();
  } catch (const Exception&) {
    return winerr::accessDenied;
  }
  return winerr::success;
}

WinErrorCode RegistryStore::listSubkeys(std::string_view key, std::vector<std::string>& names) const {
  return list(key, true, names);
}

WinErrorCode RegistryStore::listValues(std::string_view key, std::vector<std::string>& names) const {
  return list(key, false, names);
}

WinErrorCode RegistryStore::list(std::string_view key, bool subkeys, std::vector<std::string>& names) const {
  // Cleared first, so names is empty after any failure.
  names.clear();
  const std::string directory = keyDirectory(key);
  std::vector<Entry> entries;
  if (const WinErrorCode code = keyEntries(directory, entries); code != winerr::success) {
    return code;
  }
  for (const Entry& entry : entries) {
    if (subkeys && entry.directory) {
      names.push_back(entry.name);
    } else if (!subkeys && !entry.directory && entry.name.front() == valuePrefix) {
      names.push_back(entry.name.substr(1));  // other files are unfinished writes
    }
  }
  // Sorted by byte value; names created through this class are lower case.
  std::sort(names.begin(), names.end());
  return winerr::success;
}

WinErrorCode RegistryStore::readValue(std::string_view key, std::string_view name, RegistryData& data) const {
  const std::string file = valueFile(key, name);
  if (file.empty()) {
    return winerr::invalidParameter;
  }
  // O_NOFOLLOW makes a symbolic link in place of the value file fail to open instead of being read
  // through.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    return errnoCode();
  }
  fs::File owner;
  owner.attach(fd);
  std::vector<std::uint8_t> content;
  std::uint8_t buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // Reads to end of file, retrying after EINTR; any other read error ends with its errno code.
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return errnoCode();
    }
    if (n == 0) {
      break;
    }
    content.insert(content.end(), buffer, buffer + n);
  }
  if (content.size() < typeBytes) {
    return winerr::invalidData;
  }
  data.type = 0;
  // Example: leading bytes 04 00 00 00 give type 4, a DWORD; all remaining bytes become
  // data.bytes.
  for (std::size_t i = 0; i < typeBytes; ++i) {
    data.type |= static_cast<std::uint32_t>(content[i]) << (8 * i);
  }
  data.bytes.assign(content.begin() + typeBytes, content.end());
  return winerr::success;
}

WinErrorCode RegistryStore::writeValue(std::string_view key, std::string_view name, const RegistryData& data) const {
  const std::string file = valueFile(key, name);
  if (file.empty()) {
    return winerr::invalidParameter;
  }
  // Checked after name validation, so a refused name gives 87 even when the key is missing.
  if (!keyExists(key)) {
    return winerr::fileNotFound;
  }
  std::vector<std::uint8_t> content;
  content.reserve(typeBytes + data.bytes.size());
  appendLittleEndian(content, data.type);
  content.insert(content.end(), data.bytes.begin(), data.bytes.end());

  // Written beside the value under a name no value has, then renamed over it.
  std::string temporary = keyDirectory(key) + "/.write-";
  try {
    fs::File out;
    out.openTemp(temporary);
    // The mode is set explicitly so the renamed value gets 0644 whatever mode the temporary was
    // created with. fsync puts the content on disk before the value's name points to it.
    const bool written =
        ::fchmod(out.handle(), valueMode) == 0 && writeAll(out.handle(), content) && ::fsync(out.handle()) == 0;
    // errno is captured before close can change it.
    const WinErrorCode code = written ? winerr::success : errnoCode();
    out.close();
    if (code == winerr::success && ::rename(temporary.c_str(), file.c_str()) == 0) {
      return winerr::success;
    }
    // If the write succeeded, the failure was the rename's, so errno is taken before unlink
    // overwrites it.
    const WinErrorCode failure = code != winerr::success ? code : errnoCode();
    ::unlink(temporary.c_str());
    return failure;
  } catch (const FsError& e) {
    return e.code();
  }
}

WinErrorCode RegistryStore::deleteValue(std::string_view key, std::string_view name) const {
  const std::string file = valueFile(key, name);
  if (file.empty()) {
    return winerr::invalidParameter;
  }
  return ::unlink(file.c_str()) == 0 ? winerr::success : errnoCode();
}

}  // namespace qel
