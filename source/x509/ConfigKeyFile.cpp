/*
 * Reads the key file and holds the process's keys. readSecretFile opens the path without waiting
 * on a FIFO, checks the opened file's type, owner, mode and size, and reads it whole. parse takes
 * the name = value lines into the two fixed-size key arrays, and read joins the two, wiping every
 * copy of the text and, on failure, the keys. One mutex-guarded ProcessKeys record holds the path,
 * whether loading was tried, the loaded keys and the error text: setPath clears it, load fills it
 * once, and processKeys hands out a pointer into it.
 */
#include "x509/ConfigKeyFile.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "pal/Exception.h"
#include "pal/SystemInfo.h"
#include "pal/Text.h"
#include "pal/UniqueFd.h"
#include "pal/WinError.h"
#include "util/HexCodec.h"

namespace {

// A key file is a few lines; anything bigger is no key file.
constexpr off_t maxFileSize = 64 * 1024;

// Zeroes the characters the string holds now, then empties it; used on each copy of key-file text.
void wipeText(std::string& text) {
  OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

}  // namespace

bool ConfigKeyFile::readSecretFile(const std::string& path, std::string& text, std::string& error) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; the type check refuses it next.
  const qel::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  // A missing file gets its own message; any other open error carries the system's text for errno,
  // which is saved first because the formatting calls may change it.
  if (!file) {
    const int err = errno;
    error = err == ENOENT ? qel::format("Key file %s not found", path.c_str())
                          : qel::format("Key file %s cannot be opened: %s", path.c_str(),
                                        qel::osErrorText(qel::winErrorFromErrno(err)).c_str());
    return false;
  }
  struct stat info {};
  // The checks run on the open descriptor, so they describe the very file that is read, even if
  // the path is swapped afterwards.
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    error = qel::format("Key file %s is not a regular file", path.c_str());
    return false;
  }
  if (info.st_uid != ::geteuid()) {
    error = qel::format("Key file %s is not owned by the effective user (uid %u)", path.c_str(),
                        static_cast<unsigned>(::geteuid()));
    return false;
  }
  // Any group or other read or write bit fails: mode 0640 has S_IRGRP and is refused, while 0600
  // and 0400 pass.
  if ((info.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) != 0) {
    error = qel::format("Key file %s is open to group or others (mode %04o); it must be 0600", path.c_str(),
                        static_cast<unsigned>(info.st_mode & 07777));
    return false;
  }
  if (info.st_size > maxFileSize) {
    error = qel::format("Key file %s is too large", path.c_str());
    return false;
  }
  // One byte more than the size fstat reported: if the reads fill this last byte too, the file
  // grew after the check and is refused as too large.
  text.assign(static_cast<std::size_t>(info.st_size) + 1, '\0');
  std::size_t length = 0;
  for (;;) {
    const ssize_t n = ::read(file.get(), text.data() + length, text.size() - length);
    // A read interrupted by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      wipeText(text);
      error = qel::format("Key file %s cannot be read: %s", path.c_str(),
                          qel::osErrorText(qel::winErrorFromErrno(errno)).c_str());
      return false;
    }
    if (n == 0) break;
    length += static_cast<std::size_t>(n);
    if (length == text.size()) {
      wipeText(text);
      error = qel::format("Key file %s is too large", path.c_str());
      return false;
    }
  }
  // A file that shrank since fstat is taken at the length actually read.
  text.resize(length);
  return true;
}

namespace {

// Exactly 2 * out.size() hex digits into out.
template <std::size_t N>
bool decodeKey(const std::string& value, std::array<std::uint8_t, N>& out) {
  // length tells HexDecode the room in out; a value of the wrong length is refused before
  // decoding, and the decoded count must come back as exactly N, e.g. 48 digits for the 24-byte
  // config key.
  unsigned length = N;
  return value.size() == 2 * N && HexDecode(value.c_str(), out.data(), &length) != 0 && length == N;
}

// The one record of the process's keys; every member is used only under mutex. tried stays true
// after a failed load, so the failure and its error are kept until setPath.
struct ProcessKeys {
  std::mutex mutex;
  std::string path;
  bool tried = false;
  std::unique_ptr<ConfigKeyFile> keys;
  std::string error;
};

ProcessKeys& processState() {
  static ProcessKeys state;
  return state;
}

// First match wins: an explicit path, then a non-empty QEL_KEY_FILE, then the default name beside
// the executable; when the executable's directory cannot be found, the bare default name, which is
// resolved against the current directory.
std::string resolvedPath(const std::string& configured) {
  if (!configured.empty()) return configured;
  const char* fromEnvironment = std::getenv(ConfigKeyFile::pathVariable);
  if (fromEnvironment != nullptr && *fromEnvironment != '\0') return fromEnvironment;
  try {
    return qel::getExecutableDir() + "/" + ConfigKeyFile::defaultName;
  } catch (const qel::Exception&) {
    return ConfigKeyFile::defaultName;
  }
}

}  // namespace

ConfigKeyFile::~ConfigKeyFile() { wipe(); }

// Zeroes both arrays in place; they keep their size, so configKey() and stringKey() then point at
// zero bytes.
void ConfigKeyFile::wipe() {
  OPENSSL_cleanse(configKey_.data(), configKey_.size());
  OPENSSL_cleanse(stringKey_.data(), stringKey_.size());
}

bool ConfigKeyFile::read(const std::string& path, std::string& error) {
  // Keys of an earlier read are wiped first, so a failed read never leaves them set.
  wipe();
  std::string text;
  if (!readSecretFile(path, text, error)) return false;
  const bool ok = parse(text, path, error);
  wipeText(text);
  // A parse that fails after decoding one key has left that key set; it is wiped here.
  if (!ok) wipe();
  return ok;
}

bool ConfigKeyFile::parse(const std::string& text, const std::string& path, std::string& error) {
  std::vector<std::string> lines;
  qel::split(text, '\n', lines, false, true);
  bool haveConfigKey = false;
  bool haveStringKey = false;
  const char* problem = nullptr;
  std::size_t lineNumber = 0;
  // Decodes one key's value unless the key came before; the problem text when it fails.
  const auto take = [](const std::string& value, auto& key, bool& seen, const char* twice, const char* malformed) {
    // A repeated name is reported without decoding its value; seen is set even for a malformed
    // value, but that problem already stops the parse.
    const char* result = seen ? twice : decodeKey(value, key) ? nullptr : malformed;
    seen = true;
    return result;
  };
  for (std::string& raw : lines) {
    ++lineNumber;
    // After the first problem later lines are only wiped, not parsed, so error keeps the first
    // problem and its line number.
    std::string line = problem == nullptr ? raw.substr(0, raw.find('#')) : "";
    wipeText(raw);
    qel::trim(line);
    if (line.empty()) continue;
    const std::size_t equals = line.find('=');
    std::string name = line.substr(0, equals);
    std::string value = equals == std::string::npos ? "" : line.substr(equals + 1);
    qel::trim(name);
    qel::trim(value);
    if (equals == std::string::npos) {
      problem = "expected name = value";
    } else if (name == "config-key") {
      problem = take(value, configKey_, haveConfigKey, "config-key given twice", "config-key must be 48 hex digits");
    } else if (name == "string-key") {
      problem = take(value, stringKey_, haveStringKey, "string-key given twice", "string-key must be 32 hex digits");
    } else {
      problem = "unknown name";
    }
    if (problem != nullptr) error = qel::format("Key file %s, line %zu: %s", path.c_str(), lineNumber, problem);
    wipeText(value);
    wipeText(line);
  }
  if (problem != nullptr) return false;
  if (!haveConfigKey || !haveStringKey) {
    // Only one missing name is told: with neither key present, the message names config-key.
    error = qel::format("Key file %s has no %s", path.c_str(), haveConfigKey ? "string-key" : "config-key");
    return false;
  }
  return true;
}

void ConfigKeyFile::setPath(const std::string& path) {
  ProcessKeys& state = processState();
  const std::lock_guard lock(state.mutex);
  state.path = path;
  state.tried = false;
  // Dropping the keys destroys them, and the destructor wipes them.
  state.keys.reset();
  state.error.clear();
}

std::string ConfigKeyFile::path() {
  ProcessKeys& state = processState();
  const std::lock_guard lock(state.mutex);
  return resolvedPath(state.path);
}

bool ConfigKeyFile::load(std::string* error) {
  ProcessKeys& state = processState();
  const std::lock_guard lock(state.mutex);
  // tried is set before reading, so a failing file is read only once; later calls return the
  // stored outcome until setPath.
  if (!state.tried) {
    state.tried = true;
    auto keys = std::make_unique<ConfigKeyFile>();
    if (keys->read(resolvedPath(state.path), state.error)) {
      state.keys = std::move(keys);
    }
  }
  if (!state.keys && error != nullptr) *error = state.error;
  return state.keys != nullptr;
}

const ConfigKeyFile* ConfigKeyFile::processKeys() {
  // load takes and releases the lock itself, so it is taken again to read keys; a setPath in
  // between makes the result null.
  if (!load()) return nullptr;
  ProcessKeys& state = processState();
  const std::lock_guard lock(state.mutex);
  return state.keys.get();
}
