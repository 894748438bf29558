/*
 * Drives a PKCS#11 module as a token interface. Init reads the module's [PKCS11 n] section, loads
 * the shared library and checks its function list, then initialises the module unless another
 * session already shares it. CheckState, called repeatedly, finds the configured slot, opens a
 * session and keeps watching the token, reporting insertion and removal through the state
 * callback. CheckPin logs the user in, reads the certificates (unless OpenSlot already did) and
 * the private keys into certs_ and keys_, which NumberCertificates and NumberKeys number so
 * callers can address them by number. Many public calls take the interface lock and first check
 * that a slot and token are ready.
 */
#include "pki/interfaces/Pkcs11Interface.h"

#include <limits.h>
#include <stdlib.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <string_view>

#include "pal/SharedLib.h"
#include "pki/CallerBuffer.h"
#include "pki/PkiErrors.h"
#include "pki/PkiMessages.h"
#include "pki/QelPkiManager.h"
#include "pki/interfaces/Pkcs11Functions.h"
#include "pki/interfaces/Pkcs11Template.h"
#include "pki/interfaces/Pkcs11Text.h"
#include "util/IniFile.h"
#include "x509/CertUtils.h"

using qel::pki::Pkcs11ErrorText;
using qel::pki::Pkcs11IdText;
using qel::pki::Pkcs11Template;

namespace message = qel::pki::message;

namespace {

constexpr int maxSections = 99;
constexpr std::size_t pathSize = 256;
constexpr std::size_t readerDllSize = 100;  // GetReader's copy of PKCS11-DLL
constexpr int defaultCommandSeconds = 4;
constexpr int readerRegistrationId = 5;
constexpr int readerMediaType = 2;
constexpr const char* quirkPrefix = "asign";
constexpr const char* readAtOpenManufacturer = "KOBIL";
// CheckState acts only on every third call.
constexpr int stateChecksPerAction = 3;
constexpr int slotInfoLogEvery = 11;
constexpr std::size_t initialSlots = 30;
// A slot count above this makes the slot list be refused.
constexpr CK_ULONG maxSlots = 50000;
// Only one C_FindObjects call is made with this limit, so further certificates or keys beyond 20
// are not seen.
constexpr CK_ULONG maxFound = 20;
constexpr std::size_t idSize = 64;
constexpr std::size_t labelSize = 64;
constexpr std::size_t nameTextSize = 500;  // subject and issuer texts
// The outer header "30 82 hi lo" describes at most this many bytes.
constexpr std::size_t maxCertificateValue = 0xFFFF + 4;
// A modulus longer than this is not recorded in modulusBytes.
constexpr std::size_t maxModulusValue = 0xFFFF;
constexpr std::size_t shownLabelLength = 31;
constexpr std::size_t serialLength = 31;
constexpr std::size_t tokenLabelLength = 32;

// A blank-padded text field of a PKCS#11 structure, cut to at most max characters.
template <std::size_t N>
std::string fieldText(const unsigned char (&field)[N], std::size_t max = N) {
  // Copies the raw bytes, blanks and NULs included; trimmed strips the trailing ones.
  return std::string(reinterpret_cast<const char*>(field), std::min(N, max));
}

std::string trimmed(std::string text) {
  // PKCS#11 text fields are blank-padded; trailing NULs are removed as well.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) {
    text.pop_back();
  }
  return text;
}

// The fallback for an attribute that could not be read, so a failed label becomes an empty text.
const std::vector<std::uint8_t> noBytes;

std::string bytesText(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The canonical path of a loaded module; path itself when it has none.
std::string canonicalPath(const std::string& path) {
  char resolved[PATH_MAX];
  // realpath resolves links and relative parts, so the key is the same however the module's path
  // was spelled.
  return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

// The bytes of a certificate value that belong to the certificate: as many as its outer
// header says (in the "30 82" form), but never more than were read.
std::size_t certificateLength(const std::vector<std::uint8_t>& value) {
  // Example: bytes 30 82 04 A1 give 0x04A1 + 4 = 1189; a 1200-byte value is cut to 1189, a
  // 1000-byte value stays 1000. Other header forms keep the whole value.
  if (value.size() >= 4 && value[0] == 0x30 && value[1] == 0x82) {
    return std::min(value.size(), ((std::size_t{value[2]} << 8) | value[3]) + 4);
  }
  return value.size();
}

CK_UTF8CHAR* pinBytes(const char* pin) {
  // PKCS#11 takes a non-const pointer; a null PIN becomes the empty text, which pinLength pairs
  // with length 0.
  return reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin != nullptr ? pin : ""));
}

CK_ULONG pinLength(const char* pin) { return pin != nullptr ? std::strlen(pin) : 0; }

}  // namespace

QelPkiInterface* CreatePkcs11Interface() { return new Pkcs11Interface(); }

Pkcs11Interface::Pkcs11Interface() {
  typeName_ = "PKCS11";
  errorPrefix_ = errorPrefix;
  statusThreadEnabled_ = 1;
  // ReadSlotList sizes its first query by this capacity, so the first call asks for room for 30
  // slots.
  slots_.reserve(initialSlots);
}

Pkcs11Interface::~Pkcs11Interface() {
  Log(LogLevel::lifecycle, "PKCS11: close begin");
  // Tables go first, then the module (logout, session close and finalise, unless shared), then the
  // cached PIN.
  ClearTables();
  CloseModule();
  ForgetPin();
  Log(LogLevel::lifecycle, "PKCS11: close end");
}

// ---- Module

int Pkcs11Interface::Init(const char* name, int p2, int p3, int* err) {
  // err may be null; writes then go to a local.
  int ignored = 0;
  if (err == nullptr) {
    err = &ignored;
  }
  const InterfaceGuard lock(*this);
  // When the lock cannot be taken, 0 is returned and err is not touched.
  if (!lock) {
    return 0;
  }
  // p2 is the slot index, and a null name is read as empty.
  ReadConfig(name != nullptr ? name : "", p2);
  ClearTables();
  char expanded[pathSize] = {};
  // The configured path may hold variables; they are expanded into a 256-byte buffer.
  ExpandPathVariables(modulePath_.c_str(), expanded, sizeof expanded);
  modulePath_ = expanded;
  // Modules whose expanded path starts with the prefix, in any case, get special handling. They
  // never report a pin pad, always ask for a PIN, always pass the PIN to C_Login and have their
  // certificates read when the slot opens.
  quirk_ = ::strncasecmp(modulePath_.c_str(), quirkPrefix, std::strlen(quirkPrefix)) == 0 ? 1 : 0;
  if (LoadModule(err) == 0) {
    return 0;
  }
  pollingActive_ = 1;
  return QelPkiInterface::Init(name, p2, p3, err);
}

void Pkcs11Interface::ReadConfig(const char* name, int slotIndex) {
  // Until a section matches, the name itself serves as the module path and p2 as the slot index.
  readerName_.assign(name, std::min(std::strlen(name), pathSize - 1));
  slotIndex_ = slotIndex;
  modulePath_ = name;
  pinNotRequired_ = 0;
  const QelPkiManager* manager = QelPkiManager::Instance();
  if (manager == nullptr) {
    return;
  }
  const IniFile conf(manager->GetConfigPath());
  // Sections are read as "PKCS11 1", "PKCS11 2" and so on. The first without a ModulName ends the
  // search, so a gap hides later sections.
  for (int n = 1; n <= maxSections; ++n) {
    const std::string section = "PKCS11 " + std::to_string(n);
    std::string moduleName;
    if (!conf.GetString(section, "ModulName", moduleName) || moduleName.empty()) {
      break;
    }
    // Names compare case-sensitively, and the first matching section wins.
    if (moduleName != name) {
      continue;
    }
    std::string dll;
    conf.GetString(section, "PKCS11-DLL", dll);
    modulePath_ = dll.substr(0, pathSize - 1);
    conf.GetInt(section, "SlotIndex", slotIndex_, 0);
    int seconds = defaultCommandSeconds;
    conf.GetInt(section, "MaxCommandTime", seconds, defaultCommandSeconds);
    // Zero or negative values fall back to 4 seconds. Example: 10 gives maxCommandTime_ = 10000
    // ms.
    if (seconds <= 0) {
      seconds = defaultCommandSeconds;
    }
    maxCommandTime_ = static_cast<unsigned>(seconds) * 1000;
    conf.GetInt(section, "PinNotRequired", pinNotRequired_, 0);
    Log(LogLevel::operation, "PKCS11: use DLL [%s] Slot [%d]", modulePath_.c_str(), slotIndex_);
    break;
  }
}

int Pkcs11Interface::LoadModule(int* err) {
  Log(LogLevel::operation, "PKCS11: Open Dll %s", modulePath_.c_str());
  CK_C_GetFunctionList getFunctionList = nullptr;
  try {
    // A load failure arrives as an exception and ends in errLibraryNotFound.
    module_ = std::make_unique<qel::SharedLib>(modulePath_);
  } catch (const std::exception& e) {
    module_.reset();
    *err = qel::pki::errLibraryNotFound;
    Log(LogLevel::error, "PKCS11: DLL not found !");
    Log(LogLevel::operation, "PKCS11: %s", e.what());
    SetError<message::libraryNotFound>(errorPrefix, modulePath_.c_str());
    return 0;
  }
  try {
    // The key is the canonical form of the path the loader reports. If it stays empty, the
    // configured path is canonicalised instead.
    moduleKey_ = canonicalPath(module_->path());
    module_->resolve("C_GetFunctionList", getFunctionList);
  } catch (const std::exception&) {
    getFunctionList = nullptr;
  }
  if (moduleKey_.empty()) {
    moduleKey_ = canonicalPath(modulePath_);
  }
  CK_FUNCTION_LIST* list = nullptr;
  // A missing symbol, a failing call and a null list all end in errFunctionMissing and an unloaded
  // module.
  if (getFunctionList == nullptr || getFunctionList(&list) != CKR_OK || list == nullptr) {
    *err = qel::pki::errFunctionMissing;
    Log(LogLevel::error, "PKCS11: Function (GetFunctionList) not found !");
    SetError<message::functionsMissing>(errorPrefix);
    CloseModule();
    return 0;
  }
  if (const int missing = qel::pki::firstMissingPkcs11Function(*list); missing != 0) {
    *err = qel::pki::errFunctionMissing;
    Log(LogLevel::error, "PKCS11: Function not found ! Nr=%d", missing + 1);
    SetError<message::functionsMissing>(errorPrefix);
    CloseModule();
    return 0;
  }
  // functions_ must be set before InitialiseModule, which calls through it. On failure it is
  // cleared before CloseModule, so that call neither logs out nor finalises.
  functions_ = list;
  if (!InitialiseModule(err)) {
    functions_ = nullptr;
    CloseModule();
    return 0;
  }
  Log(LogLevel::operation, "PKCS11: C_Initialize ok !");
  const CK_RV rv = functions_->C_GetInfo(&libraryInfo_);
  if (rv != CKR_OK) {
    Log(LogLevel::error, "PKCS11: C_GetInfo failure %lx %s", rv, Pkcs11ErrorText(rv));
    *err = qel::pki::errLibraryInit;
    SetError<message::initFailure>(errorPrefix);
    CloseModule();
    return 0;
  }
  Log(LogLevel::tokenInfo, "PKCS11: Version Major : %d", libraryInfo_.cryptokiVersion.major);
  Log(LogLevel::tokenInfo, "PKCS11: Library Desc. : %s",
      fieldText(libraryInfo_.libraryDescription, shownLabelLength).c_str());
  // Only major version 1 is refused; any other major version is accepted.
  if (libraryInfo_.cryptokiVersion.major == 1) {
    Log(LogLevel::error, "PKCS11: Major version <> 2");
    *err = qel::pki::errLibraryInit;
    SetError<message::initFailure>(errorPrefix);
    CloseModule();
    return 0;
  }
  return 1;
}

bool Pkcs11Interface::InitialiseModule(int* err) {
  Log(LogLevel::tokenInfo, "PKCS11: DLL found   vor C_Initialize");
  QelPkiManager* manager = QelPkiManager::Instance();
  // A module in use by another session is not initialised again, and moduleInitialised_ is not set
  // here, so this object does not finalise it.
  if (manager != nullptr && manager->IsModuleInUse(session_, moduleKey_.c_str()) != 0) {
    return true;  // initialised by another session, which shares it with this one
  }
  Log(LogLevel::operation, "PKCS11: begin call C_Initialize");
  // Set before the call; every failing path below clears it again.
  moduleInitialised_ = 1;
  CK_C_INITIALIZE_ARGS args{};
  // Asks for the operating system's own locking. A module that cannot do that answers
  // CKR_CANT_LOCK and is initialised again without arguments.
  args.flags = CKF_OS_LOCKING_OK;
  CK_RV rv = functions_->C_Initialize(&args);
  if (rv == CKR_CANT_LOCK) {
    Log(LogLevel::operation, "PKCS11: C_Initialize without OS locking");
    rv = functions_->C_Initialize(nullptr);
  }
  if (rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) {
    // Someone else in the process initialised it: theirs to finalise, not ours.
    Log(LogLevel::operation, "PKCS11: C_Initialize: already initialized");
    moduleInitialised_ = 0;
    return true;
  }
  if (rv != CKR_OK) {
    moduleInitialised_ = 0;
    *err = qel::pki::errLibraryInit;
    Log(LogLevel::error, "PKCS11: C_Initialize failure %lx", rv);
    SetError<message::pkcs11InitializeFailure>(errorPrefix);
    return false;
  }
  return true;
}

void Pkcs11Interface::CloseModule() {
  if (functions_ != nullptr) {
    QelPkiManager* manager = QelPkiManager::Instance();
    // A login belongs to every session of the process: leave it to the others.
    const bool shared = manager != nullptr && manager->IsModuleInUse(session_, moduleKey_.c_str()) != 0;
    if (loggedIn_ != 0 && !shared) {
      functions_->C_Logout(tokenSession_);
    }
    if (tokenSession_ != CK_INVALID_HANDLE) {
      functions_->C_CloseSession(tokenSession_);
      tokenSession_ = CK_INVALID_HANDLE;
    }
    // Finalises only a module that this object initialised and that no other session still uses.
    if (!shared && moduleInitialised_ != 0) {
      Log(LogLevel::operation, "PKCS11: begin call C_Finalize");
      moduleInitialised_ = 0;
      functions_->C_Finalize(nullptr);
    }
  }
  // The function list belongs to the module, so it is dropped before the library is unloaded.
  functions_ = nullptr;
  module_.reset();
}

int Pkcs11Interface::IsSameModule(const char* module) {
  // Gives 1 only when module equals this object's canonical module key and this object called
  // C_Initialize itself. A module reused from another session or initialised elsewhere gives 0.
  return module != nullptr && !moduleKey_.empty() && moduleKey_ == module ? moduleInitialised_.load() : 0;
}

void Pkcs11Interface::GetReader(QelPkiManager* manager, int registrationId) {
  Log(LogLevel::readerScan, "PKCS11: GetReader");
  // Only registration 5 adds readers; for any other the configuration is not read.
  if (manager == nullptr || registrationId != readerRegistrationId) {
    return;
  }
  const IniFile conf(manager->GetConfigPath());
  int enabled = 1;
  // The interface stays enabled unless [Interfaces] PKCS11 is 0.
  conf.GetInt("Interfaces", "PKCS11", enabled, 1);
  if (enabled == 0) {
    Log(LogLevel::operation, "PKCS11: disabled ");
    return;
  }
  for (int n = 1; n <= maxSections; ++n) {
    const std::string section = "PKCS11 " + std::to_string(n);
    std::string moduleName;
    if (!conf.GetString(section, "ModulName", moduleName) || moduleName.empty()) {
      break;
    }
    std::string dll;
    conf.GetString(section, "PKCS11-DLL", dll);
    int visible = 1;
    conf.GetInt(section, "Visible", visible, 1);
    // A section is listed only with a PKCS11-DLL set and Visible exactly 1. Its ModulName becomes
    // the reader name, which ReadConfig later matches.
    if (!dll.empty() && visible == 1) {
      manager->AddReader(readerMediaType, registrationId, moduleName.c_str(), 0);
      Log(LogLevel::operation, "PKCS11: add Reader [%s] [%s]", moduleName.c_str(),
          dll.substr(0, readerDllSize - 1).c_str());
    }
  }
}

// ---- Slot, session and the token watch

bool Pkcs11Interface::Ready() const {
  // True when a module is loaded and slotIndex_ falls within the last slot list read; a token need
  // not be present.
  return functions_ != nullptr && slotIndex_ >= 0 && static_cast<std::size_t>(slotIndex_) < slots_.size();
}

bool Pkcs11Interface::Usable(int* err) {
  if (functions_ == nullptr) {
    qel::pki::setErr(err, qel::pki::errLibraryInit);
    SetError<message::initFailure>(errorPrefix);
    return false;
  }
  if (!Ready()) {
    qel::pki::setErr(err, qel::pki::errNoCardConnection);
    SetError<message::pkcs11SessionNotOpened>(errorPrefix);
    return false;
  }
  return true;
}

bool Pkcs11Interface::TokenPresent(int* err) {
  if (!Usable(err)) {
    return false;
  }
  // cardReady_ is set by FindToken once a session is open and cleared by CloseToken.
  if (cardReady_ == 0) {
    qel::pki::setErr(err, qel::pki::errNoCardConnection);
    SetError<message::pkcs11SessionNotOpened>(errorPrefix);
    return false;
  }
  return true;
}

void Pkcs11Interface::ReportFunctionFailure(const char* function, CK_RV rv) {
  // Invalid key or object handles are reported as a missing private key instead of a generic
  // failure.
  if (rv == CKR_KEY_HANDLE_INVALID || rv == CKR_OBJECT_HANDLE_INVALID) {
    SetError<message::privateKeyNotFound>(errorPrefix);
    return;
  }
  const std::string what = std::string(function) + " (" + Pkcs11ErrorText(rv) + ")";
  SetError<message::operationFailed>(errorPrefix, what.c_str());
}

void Pkcs11Interface::CheckState() {
  // The counter rises on each call and is reset only after a check that reached a decision.
  // Example: calls 1 and 2 return, call 3 checks, calls 4 and 5 return again.
  if (++stateTickCounter_ < stateChecksPerAction || functions_ == nullptr) {
    return;
  }
  int present = 0;
  // A token already reported present is polled with C_GetSlotInfo; otherwise the slot list is
  // reread and a session opened.
  if (cardPresent_ != 0) {
    present = WatchPresentToken();
  } else {
    const SlotSearch search = FindToken();
    if (search == SlotSearch::badIndex) {
      return;  // the counter is not restarted: the next check acts again
    }
    present = search == SlotSearch::found ? 1 : 0;
  }
  stateTickCounter_ = 0;
  // Only a change of presence reaches the callback.
  ReportState(present);
}

int Pkcs11Interface::WatchPresentToken() {
  CK_SLOT_INFO info{};
  // Without a valid slot, presence counts as lost.
  const CK_RV rv = Ready() ? functions_->C_GetSlotInfo(slots_[slotIndex_], &info) : CKR_SLOT_ID_INVALID;
  if (rv == CKR_OK && (info.flags & CKF_TOKEN_PRESENT) != 0) {
    if (++slotInfoChecks_ % slotInfoLogEvery == 0) {
      Log(LogLevel::detail, "PKCS11: C_GetSlotInfo ret=%lx flags=%08lx", rv, info.flags);
    }
    return 1;
  }
  if (rv != CKR_OK) {
    Log(LogLevel::error, "PKCS11: C_GetSlotInfo failure %lx - %s", rv, Pkcs11ErrorText(rv));
  } else {
    Log(LogLevel::error, "PKCS11: token not present");
  }
  // Any failure or missing token flag is treated as removal: the session closes and the tables and
  // PIN are dropped.
  CloseToken();
  Log(LogLevel::error, "PKCS11: Token gezogen");
  return 0;
}

Pkcs11Interface::SlotSearch Pkcs11Interface::FindToken() {
  // The list is reread on each search, so slotIndex_ is checked against the current slots.
  if (!ReadSlotList()) {
    return SlotSearch::notFound;
  }
  Log(LogLevel::polling, "PKCS11: C_GetSlotList count=%ld", static_cast<long>(slots_.size()));
  if (!Ready()) {
    Log(LogLevel::error, "PKCS11: slot index > max slot count ");
    // An empty slot list sets no error; only a nonempty list too short for slotIndex_ reports an
    // invalid index.
    if (!slots_.empty()) {
      SetError<message::invalidSlotIndex>(errorPrefix);
    }
    return SlotSearch::badIndex;
  }
  CK_SLOT_INFO info{};
  if (functions_->C_GetSlotInfo(slots_[slotIndex_], &info) != CKR_OK || (info.flags & CKF_TOKEN_PRESENT) == 0) {
    return SlotSearch::notFound;
  }
  Log(LogLevel::operation, "PKCS11: CKF_TOKEN_PRESENT = %d", 1);
  // Kept for OpenSlot, which reads the slot description and manufacturer from it.
  slotInfo_ = info;
  if (!OpenSlot()) {
    Log(LogLevel::error, "PKCS11: openSlot failed");
    return SlotSearch::notFound;
  }
  cardReady_ = 1;
  return SlotSearch::found;
}

bool Pkcs11Interface::ReadSlotList() {
  // The first query asks for room for at least 30 slots, or for as many as the previous list had
  // room for.
  std::vector<CK_SLOT_ID> list(std::max(initialSlots, slots_.capacity()));
  CK_ULONG count = list.size();
  CK_RV rv = functions_->C_GetSlotList(CK_FALSE, list.data(), &count);
  // When the buffer is too small, the module is asked for the count first; counts above 50000 are
  // refused.
  if (rv == CKR_BUFFER_TOO_SMALL) {
    count = 0;
    if (functions_->C_GetSlotList(CK_FALSE, nullptr, &count) != CKR_OK || count > maxSlots) {
      return false;
    }
    list.resize(count);
    rv = functions_->C_GetSlotList(CK_FALSE, list.data(), &count);
  }
  if (rv != CKR_OK) {
    Log(LogLevel::error, "PKCS11: C_GetSlotList failed. ret=0x%08lx ", rv);
    return false;
  }
  // count may come back smaller than the buffer. Example: 30 entries and count 2 leave 2 slots.
  list.resize(std::min<std::size_t>(count, list.size()));
  slots_ = std::move(list);
  return true;
}

bool Pkcs11Interface::OpenSlot() {
  Log(LogLevel::operation, "PKCS11: openSlot ..");
  // tokenInfo_ is filled here and read later by IsPinPadReader, GetInfo, IsEnterPin, LoginUser and
  // InitToken.
  const CK_RV rv = functions_->C_GetTokenInfo(slots_[slotIndex_], &tokenInfo_);
  if (rv != CKR_OK) {
    Log(LogLevel::error, "PKCS11: C_GetTokenInfo failure %lx - %s", rv, Pkcs11ErrorText(rv));
    return false;
  }
  Log(LogLevel::operation, "PKCS11: Token Label : %s", fieldText(tokenInfo_.label, shownLabelLength).c_str());
  Log(LogLevel::operation, "PKCS11: Token Flags : %08lx", tokenInfo_.flags);
  if (!OpenSession()) {
    return false;
  }
  QueryMechanisms();
  Log(LogLevel::tokenInfo, "PKCS11: ulFreePrivateMemory = %ld", static_cast<long>(tokenInfo_.ulFreePrivateMemory));
  Log(LogLevel::tokenInfo, "PKCS11: PIN initialized = %d", (tokenInfo_.flags & CKF_USER_PIN_INITIALIZED) != 0 ? 1 : 0);
  const std::string manufacturer = fieldText(slotInfo_.manufacturerID);
  Log(LogLevel::tokenInfo, "PKCS11: manufacturerID = %s",
      (trimmed(fieldText(slotInfo_.slotDescription)) + " " + trimmed(manufacturer)).c_str());
  // Certificates are read at once when the slot manufacturer starts with readAtOpenManufacturer,
  // and for prefix-matched modules. Others wait for CheckPin.
  if (manufacturer.starts_with(readAtOpenManufacturer) || quirk_ != 0) {
    ReadCertificates();
  } else {
    Log(LogLevel::operation, "PKCS11: readCert later");
  }
  return true;
}

bool Pkcs11Interface::OpenSession() {
  // A session left from an earlier token is closed first, so at most one token session is held.
  if (tokenSession_ != CK_INVALID_HANDLE) {
    functions_->C_CloseSession(tokenSession_);
    tokenSession_ = CK_INVALID_HANDLE;
  }
  const CK_SLOT_ID slot = slots_[slotIndex_];
  CK_FLAGS flags = CKF_SERIAL_SESSION;
  // The session is read-write unless the token says it is write-protected.
  if ((tokenInfo_.flags & CKF_WRITE_PROTECTED) == 0) {
    flags |= CKF_RW_SESSION;
  }
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  CK_RV rv = functions_->C_OpenSession(slot, flags, nullptr, nullptr, &session);
  if (rv != CKR_OK) {
    Log(LogLevel::error, "PKCS11 :C_OpenSession failure %lx %s", rv, Pkcs11ErrorText(rv));
    // Only these two errors lead to a second, read-only attempt; any other failure gives up.
    if (rv != CKR_HOST_MEMORY && rv != CKR_TOKEN_WRITE_PROTECTED) {
      return false;
    }
    Log(LogLevel::error, "PKCS11 :C_OpenSession readonly");
    rv = functions_->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
    if (rv != CKR_OK) {
      Log(LogLevel::error, "PKCS11 :C_OpenSession failure %lx %s", rv, Pkcs11ErrorText(rv));
      return false;
    }
  }
  tokenSession_ = session;
  Log(LogLevel::operation, "PKCS11: C_OpenSession ok ");
  return true;
}

void Pkcs11Interface::QueryMechanisms() {
  const CK_SLOT_ID slot = slots_[slotIndex_];
  const auto query = [&](CK_MECHANISM_TYPE type, Mechanism& mechanism) {
    // Each mechanism is reset first, so one the token lacks shows available false and zero flags
    // and sizes. GetInfo then reports zeros for it.
    mechanism = {};
    const CK_RV rv = functions_->C_GetMechanismInfo(slot, type, &mechanism.info);
    mechanism.available = rv == CKR_OK;
    if (rv != CKR_OK) {
      mechanism.info = {};
    }
    return rv;
  };
  CK_RV rv = query(CKM_RSA_PKCS, rsa_);
  if (rv != CKR_OK) {
    Log(LogLevel::error, "PKCS11 :C_GetMechanismInfo for RSA_PKCS failed ret=0x%lx %s", rv, Pkcs11ErrorText(rv));
  } else {
    Log(LogLevel::tokenInfo, "PKCS11: RSA supported key size : %ld - %ld", static_cast<long>(rsa_.info.ulMinKeySize),
        static_cast<long>(rsa_.info.ulMaxKeySize));
    if ((rsa_.info.flags & CKF_SIGN) == 0) {
      Log(LogLevel::error, "PKCS11: RSA Sign not supported");
    }
    if ((rsa_.info.flags & CKF_DECRYPT) == 0) {
      Log(LogLevel::error, "PKCS11: RSA Decrypt not supported");
    }
    // Key-pair generation is queried only when RSA PKCS itself is supported.
    if (query(CKM_RSA_PKCS_KEY_PAIR_GEN, rsaKeyGen_) != CKR_OK ||
        (rsaKeyGen_.info.flags & CKF_GENERATE_KEY_PAIR) == 0) {
      Log(LogLevel::error, "PKCS11: RSA Generate Key Pair not supported");
    }
  }
  rv = query(CKM_RSA_PKCS_PSS, rsaPss_);
  if (rv != CKR_OK) {
    Log(LogLevel::error, "PKCS11 :C_GetMechanismInfo for CKM_RSA_PKCS_PSS failed ret=0x%lx %s", rv,
        Pkcs11ErrorText(rv));
  } else {
    Log(LogLevel::tokenInfo, "PKCS11: RSA_PSS supported key size : %ld - %ld",
        static_cast<long>(rsaPss_.info.ulMinKeySize), static_cast<long>(rsaPss_.info.ulMaxKeySize));
    if ((rsaPss_.info.flags & CKF_SIGN) == 0) {
      Log(LogLevel::error, "PKCS11: RSA_PSS Sign not supported");
    }
  }
  rv = query(CKM_ECDSA, ecdsa_);
  if (rv != CKR_OK) {
    Log(LogLevel::error, "PKCS11 :C_GetMechanismInfo for ECDSA failed ret=0x%lx %s", rv, Pkcs11ErrorText(rv));
  } else {
    Log(LogLevel::tokenInfo, "PKCS11: EC supported key size : %ld - %ld", static_cast<long>(ecdsa_.info.ulMinKeySize),
        static_cast<long>(ecdsa_.info.ulMaxKeySize));
    if ((ecdsa_.info.flags & CKF_SIGN) == 0) {
      Log(LogLevel::error, "PKCS11: EC Sign not supported");
    }
    if (query(CKM_EC_KEY_PAIR_GEN, ecKeyGen_) != CKR_OK || (ecKeyGen_.info.flags & CKF_GENERATE_KEY_PAIR) == 0) {
      Log(LogLevel::error, "PKCS11: EC-DSA Generate Key Pair not supported");
    }
  }
}

void Pkcs11Interface::CloseToken() {
  tokenInfo_ = {};
  loggedIn_ = 0;
  ForgetPin();
  cardReady_ = 0;
  if (functions_ != nullptr && tokenSession_ != CK_INVALID_HANDLE) {
    // Logs out before closing the session; the handle is dropped whatever the calls return.
    functions_->C_Logout(tokenSession_);
    functions_->C_CloseSession(tokenSession_);
  }
  tokenSession_ = CK_INVALID_HANDLE;
  ClearTables();
}

void Pkcs11Interface::ClearTables() {
  certs_.clear();
  keys_.clear();
}

void Pkcs11Interface::ReportState(int present) {
  if (present == cardPresent_) {
    return;
  }
  // The callback is copied once and called only when set; cardPresent_ changes after it returns.
  if (const QelPkiStateCallback callback = stateCallback_) {
    callback(session_, present);
  }
  cardPresent_ = present;
}

// ---- Token information

int Pkcs11Interface::IsPinPadReader(int* value) {
  const InterfaceGuard lock(*this);
  if (!lock || !TokenPresent(nullptr)) {
    if (value != nullptr) {
      *value = 0;
    }
    return 0;
  }
  // Prefix-matched modules never claim a pin pad. Otherwise the raw flag bit is returned, so a pin
  // pad gives 256 (0x100), not 1.
  const int pinPad = quirk_ != 0 ? 0 : static_cast<int>(tokenInfo_.flags & CKF_PROTECTED_AUTHENTICATION_PATH);
  Log(LogLevel::tokenDetail, "PKCS11: IsPinPadReader  %d", pinPad);
  if (value != nullptr) {
    *value = pinPad;
  }
  return 1;
}

int Pkcs11Interface::GetInfo(int type, int index, void* buffer, int* length) {
  // The buffer must hold exactly one int, except for infoNotInitialized, which accepts a larger
  // one. Only sizeof(int) bytes are ever written.
  if (buffer == nullptr || length == nullptr ||
      (type == infoNotInitialized ? *length < static_cast<int>(sizeof(int)) : *length != sizeof(int))) {
    return 0;
  }
  const InterfaceGuard lock(*this);
  // Only the media type is answered without a present token.
  if (!lock || (type != infoMediaType && !TokenPresent(nullptr))) {
    return 0;
  }
  int value = 0;
  const KeyEntry* key = nullptr;
  switch (type) {
    case infoFreePrivateMemory:
      value = static_cast<int>(tokenInfo_.ulFreePrivateMemory);
      break;
    case infoMinPinLength:
      value = static_cast<int>(tokenInfo_.ulMinPinLen);
      break;
    case infoMaxPinLength:
      value = static_cast<int>(tokenInfo_.ulMaxPinLen);
      break;
    case infoMinRsaBits:
      value = static_cast<int>(rsa_.info.ulMinKeySize);
      break;
    case infoMaxRsaBits:
      value = static_cast<int>(rsa_.info.ulMaxKeySize);
      break;
    case infoNotInitialized:
      value = (tokenInfo_.flags & CKF_TOKEN_INITIALIZED) == 0 ? 1 : 0;
      break;
    case infoMediaType:
      value = mediaType;
      break;
    case infoKeyBits:
    case infoKeyType:
      key = FindKey(index);
      if (key == nullptr) {
        SetError<message::privateKeyNotFound>(errorPrefix);
        return 0;
      }
      // Example: a 256-byte modulus gives 2048 bits.
      value = type == infoKeyBits ? key->modulusBytes * 8 : key->kind;
      break;
    case infoPssSupported:
      // Any nonzero flag of CKM_RSA_PKCS_PSS counts as support; QueryMechanisms zeroes the flags
      // when the query fails.
      value = rsaPss_.info.flags != 0 ? 1 : 0;
      break;
    default:
      return NotSupported(nullptr);
  }
  std::memcpy(buffer, &value, sizeof value);
  return 1;
}

int Pkcs11Interface::GetSerialNumber(char* out) {
  if (out == nullptr) {
    return 0;
  }
  const InterfaceGuard lock(*this);
  if (!lock || !TokenPresent(nullptr)) {
    out[0] = '\0';
    return 0;
  }
  // The serial comes from the token label, at most 31 characters, so out must hold 32 bytes.
  std::string label = fieldText(tokenInfo_.label, serialLength);
  // The two-character view makes NUL a search character too. Example: "AB12 Token" gives "AB12";
  // with no blank or NUL, npos keeps all 31 characters.
  label = label.substr(0, label.find_first_of(std::string_view(" \0", 2)));
  std::memcpy(out, label.c_str(), label.size() + 1);
  return 1;
}

// Never reports a null PIN: both outputs are zeroed and the call succeeds without the lock.
int Pkcs11Interface::IsNullPin(int /*certNr*/, int* isNull, int* second) {
  if (isNull != nullptr) {
    *isNull = 0;
  }
  if (second != nullptr) {
    *second = 0;
  }
  return 1;
}

int Pkcs11Interface::IsEnterPin(int /*certNr*/, int* value) {
  const InterfaceGuard lock(*this);
  if (!lock || !TokenPresent(nullptr)) {
    if (value != nullptr) {
      *value = 0;  // a PIN may be needed: no token tells otherwise
    }
    return 0;
  }
  // 1 means no PIN is needed, because the configuration says so or the token does not require
  // login. Prefix-matched modules always need one.
  int noPin = pinNotRequired_ == 0 && (tokenInfo_.flags & CKF_LOGIN_REQUIRED) != 0 ? 0 : 1;
  if (quirk_ != 0) {
    noPin = 0;
  }
  Log(LogLevel::tokenDetail, "PKCS11: IsEnterPin = %d (tokenInfo.flags=0x%lx)", noPin, tokenInfo_.flags);
  if (value != nullptr) {
    *value = noPin;
  }
  return 1;
}

// ---- PIN

int Pkcs11Interface::LoginUser(const char* pin, int* err) {
  Log(LogLevel::operation, "PKCS11: checkPin");
  // On a pin pad the PIN is entered at the reader, so C_Login gets none.
  const bool pinPad = (tokenInfo_.flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0 && quirk_ == 0;
  CK_RV rv = CKR_OK;
  for (int reopened = 0;; ++reopened) {
    rv = pinPad ? functions_->C_Login(tokenSession_, CKU_USER, nullptr, 0)
                : functions_->C_Login(tokenSession_, CKU_USER, pinBytes(pin), pinLength(pin));
    // After a removed device or invalid session, the slot is reopened and the login retried, at
    // most twice; a failing reopen stops with the last error. Example: CKR_DEVICE_REMOVED twice,
    // then CKR_OK gives three logins and success.
    if ((rv != CKR_DEVICE_REMOVED && rv != CKR_SESSION_HANDLE_INVALID) || reopened == 2 || !OpenSlot()) {
      break;
    }
  }
  // Already being logged in counts as success.
  if (rv == CKR_USER_ALREADY_LOGGED_IN) {
    Log(LogLevel::operation, "C_Login: error \"user already logged in\" --> ok");
    rv = CKR_OK;
  }
  int result = 1;
  if (rv != CKR_OK) {
    result = 0;
    Log(LogLevel::error, "C_Login failure 0x%02lx %s", rv, Pkcs11ErrorText(rv));
    // PIN errors set their own message. Any other failure falls back to the session message, with
    // err set to errPinFailed.
    if (!ReportPinFailure(rv, err)) {
      SetError<message::pkcs11SessionNotOpened>(errorPrefix);
    }
  } else {
    loggedIn_ = 1;
  }
  Log(LogLevel::operation, "PKCS11: checkPin ret=%d", result);
  return result;
}

// Writes err for every code, so err must not be null; the public callers substitute a local.
// Returns true only when a PIN-specific message was set, so callers add their own otherwise.
bool Pkcs11Interface::ReportPinFailure(CK_RV rv, int* err) {
  if (rv == CKR_PIN_INCORRECT) {
    *err = qel::pki::errWrongPin;
    SetError<message::wrongPin>(errorPrefix);
    return true;
  }
  if (rv == CKR_PIN_LOCKED) {
    *err = qel::pki::errPinLocked;
    SetError<message::pinLocked>(errorPrefix);
    return true;
  }
  *err = qel::pki::errPinFailed;
  return false;
}

int Pkcs11Interface::CheckPin(int /*certNr*/, const char* pin, int* err) {
  int ignored = 0;
  if (err == nullptr) {
    err = &ignored;
  }
  Log(LogLevel::operation, "PKCS11: CheckPin");
  const InterfaceGuard lock(*this);
  if (!lock || !Usable(err)) {
    return 0;
  }
  if (LoginUser(pin, err) == 0) {
    return 0;
  }
  // Certificates are read only if slot opening did not already do so. Private keys are always
  // reread, since key objects can be hidden before login.
  if (certs_.empty()) {
    ReadCertificates();
  }
  ReadPrivateKeys();
  // The PIN is cached only after a successful login; Logout, CloseToken and InitToken drop it.
  CachePin(pin);
  return 1;
}

int Pkcs11Interface::ChangePin(int /*certNr*/, const char* oldPin, const char* newPin, int* err) {
  int ignored = 0;
  if (err == nullptr) {
    err = &ignored;
  }
  Log(LogLevel::operation, "PKCS11: ChangePin");
  const InterfaceGuard lock(*this);
  if (!lock || !Usable(err)) {
    return 0;
  }
  const CK_RV rv = functions_->C_SetPIN(tokenSession_, pinBytes(oldPin), static_cast<std::uint16_t>(pinLength(oldPin)),
                                        pinBytes(newPin), static_cast<std::uint16_t>(pinLength(newPin)));
  if (rv != CKR_OK) {
    Log(LogLevel::error, "C_Login failure %lx %s", rv, Pkcs11ErrorText(rv));
    // Being already logged in is taken as success, but the new PIN is then not cached.
    if (rv == CKR_USER_ALREADY_LOGGED_IN) {
      return 1;
    }
    if (!ReportPinFailure(rv, err)) {
      ReportFunctionFailure("C_SetPIN", rv);
    }
    return 0;
  }
  // The new PIN replaces the cached one.
  CachePin(newPin);
  Log(LogLevel::operation, "PKCS11: ChangePin ret=1");
  return 1;
}

int Pkcs11Interface::UnblockPin(int /*certNr*/, const char* /*unblockCode*/, const char* /*newPin*/, int* err) {
  Log(LogLevel::operation, "PKCS11: UnblockPin");
  return NotSupported(err);
}

int Pkcs11Interface::Logout(int /*certNr*/, int* /*err*/) {
  Log(LogLevel::operation, "PKCS11: Logout");
  const InterfaceGuard lock(*this);
  // loggedIn_ and the cached PIN are cleared even when C_Logout fails or no module is loaded.
  if (functions_ != nullptr) {
    functions_->C_Logout(tokenSession_);
  }
  loggedIn_ = 0;
  ForgetPin();
  return 1;
}

int Pkcs11Interface::InitToken(int /*certNr*/, const char* userPin, const char* soPin, int* err) {
  int ignored = 0;
  if (err == nullptr) {
    err = &ignored;
  }
  Log(LogLevel::operation, "PKCS11: InitToken");
  const InterfaceGuard lock(*this);
  if (!lock || !Usable(err)) {
    return 0;
  }
  const auto fits = [&](const char* pin) {
    const CK_ULONG length = pinLength(pin);
    // Both PINs must lie within the token's bounds. Example: with min 4 and max 8, a 3-digit PIN
    // is refused and 4 to 8 digits pass.
    return length >= tokenInfo_.ulMinPinLen && length <= tokenInfo_.ulMaxPinLen;
  };
  if (!fits(userPin)) {
    *err = qel::pki::errPinLength;
    SetError<message::wrongPinLength>(errorPrefix);
    return 0;
  }
  if (!fits(soPin)) {
    *err = qel::pki::errPinLength;
    SetError<message::wrongPukLength>(errorPrefix);
    return 0;
  }
  const CK_SLOT_ID slot = slots_[slotIndex_];
  Log(LogLevel::operation, "PKCS11: InitToken SlodId=%lu idx=%d, ", slot, slotIndex_);
  // Every session of the slot is closed first, as PKCS#11 refuses C_InitToken while sessions are
  // open.
  functions_->C_Logout(tokenSession_);
  functions_->C_CloseAllSessions(slot);
  tokenSession_ = CK_INVALID_HANDLE;
  loggedIn_ = 0;
  // A 32-byte blank-padded label holding "Token", the fixed form PKCS#11 expects.
  unsigned char label[tokenLabelLength];
  std::memset(label, ' ', sizeof label);
  std::memcpy(label, "Token", 5);
  CK_RV rv = functions_->C_InitToken(slot, pinBytes(soPin), pinLength(soPin), label);
  if (rv != CKR_OK) {
    Log(LogLevel::error, "C_InitToken failure %lx %s", rv, Pkcs11ErrorText(rv));
    if (!ReportPinFailure(rv, err)) {
      ReportFunctionFailure("C_InitToken", rv);
    }
    return 0;
  }
  // The token's objects and PIN are gone with it.
  ClearTables();
  ForgetPin();
  // A fresh read-write session is needed to log in as security officer and set the user PIN.
  rv = functions_->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &tokenSession_);
  if (rv != CKR_OK) {
    tokenSession_ = CK_INVALID_HANDLE;
    Log(LogLevel::error, "PKCS11: C_OpenSession failure %lx %s", rv, Pkcs11ErrorText(rv));
    *err = qel::pki::errPinFailed;
    ReportFunctionFailure("C_OpenSession", rv);
    return 0;
  }
  rv = functions_->C_Login(tokenSession_, CKU_SO, pinBytes(soPin), pinLength(soPin));
  if (rv != CKR_OK) {
    Log(LogLevel::error, "PKCS11: C_Login failure %lx %s", rv, Pkcs11ErrorText(rv));
    if (!ReportPinFailure(rv, err)) {
      ReportFunctionFailure("C_Login", rv);
    }
    return 0;
  }
  rv = functions_->C_InitPIN(tokenSession_, pinBytes(userPin), pinLength(userPin));
  if (rv != CKR_OK) {
    Log(LogLevel::error, "C_InitPIN failure %lx %s", rv, Pkcs11ErrorText(rv));
    *err = qel::pki::errPinFailed;
    ReportFunctionFailure("C_InitPIN", rv);
  } else if (rv = functions_->C_GetTokenInfo(slot, &tokenInfo_); rv != CKR_OK) {
    Log(LogLevel::error, "PKCS11: C_GetTokenInfo failure %lx - %s", rv, Pkcs11ErrorText(rv));
    *err = qel::pki::errPinFailed;
    ReportFunctionFailure("C_GetTokenInfo", rv);
  }
  // The security officer does not stay logged in, whatever happened.
  functions_->C_Logout(tokenSession_);
  // rv holds the C_InitPIN or C_GetTokenInfo result; the final C_Logout's result is not used.
  return rv == CKR_OK ? 1 : 0;
}

void Pkcs11Interface::CachePin(const char* pin) {
  ForgetPin();
  // A null or empty PIN only clears the cache.
  if (pin != nullptr && pin[0] != '\0') {
    cachedPin_.store(pin);
  }
}

void Pkcs11Interface::ForgetPin() { cachedPin_.forget(); }

// ---- Certificates and keys

int Pkcs11Interface::GetCert(int certNr, std::uint8_t* buffer, int* length) {
  Log(LogLevel::operation, "PKCS11: Get Cert %d", certNr);
  const InterfaceGuard lock(*this);
  // Without the lock no lookup happens and no error is set.
  const CertEntry* cert = lock ? FindCert(certNr) : nullptr;
  int result = 0;
  if (cert != nullptr) {
    result = qel::pki::copyToCallerOrClear(cert->der, buffer, length);
  } else if (lock) {
    SetError<message::certificateNotFound>(errorPrefix);
  }
  Log(LogLevel::operation, "PKCS11: Get Cert ret=%d", result);
  return result;
}

int Pkcs11Interface::GetIssuerCert(const std::uint8_t* cert, int certLength, std::uint8_t* buffer, int* length) {
  char subject[nameTextSize];
  char issuer[nameTextSize];
  GetCertSubjectIssuerText(cert, certLength, subject, sizeof subject, issuer, sizeof issuer);
  Log(LogLevel::operation, "PKCS11: Get Issuer Cert [%s]", issuer);
  int result = 0;
  // A self-signed certificate has no other issuer to look for.
  if (std::strcmp(subject, issuer) != 0) {
    const InterfaceGuard lock(*this);
    const CertEntry* found = nullptr;
    // Matching is by subject text. If several match, the last one in the table wins.
    for (const CertEntry& entry : certs_) {
      if (entry.subject == issuer) {
        found = &entry;
      }
    }
    if (found != nullptr) {
      result = qel::pki::copyToCallerOrClear(found->der, buffer, length);
    } else {
      SetError<message::certificateNotFound>(errorPrefix);
    }
  } else {
    SetError<message::certificateNotFound>(errorPrefix);
  }
  Log(LogLevel::operation, "PKCS11: Get Issuer Cert ret=%d", result);
  return result;
}

CK_RV Pkcs11Interface::FindObjects(Pkcs11Template& what, CK_ULONG max, std::vector<CK_OBJECT_HANDLE>& found) {
  found.clear();
  // A session runs one search at a time, so the search is always finalised, even when
  // C_FindObjects fails.
  CK_RV rv = functions_->C_FindObjectsInit(tokenSession_, what.attributes(), what.count());
  if (rv != CKR_OK) {
    Log(LogLevel::error, "PKCS11: C_FindObjectsInit failure %lx %s", rv, Pkcs11ErrorText(rv));
    return rv;
  }
  found.resize(max);
  CK_ULONG count = 0;
  rv = functions_->C_FindObjects(tokenSession_, found.data(), max, &count);
  functions_->C_FindObjectsFinal(tokenSession_);
  if (rv != CKR_OK) {
    Log(LogLevel::error, "PKCS11: C_FindObjects failure %lx %s", rv, Pkcs11ErrorText(rv));
    count = 0;
  }
  // count is capped at max in case a module reports more than it was given room for.
  found.resize(std::min(count, max));
  return rv;
}

std::optional<std::vector<std::uint8_t>> Pkcs11Interface::ReadAttribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                                                                        std::size_t maxLength, const char* failure) {
  // The first call has no buffer and only asks for the length. Values longer than maxLength are
  // refused before any allocation.
  CK_ATTRIBUTE attribute{type, nullptr, 0};
  CK_RV rv = functions_->C_GetAttributeValue(tokenSession_, object, &attribute, 1);
  // CK_UNAVAILABLE_INFORMATION is above any maxLength, so an unreadable attribute is refused here
  // as well.
  if (rv == CKR_OK && attribute.ulValueLen > maxLength) {
    rv = CKR_BUFFER_TOO_SMALL;
  }
  std::vector<std::uint8_t> value;
  if (rv == CKR_OK) {
    value.resize(attribute.ulValueLen);
    attribute.pValue = value.data();
    rv = functions_->C_GetAttributeValue(tokenSession_, object, &attribute, 1);
  }
  // A length that grows between the two calls is treated as failure.
  if (rv != CKR_OK || attribute.ulValueLen > value.size()) {
    Log(LogLevel::error, "%s %lx %s", failure, rv, Pkcs11ErrorText(rv));
    return std::nullopt;
  }
  value.resize(attribute.ulValueLen);
  return value;
}

bool Pkcs11Interface::ReadCertificates() {
  Log(LogLevel::operation, "PKCS11: read certificates");
  certs_.clear();
  Pkcs11Template what;
  what.number(CKA_CLASS, CKO_CERTIFICATE);
  std::vector<CK_OBJECT_HANDLE> found;
  if (const CK_RV rv = FindObjects(what, maxFound, found); rv != CKR_OK) {
    // Not being logged in gets the session reopened, but the call still fails; CheckPin reads
    // again when the table is empty.
    if (rv == CKR_USER_NOT_LOGGED_IN) {
      Log(LogLevel::error, "PKCS11: readCert openSlot ..");
      OpenSession();
    }
    return false;
  }
  Log(LogLevel::operation, "PKCS11: %ld Certificates found", static_cast<long>(found.size()));
  // Stops at maxCerts entries. Objects without an ID or value, or that do not parse, are skipped
  // and do not count.
  for (std::size_t i = 0; i < found.size() && certs_.size() < maxCerts; ++i) {
    const CK_OBJECT_HANDLE object = found[i];
    std::optional<std::vector<std::uint8_t>> id =
        ReadAttribute(object, CKA_ID, idSize, "PKCS11: C_GetAttributeValue (id) failure");
    if (!id) {
      continue;
    }
    const std::string label = bytesText(
        ReadAttribute(object, CKA_LABEL, labelSize, "PKCS11: C_GetAttributeValue (lb) failure").value_or(noBytes));
    std::optional<std::vector<std::uint8_t>> value =
        ReadAttribute(object, CKA_VALUE, maxCertificateValue, "PKCS11: C_GetAttributeValue (cert) failure");
    if (!value) {
      continue;
    }
    // Bytes past the DER length in the header are dropped.
    value->resize(certificateLength(*value));
    Log(LogLevel::tokenDetail, "PKCS11: Cert %d : len=%d  objId=%08lx", static_cast<int>(i),
        static_cast<int>(value->size()), object);
    Log(LogLevel::tokenDetail, "PKCS11:   Certificate Label : %s", label.c_str());
    Log(LogLevel::tokenDetail, "PKCS11:   Certificate ID    : %s", Pkcs11IdText(id->data(), id->size()).c_str());
    char subject[nameTextSize];
    char issuer[nameTextSize];
    // The subject and issuer texts serve for numbering and for GetIssuerCert; a certificate whose
    // names cannot be read is dropped.
    if (GetCertSubjectIssuerText(value->data(), static_cast<int>(value->size()), subject, sizeof subject, issuer,
                                 sizeof issuer) == 0) {
      Log(LogLevel::error, "PKCS11: Cert %ld  wrong format", static_cast<long>(i));
      continue;
    }
    CertEntry& entry = certs_.emplace_back();
    entry.der = std::move(*value);
    entry.subject = subject;
    entry.issuer = issuer;
    entry.id = std::move(*id);
    if (certs_.size() == maxCerts) {
      Log(LogLevel::error, "PKCS11: max number of certificate entries reached");
    }
  }
  NumberCertificates();
  return true;
}

void Pkcs11Interface::NumberCertificates() {
  for (CertEntry& cert : certs_) {
    // A certificate counts as a CA when it is self-signed or when another certificate in the table
    // names it as issuer.
    cert.ca = cert.subject == cert.issuer ? 1 : 0;
    for (const CertEntry& other : certs_) {
      if (&other != &cert && other.issuer == cert.subject) {
        cert.ca = 1;
      }
    }
  }
  int endEntities = 0;
  int cas = 0;
  for (CertEntry& cert : certs_) {
    // End-entity certificates get 0, 1, 2 and so on in table order, and CAs get caNumberBase
    // upward. Example: [user, root, user2], with root issuing both, gives user 0, root
    // caNumberBase and user2 1.
    cert.number = cert.ca != 0 ? caNumberBase + cas++ : endEntities++;
  }
}

bool Pkcs11Interface::ReadPrivateKeys() {
  Log(LogLevel::operation, "PKCS11: read private keys");
  keys_.clear();
  for (CertEntry& cert : certs_) {
    // Certificate-to-key links are reset before the key table is rebuilt.
    cert.keyIndex = -1;
  }
  Pkcs11Template what;
  // Only token objects are searched, so session keys are left out.
  what.number(CKA_CLASS, CKO_PRIVATE_KEY).flag(CKA_TOKEN, true);
  std::vector<CK_OBJECT_HANDLE> found;
  if (FindObjects(what, maxFound, found) != CKR_OK) {
    return false;
  }
  Log(LogLevel::operation, "PKCS11: %ld Private Keys found", static_cast<long>(found.size()));
  for (std::size_t i = 0; i < found.size() && keys_.size() < maxKeys; ++i) {
    const CK_OBJECT_HANDLE object = found[i];
    Log(LogLevel::tokenDetail, "PKCS11: %d. Private Key ObjId=%08lx", static_cast<int>(i), object);
    // RSA is assumed when the key type cannot be read, and keys other than RSA or EC are skipped.
    CK_KEY_TYPE type = CKK_RSA;
    const std::optional<std::vector<std::uint8_t>> typeValue = ReadAttribute(
        object, CKA_KEY_TYPE, sizeof type, "PKCS11: readPrivateKeys C_GetAttributeValue (CKA_KEY_TYPE) failed:");
    if (typeValue && typeValue->size() == sizeof type) {
      std::memcpy(&type, typeValue->data(), sizeof type);
    } else {
      Log(LogLevel::error, "PKCS11: could not determine key type, assuming RSA!");
    }
    Log(LogLevel::tokenDetail, "PKCS11:   KEY Type : %ld (%s)", static_cast<long>(type),
        qel::pki::Pkcs11KeyTypeName(type));
    if (type != CKK_RSA && type != CKK_EC) {
      continue;
    }
    const std::string label = bytesText(
        ReadAttribute(object, CKA_LABEL, labelSize, "PKCS11: readPrivateKeys C_GetAttributeValue (CKA_LABEL) failed:")
            .value_or(noBytes));
    std::optional<std::vector<std::uint8_t>> id =
        ReadAttribute(object, CKA_ID, idSize, "PKCS11: readPrivateKeys C_GetAttributeValue (CKA_ID) failed:");
    if (!id) {
      continue;
    }
    Log(LogLevel::tokenDetail, "PKCS11:   KEY Label : %s", label.c_str());
    Log(LogLevel::tokenDetail, "PKCS11:   KEY ID    : %s", Pkcs11IdText(id->data(), id->size()).c_str());
    KeyEntry& key = keys_.emplace_back();
    key.handle = object;
    key.id = std::move(*id);
    key.kind = type == CKK_RSA ? keyTypeRsa : keyTypeEc;
    if (type == CKK_RSA) {
      // Only the length is asked, with no buffer, giving the key size in bytes. Example: a
      // 2048-bit key gives 256.
      CK_ATTRIBUTE modulus{CKA_MODULUS, nullptr, 0};
      if (functions_->C_GetAttributeValue(tokenSession_, object, &modulus, 1) == CKR_OK &&
          modulus.ulValueLen <= maxModulusValue) {
        key.modulusBytes = static_cast<int>(modulus.ulValueLen);
      }
    }
    if (keys_.size() == maxKeys) {
      Log(LogLevel::error, "PKCS11: max number of private key reached");
    }
  }
  NumberKeys();
  return true;
}

void Pkcs11Interface::NumberKeys() {
  // Keys with no matching certificate get numbers above every certificate number. Example:
  // certificates 0, 1 and caNumberBase plus one unmatched key give that key caNumberBase + 1.
  int highest = -1;
  for (const CertEntry& cert : certs_) {
    highest = std::max(highest, cert.number);
  }
  int matched = 0;
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    KeyEntry& key = keys_[i];
    // A key takes the number of the first certificate with an equal CKA_ID, and the certificate
    // keeps the first key that matched it.
    const auto cert = std::find_if(certs_.begin(), certs_.end(), [&](const CertEntry& c) { return c.id == key.id; });
    if (cert == certs_.end()) {
      continue;
    }
    key.number = cert->number;
    if (cert->keyIndex < 0) {
      cert->keyIndex = static_cast<int>(i);
    }
    ++matched;
    Log(LogLevel::tokenDetail, "PKCS11: Priv Key (%d) %08lx : Public Key found in Cert %d, ModulusLen=%d",
        static_cast<int>(i), key.handle, cert->number, key.modulusBytes);
  }
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    KeyEntry& key = keys_[i];
    // Only keys with no certificate of equal ID are renumbered.
    if (std::none_of(certs_.begin(), certs_.end(), [&](const CertEntry& c) { return c.id == key.id; })) {
      key.number = ++highest;
      Log(LogLevel::tokenDetail, "PKCS11: Priv Key (%d) %08lx Nr=%d", static_cast<int>(i), key.handle, key.number);
    }
  }
  // When no key matches any certificate, the missing-key error is set, although ReadPrivateKeys
  // still returns true.
  if (matched == 0) {
    SetError<message::privateKeyNotFound>(errorPrefix);
  }
}

const Pkcs11Interface::CertEntry* Pkcs11Interface::FindCert(int number) const {
  // The number range picks the table part: numbers from caNumberBase up name CA certificates,
  // smaller ones end-entity certificates.
  const int ca = number >= caNumberBase ? 1 : 0;
  const auto found =
      std::find_if(certs_.begin(), certs_.end(), [&](const CertEntry& c) { return c.ca == ca && c.number == number; });
  return found != certs_.end() ? &*found : nullptr;
}

const Pkcs11Interface::KeyEntry* Pkcs11Interface::FindKey(int number) const {
  // The first key with the number wins; GetInfo reads key size and type through it.
  const auto found = std::find_if(keys_.begin(), keys_.end(), [&](const KeyEntry& k) { return k.number == number; });
  return found != keys_.end() ? &*found : nullptr;
}
