/*
 * Implements the process-wide PKI manager: the constructor makes it Instance() and hooks its check
 * flags into certificate checking, and the destructor undoes both. Configuration switches are ORed
 * into flags_. Interface and card-driver registrations go to the head of their vectors, so lookups
 * find the newest first. The reader table lives in named shared memory, or in a private block when
 * that cannot be opened. Sessions are built from interface factories and tracked under a mutex.
 * Log lines go to an append-only file and a callback, and catalogue texts are used only when their
 * printf arguments match the built-in default's.
 */
#include "pki/QelPkiManager.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "mivera/Mivera.h"
#include "pal/PathInfo.h"
#include "pal/SharedLib.h"
#include "pal/UniqueFd.h"
#include "pal/SystemInfo.h"
#include "pki/PkiErrors.h"
#include "pki/QelPkiInterface.h"
#include "pki/QelPkiSession.h"
#include "util/IniFile.h"
#include "util/ProgramTexts.h"
#include "x509/CertUtils.h"

namespace {

// Set by the constructor. The destructor clears it only while it still points at that manager, so
// destroying an older manager leaves a newer one in place.
std::atomic<QelPkiManager*> currentManager{nullptr};

constexpr const char* configKey = "qelpki.conf";
constexpr const char* defaultSection = "General";
// The LogFile buffer in ReadConfig holds this many characters plus the NUL.
constexpr int maxLogFileLength = 259;
constexpr int maxRegistrationName = 99;
// 95, so a copied name always leaves a NUL inside the 96-byte entry name.
constexpr std::size_t maxReaderName = QelPkiManager::readerNameSize - 1;
constexpr int catalogueTextSize = 512;
constexpr std::size_t maxLogLine = 254;

constexpr const char* configMissingEnglish = "PKI Configuration file not found!";
constexpr const char* configMissingGerman = "PKI Konfigurationsdatei nicht gefunden!";
constexpr const char* readerMissingEnglish = "Chipcard reader not found!";
constexpr const char* readerMissingGerman = "Konfigurierter Kartenleser nicht gefunden!";

// Each configuration key whose integer value is nonzero ORs its flag into flags_. A zero never
// clears a flag set earlier.
struct Switch {
  const char* key;
  unsigned flag;
};
constexpr Switch switches[] = {
    {"DisableKeyUsageCheck", QelPkiManager::flagNoKeyUsageCheck},
    {"DisableExtKeyUsageCheck", QelPkiManager::flagNoExtKeyUsageCheck},
    {"DisableSchalenModel", QelPkiManager::flagNoSchalenModel},
    {"DisableCrlDownLoad", QelPkiManager::flagNoCrlDownload},
    {"DisableChipCardReset", QelPkiManager::flagNoChipCardReset},
    {"EnableCrlInfo", QelPkiManager::flagCrlInfo},
};

// Given to SetCertCheckFlagsGetter. With no live manager it returns 0, meaning no switch is set.
unsigned currentCheckFlags() {
  const QelPkiManager* manager = QelPkiManager::Instance();
  return manager != nullptr ? manager->GetFlags() : 0;
}

// PathInfo::lookup throws when it has no entry. The fallback is then the system directory plus
// "/qelpki.conf".
std::string resolveConfigPath() {
  try {
    return qel::PathInfo::lookup(configKey);
  } catch (const std::exception&) {
    return qel::getSystemDirectory() + "/" + configKey;
  }
}

// Null gives an empty string. A 150-character name cut to 99 keeps its first 99 characters.
std::string cut(const char* text, std::size_t max) {
  return text != nullptr ? std::string(text, ::strnlen(text, max)) : std::string();
}

// size must be at least 1. The result is always terminated: with size 80, a 100-character text
// keeps 79 characters and a NUL, and null text gives an empty string.
void copyBounded(char* out, std::size_t size, const char* text) {
  const std::size_t length = text != nullptr ? ::strnlen(text, size - 1) : 0;
  if (length > 0) {
    std::memcpy(out, text, length);
  }
  out[length] = '\0';
}

// The name of a reader-table entry; another process may have left it unterminated.
std::string_view entryName(const QelPkiReaderEntry& entry) {
  return {entry.name, ::strnlen(entry.name, sizeof entry.name)};
}

// One write() on an O_APPEND descriptor, so that lines of several threads and processes
// never interleave.
void appendLogLine(const std::string& path, const char* text) {
  // If the local time cannot be had, the line is dropped.
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) {
    return;
  }
  char stamp[64];
  // Although the format is %02d, tm_year + 1900 still prints all four digits of the year.
  std::snprintf(stamp, sizeof stamp, "%02d-%02d-%02d %02d:%02d:%02d ", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line = stamp;
  line += text;
  line += '\n';
  // The file is opened and closed for each line, so a file removed or renamed is recreated on the
  // next line. The 0666 mode is still reduced by the umask.
  const qel::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) {
    return;
  }
  ssize_t written;
  // Only EINTR is retried; any other failure silently drops the line.
  do {
    written = ::write(fd.get(), line.data(), line.size());
  } while (written < 0 && errno == EINTR);
}

// ---- Which arguments a printf format takes

enum class Arg { intArg, longArg, longLongArg, intMaxArg, sizeArg, ptrDiffArg, doubleArg, longDoubleArg,
                 stringArg, wideStringArg, pointerArg, wideCharArg };

// A cursor over a format. peek gives '\0' past the end, so every character test simply fails
// there.
struct FormatReader {
  std::string_view text;
  std::size_t pos = 0;

  bool more() const { return pos < text.size(); }
  char peek() const { return more() ? text[pos] : '\0'; }
  // Digits followed by '$': the 1-based argument position; otherwise nothing is consumed.
  std::optional<int> position() {
    std::size_t end = pos;
    int value = 0;
    // The value < 10000 bound keeps value from overflowing. "123456$" stops at 12345 with end on
    // '6', so it is not taken as a position.
    while (end < text.size() && text[end] >= '0' && text[end] <= '9' && value < 10000) {
      value = value * 10 + (text[end++] - '0');
    }
    // "%2$d" consumes "2$" and returns 2. "%12d" and "%0$d" return nothing, and in "%12d" the 12
    // is later skipped as a width.
    if (end == pos || end >= text.size() || text[end] != '$' || value == 0) {
      return std::nullopt;
    }
    pos = end + 1;
    return value;
  }
  void skipDigits() {
    while (more() && peek() >= '0' && peek() <= '9') {
      ++pos;
    }
  }
};

// Maps length and conversion to the type printf fetches after default promotion, so h and hh read
// an int and %lf reads a double. "%lld" gives longLongArg. Any unknown pair, such as "%hs",
// rejects the whole format.
std::optional<Arg> conversionArg(std::string_view length, char conversion) {
  switch (conversion) {
    case 'd': case 'i': case 'o': case 'u': case 'x': case 'X':
      if (length.empty() || length == "h" || length == "hh") return Arg::intArg;
      if (length == "l") return Arg::longArg;
      if (length == "ll" || length == "q" || length == "L") return Arg::longLongArg;
      if (length == "j") return Arg::intMaxArg;
      if (length == "z" || length == "Z") return Arg::sizeArg;
      if (length == "t") return Arg::ptrDiffArg;
      return std::nullopt;
    case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
      if (length.empty() || length == "l") return Arg::doubleArg;
      if (length == "L") return Arg::longDoubleArg;
      return std::nullopt;
    case 'c':
      if (length.empty()) return Arg::intArg;
      if (length == "l") return Arg::wideCharArg;
      return std::nullopt;
    case 'C':
      return length.empty() ? std::optional(Arg::wideCharArg) : std::nullopt;
    case 's':
      if (length.empty()) return Arg::stringArg;
      if (length == "l") return Arg::wideStringArg;
      return std::nullopt;
    case 'S':
      return length.empty() ? std::optional(Arg::wideStringArg) : std::nullopt;
    case 'p':
      return length.empty() ? std::optional(Arg::pointerArg) : std::nullopt;
    default:
      return std::nullopt;  // %n writes through its argument: never taken from a catalogue
  }
}

// The arguments a format takes, in argument order; nothing when the format is not one
// that printf can be trusted with.
std::optional<std::vector<Arg>> formatArguments(std::string_view format) {
  FormatReader in{format};
  std::vector<Arg> sequential;
  std::map<int, Arg> positional;
  bool anySequential = false;
  bool anyPositional = false;
  // A position may be used twice only with the same type. "%1$d %1$d" passes; "%1$d %1$s" fails.
  const auto take = [&](std::optional<int> position, Arg arg) {
    if (position) {
      anyPositional = true;
      const auto [it, inserted] = positional.emplace(*position, arg);
      return inserted || it->second == arg;
    }
    anySequential = true;
    sequential.push_back(arg);
    return true;
  };
  while (in.more()) {
    // Any character other than '%' is skipped.
    if (in.text[in.pos++] != '%') {
      continue;
    }
    if (in.peek() == '%') {
      ++in.pos;
      continue;
    }
    const std::optional<int> position = in.position();
    while (in.more() && std::string_view("-+ #0'I").find(in.peek()) != std::string_view::npos) {
      ++in.pos;
    }
    // A '*' width or precision consumes an int argument, itself possibly positional, as in
    // "%*2$d".
    if (in.peek() == '*') {
      ++in.pos;
      if (!take(in.position(), Arg::intArg)) return std::nullopt;
    } else {
      in.skipDigits();
    }
    if (in.peek() == '.') {
      ++in.pos;
      if (in.peek() == '*') {
        ++in.pos;
        if (!take(in.position(), Arg::intArg)) return std::nullopt;
      } else {
        in.skipDigits();
      }
    }
    const std::size_t lengthStart = in.pos;
    while (in.more() && std::string_view("hlLqjzZt").find(in.peek()) != std::string_view::npos) {
      ++in.pos;
    }
    const std::string_view length = in.text.substr(lengthStart, in.pos - lengthStart);
    // A format that ends inside a specification, such as "abc %" or "%l", is rejected.
    if (!in.more()) {
      return std::nullopt;
    }
    const char conversion = in.text[in.pos++];
    if (conversion == 'm' && length.empty()) {
      continue;  // the error text of errno, no argument
    }
    const std::optional<Arg> arg = conversionArg(length, conversion);
    if (!arg || !take(position, *arg)) {
      return std::nullopt;
    }
  }
  // Mixing styles, as in "%d %2$s", is rejected.
  if (anySequential && anyPositional) {
    return std::nullopt;
  }
  if (!anyPositional) {
    return sequential;
  }
  // The map iterates by index, which must run 1..n. "%2$s %1$d" gives [int, string].
  std::vector<Arg> ordered;
  for (const auto& [index, arg] : positional) {
    if (index != static_cast<int>(ordered.size()) + 1) {
      return std::nullopt;  // a gap: printf could not know the skipped argument's type
    }
    ordered.push_back(arg);
  }
  return ordered;
}

// If reference itself does not parse, no candidate is accepted. With reference "%d of %s", the
// candidate "%2$s: %1$d" passes and "%s" fails.
bool takesSameArguments(std::string_view candidate, std::string_view reference) {
  const auto expected = formatArguments(reference);
  return expected && formatArguments(candidate) == expected;
}

}  // namespace

QelPkiManager::QelPkiManager() : QelPkiManager(QelPkiManagerOptions{}) {}

// Once this finishes, Instance() returns this manager and certificate checks read its flags
// through currentCheckFlags.
QelPkiManager::QelPkiManager(const QelPkiManagerOptions& options) {
  mivera_init();
  OpenReaderTable(options.readerTableName);
  currentManager = this;
  SetCertCheckFlagsGetter(&currentCheckFlags);
}

// Teardown runs roughly in reverse of the constructor, with mivera_cleanup last. The shared memory
// is closed only if it was opened; a private table is freed by ownReaders_.
QelPkiManager::~QelPkiManager() {
  QelPkiManager* self = this;
  currentManager.compare_exchange_strong(self, nullptr);
  texts_.reset();
  if (readersShared_) {
    OsCloseSharedMemory(&readerMemory_);
  }
  readers_ = nullptr;
  ownReaders_.reset();
  library_.reset();
  mivera_cleanup();
}

QelPkiManager* QelPkiManager::Instance() { return currentManager; }

// A result of 1 means the shared mapping was obtained. Anything else falls back to a
// zero-initialised private table, whose readers other processes never see.
void QelPkiManager::OpenReaderTable(const std::string& name) {
  if (OsOpenSharedMemory(&readerMemory_, sizeof(QelPkiReaderTable), nullptr, name.c_str(), 0) == 1) {
    readers_ = static_cast<QelPkiReaderTable*>(readerMemory_.view);
    readersShared_ = true;
    return;
  }
  ownReaders_ = std::make_unique<QelPkiReaderTable>();
  readers_ = ownReaders_.get();
}

void QelPkiManager::ReadConfig(const char* section) {
  // Stored before loading, so GetConfigPath shows where the file was looked for even when it was
  // missing.
  configPath_ = resolveConfigPath();
  IniFile ini;
  // On a missing file, the log settings and flags stay as they were.
  if (!ini.Load(configPath_)) {
    SetStaticError(configMissingEnglish, configMissingGerman);
    return;
  }
  const std::string_view name = section != nullptr ? section : defaultSection;
  int value = 0;
  ini.GetInt(name, "LogLevel", value, 0);
  logLevel_ = static_cast<unsigned>(value);
  char file[maxLogFileLength + 1];
  ini.GetString(name, "LogFile", file, sizeof file, "");
  logFile_ = file;
  for (const Switch& entry : switches) {
    ini.GetInt(name, entry.key, value, 0);
    if (value != 0) {
      flags_ |= entry.flag;
    }
  }
  ini.Discard();
}

// ---- Registries

void QelPkiManager::RegisterInterface(int id, QelPkiInterfaceFactory factory, const char* name, int mediaType,
                                      int mode) {
  // Inserted at the head, so FindInterface and OpenSession meet the newest registration first. A
  // repeated id shadows the older one.
  QelPkiInterfaceRegistration registration;
  registration.factory = factory;
  registration.name = cut(name, maxRegistrationName);
  registration.mediaType = mediaType;
  registration.id = id;
  registration.mode = mode;
  interfaces_.insert(interfaces_.begin(), std::move(registration));
  // Reads front() because registration has been moved from.
  Log(LogLevel::detail, "Register Interface : %s %d", interfaces_.front().name.c_str(), id);
}

void QelPkiManager::RegisterCardOs(const char* name, ChipCardOsFactory factory, const std::uint8_t* atr,
                                   int atrLength, int offset) {
  ChipCardOsRegistration registration;
  registration.factory = factory;
  registration.name = cut(name, maxRegistrationName);
  // A null ATR or a length of 0 or less leaves the pattern empty.
  if (atr != nullptr && atrLength > 0) {
    registration.atrPattern.assign(atr, atr + atrLength);
  }
  registration.offset = offset;
  cardOsTypes_.insert(cardOsTypes_.begin(), std::move(registration));
}

const QelPkiInterfaceRegistration* QelPkiManager::FindInterface(int id) const {
  const auto it = std::find_if(interfaces_.begin(), interfaces_.end(),
                               [id](const QelPkiInterfaceRegistration& r) { return r.id == id; });
  return it != interfaces_.end() ? &*it : nullptr;
}

// ---- Reader table

int QelPkiManager::ReaderCount() const {
  // The count comes from shared memory and is clamped before it indexes entries. For example, -3
  // becomes 0 and 70 becomes 50.
  return readers_ != nullptr ? std::clamp<std::int32_t>(readers_->count, 0, maxReaders) : 0;
}

// Each interface is made just for this call and is shut down and deleted by its deleter at the end
// of the iteration. Media type 10 and null factories are skipped.
void QelPkiManager::RefreshReaders() {
  for (const QelPkiInterfaceRegistration& registration : interfaces_) {
    if (registration.mediaType == ipcMediaType || registration.factory == nullptr) {
      continue;
    }
    const QelPkiInterfacePtr<> interface(registration.factory());
    if (interface != nullptr) {
      interface->GetReader(this, registration.id);
    }
  }
}

void QelPkiManager::AddReader(int mediaType, int interfaceId, const char* name, int extra) {
  if (readers_ == nullptr || name == nullptr) {
    return;
  }
  // The name is cut to 95 characters before both the duplicate test and the copy.
  const std::string_view reader(name, ::strnlen(name, maxReaderName));
  const int count = ReaderCount();
  for (int i = 0; i < count; ++i) {
    const QelPkiReaderEntry& entry = readers_->entries[i];
    // Duplicates are judged per media type, so the same name under another media type gets an
    // entry of its own.
    if (entry.mediaType == mediaType && entryName(entry) == reader) {
      return;
    }
  }
  if (count >= maxReaders) {
    return;
  }
  QelPkiReaderEntry& entry = readers_->entries[count];
  entry.mediaType = mediaType;
  entry.interfaceId = interfaceId;
  // Zeroing first leaves no bytes of an earlier name and guarantees the NUL.
  std::memset(entry.name, 0, sizeof entry.name);
  std::memcpy(entry.name, reader.data(), reader.size());
  entry.extra = extra;
  // The count is raised only after the entry is filled in.
  readers_->count = count + 1;
}

int QelPkiManager::GetReaderName(int interfaceId, int index, char* out) const {
  if (out == nullptr || index < 0) {
    return 0;
  }
  const int count = ReaderCount();
  for (int i = 0; i < count; ++i) {
    const QelPkiReaderEntry& entry = readers_->entries[i];
    // index counts only the entries of this interface. With entries A(3), B(5), C(3), index 1 for
    // interface 3 yields C.
    if (entry.interfaceId == interfaceId && index-- == 0) {
      const std::string_view name = entryName(entry).substr(0, maxReaderName);
      std::memcpy(out, name.data(), name.size());
      out[name.size()] = '\0';
      return 1;
    }
  }
  return 0;
}

// PC/SC readers are the entries with interface id 3.
int QelPkiManager::GetPcScReaderName(int index, char* out) const { return GetReaderName(pcScInterfaceId, index, out); }

// ---- Sessions

QelPkiSession* QelPkiManager::OpenSession(int mediaType, const char* name, int p2, int p3,
                                          QelPkiStateCallback stateCallback, int* err) {
  int ignored = 0;
  // A null err is redirected to a local variable, so *err can be written unconditionally.
  if (err == nullptr) {
    err = &ignored;
  }
  *err = 0;
  if (readers_ == nullptr) {
    return nullptr;
  }
  for (const QelPkiInterfaceRegistration& registration : interfaces_) {
    if (registration.mediaType != mediaType) {
      continue;
    }
    // The first direct interface of the media type is opened whatever name is given.
    if (registration.mode == modeDirect) {
      Log(LogLevel::error, "Open Interface %s", registration.name.c_str());
      return StartSession(registration, name, p2, p3, stateCallback, err);
    }
    if (registration.mode != modeReader || name == nullptr) {
      continue;
    }
    const int count = ReaderCount();
    for (int i = 0; i < count; ++i) {
      const QelPkiReaderEntry& entry = readers_->entries[i];
      // The match is by name alone; the entry's interfaceId, not the registration being walked,
      // chooses the interface.
      if (entryName(entry) != name) {
        continue;
      }
      // The table is shared with other processes: only a registered reader interface opens.
      const QelPkiInterfaceRegistration* owner = FindInterface(entry.interfaceId);
      // This returns null without setting *err.
      if (owner == nullptr || owner->mode != modeReader) {
        return nullptr;
      }
      Log(LogLevel::error, "Open Interface %s", owner->name.c_str());
      return StartSession(*owner, name, p2, p3, stateCallback, err);
    }
  }
  *err = qel::pki::errReaderNotFound;
  Log(LogLevel::error, "Reader \"%s\" not found", name != nullptr ? name : "");
  SetStaticError(readerMissingEnglish, readerMissingGerman);
  return nullptr;
}

QelPkiSession* QelPkiManager::StartSession(const QelPkiInterfaceRegistration& registration, const char* name, int p2,
                                           int p3, QelPkiStateCallback stateCallback, int* err) {
  // The session takes ownership of the interface. The raw pointer keeps access to it after the
  // move.
  QelPkiInterfacePtr<> owned(registration.factory != nullptr ? registration.factory() : nullptr);
  if (owned == nullptr) {
    return nullptr;
  }
  QelPkiInterface* interface = owned.get();
  auto session = std::make_unique<QelPkiSession>(std::move(owned));
  interface->SetStateCallback(stateCallback);
  // Failure shows in *err and in the session's later results.
  interface->Init(name, p2, p3, err);
  std::lock_guard lock(sessionsMutex_);
  sessions_.push_back(session.get());
  // The caller owns the session; RemoveSession only drops it from the list.
  return session.release();
}

void QelPkiManager::RemoveSession(QelPkiSession* session) {
  std::lock_guard lock(sessionsMutex_);
  // An unknown pointer leaves the list unchanged.
  std::erase(sessions_, session);
}

int QelPkiManager::IsModuleInUse(const QelPkiSession* except, const char* module) {
  std::lock_guard lock(sessionsMutex_);
  for (QelPkiSession* session : sessions_) {
    // IsSameModule runs with sessionsMutex_ held.
    if (session != except && session->IsSameModule(module) != 0) {
      return 1;
    }
  }
  return 0;
}

qel::SharedLib* QelPkiManager::LoadSharedLibrary(const char* path) {
  std::lock_guard lock(libraryMutex_);
  // Once a library is loaded, the path is ignored. After a failed load it stays null, so a later
  // call may try again, possibly with another path.
  if (library_ == nullptr && path != nullptr && path[0] != '\0') {
    try {
      library_ = std::make_unique<qel::SharedLib>(path);
    } catch (const std::exception&) {
      library_.reset();
    }
  }
  return library_.get();
}

// ---- Log

std::string QelPkiManager::FormatLogLine(std::size_t maxLength, const char* format, va_list args) {
  // vsnprintf returns the untruncated length. With maxLength 254, a 300-character message keeps
  // 254 characters, and a negative result yields an empty line.
  std::string line(maxLength + 1, '\0');
  const int length = std::vsnprintf(line.data(), line.size(), format, args);
  line.resize(length < 0 ? 0 : std::min(static_cast<std::size_t>(length), maxLength));
  return line;
}

void QelPkiManager::Log(unsigned level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string line = FormatLogLine(maxLogLine, format, args);
  va_end(args);
  WriteLog(level, line.c_str());
}

void QelPkiManager::WriteLog(unsigned level, const char* text) {
  if (text == nullptr) {
    text = "";
  }
  // The file needs a nonzero LogLevel, a LogFile name, and a level no higher than LogLevel.
  if (logLevel_ != 0 && !logFile_.empty() && level <= logLevel_) {
    appendLogLine(logFile_, text);
  }
  // Read once, so a concurrent SetLogCallback cannot swap the callback between the test and the
  // call.
  const QelPkiLogCallback callback = logCallback_;
  if (callback != nullptr && level <= callbackLevel_) {
    callback(level, text);
  }
}

void QelPkiManager::SetLogCallback(QelPkiLogCallback callback, unsigned level) {
  // Once set, a callback can be replaced but never removed here.
  if (callback != nullptr) {
    logCallback_ = callback;
  }
  callbackLevel_ = level;
}

// ---- Texts

void QelPkiManager::SetLanguage(int language) {
  language_ = language;
  textsManager_.setLanguage(language);
  // GetProgramTexts loads only when no catalogue is held, so one loaded before keeps its language.
  GetProgramTexts();
}

void QelPkiManager::SetTextFilePrefix(const char* prefix) { textsManager_.setFilePrefix(prefix); }

void QelPkiManager::SetTextDirectory(const char* directory) { textsManager_.setDirectory(directory); }

ProgramTexts* QelPkiManager::GetProgramTexts() {
  std::lock_guard lock(textsMutex_);
  // A null result from loadTexts leaves texts_ empty, so the next call tries again.
  if (texts_ == nullptr) {
    texts_.reset(textsManager_.loadTexts(errorTextSection, 1, 1, nullptr));
  }
  return texts_.get();
}

std::string QelPkiManager::GetErrorFormat(int number, const char* defaultFormat) {
  const std::string fallback = defaultFormat != nullptr ? defaultFormat : "";
  ProgramTexts* texts = GetProgramTexts();
  if (texts == nullptr) {
    return fallback;
  }
  char text[catalogueTextSize];
  // getText receives fallback as its default and fills at most 512 bytes.
  texts->getText(1, number, 1, fallback.c_str(), text, sizeof text);
  // A catalogue file must not be able to make printf read arguments that are not there.
  return takesSameArguments(text, fallback) ? std::string(text) : fallback;
}

void QelPkiManager::SetStaticError(const char* english, const char* german) {
  // Each text keeps at most 79 characters; null gives an empty text.
  copyBounded(staticErrorEnglish_, sizeof staticErrorEnglish_, english);
  copyBounded(staticErrorGerman_, sizeof staticErrorGerman_, german);
}

const char* QelPkiManager::GetStaticErrorText(int language) const {
  // Only 1 selects German; any other value gives English.
  return language == 1 ? staticErrorGerman_ : staticErrorEnglish_;
}
