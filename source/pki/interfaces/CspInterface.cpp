/*
 * Serves one signing certificate and its private key from Windows, in three modes. Smart-card mode
 * loads a PC/SC library and watches its readers. Service mode reads the local machine's "My"
 * store, and user mode reads the current user's "My" store while impersonating a token found from
 * a session id or a process id. Init reads a length-prefixed configuration block into match
 * patterns, then opens the store and selects the best matching certificate whose private key opens
 * through CryptoAPI or CNG. CheckState waits for store changes and reselects under cspLock_. The
 * signing-key cache follows selectionGeneration_, so a reselection always invalidates an earlier
 * key.
 */
#include "pki/interfaces/CspInterface.h"

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <iterator>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "asn1/Mif.h"
#include "mivera/OpenSslPtr.h"
#include "pal/Text.h"
#include "pal/WinError.h"
#include "pki/PkiErrors.h"
#include "pki/WinCertificateStore.h"
#include "pki/interfaces/PcScLibrary.h"
#include "util/CodePage.h"
#include "util/OsSync.h"
#include "util/SessionUserToken.h"
#include "wincrypt/ErrorDetail.h"
#include "x509/CertUtils.h"

using namespace qel::wincrypt;

namespace message = qel::pki::message;

namespace {

constexpr const char* prefix = CspInterface::errorPrefix;
constexpr const char16_t* defaultProvider = u"Microsoft Smart Card Key Storage Provider";
// Subject, issuer and extended-key-usage patterns above this length are refused, and variable
// substitution never grows a pattern past it.
constexpr std::size_t maxPattern = 255;
constexpr std::size_t maxProviderName = 127;
// 20 fingerprint bytes written as two hex digits each, with one separator character between bytes:
// 20 * 3 - 1 = 59.
constexpr std::size_t fingerprintTextLength = 59;
constexpr int nameBuffer = 256;
// Size of the name and domain buffers that LookupAccountSidA fills.
constexpr DWORD accountBuffer = 260;

// Reads four little-endian bytes as a signed integer; for example, 01 00 00 00 gives 1 and FF FF
// FF FF gives -1, the value that turns impersonation off.
std::int32_t readInt(const std::uint8_t* value) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(value[0]) | static_cast<std::uint32_t>(value[1]) << 8 |
                                   static_cast<std::uint32_t>(value[2]) << 16 |
                                   static_cast<std::uint32_t>(value[3]) << 24);
}

// -1 marks a character that is not a hex digit; the caller folds it into fingerprintValid_.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The buffer starts zeroed, so a failed lookup gives an empty name; longer names are cut at 255
// characters.
std::string simpleName(PCCERT_CONTEXT cert, bool issuer) {
  char name[nameBuffer] = {};
  CertGetNameStringA(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, issuer ? CERT_NAME_ISSUER_FLAG : 0, nullptr, name,
                     sizeof name);
  return name;
}

// Joins the two 32-bit halves into one count of 100 ns ticks.
std::uint64_t ticksOf(const FILETIME& time) {
  return static_cast<std::uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime;
}

// FILETIME counts 100 ns from 1601.
constexpr std::uint64_t ticksPerSecond = 10000000;
constexpr std::int64_t secondsFrom1601To1970 = 11644473600;

// Converts the current Unix time to FILETIME ticks at one-second resolution, so that it compares
// directly with certificate NotBefore and NotAfter.
std::uint64_t nowTicks() {
  return static_cast<std::uint64_t>(std::time(nullptr) + secondsFrom1601To1970) * ticksPerSecond;
}

// The day of a FILETIME, as "YYYY-MM-DD" (UTC).
std::string dateOf(const FILETIME& time) {
  // Drops the sub-second ticks and moves the epoch to 1970; if gmtime_r fails, the text stays "?".
  const auto seconds = static_cast<std::time_t>(static_cast<std::int64_t>(ticksOf(time) / ticksPerSecond) -
                                                secondsFrom1601To1970);
  std::tm utc{};
  char text[16] = "?";
  if (::gmtime_r(&seconds, &utc) != nullptr) {
    std::strftime(text, sizeof text, "%Y-%m-%d", &utc);
  }
  return text;
}

// The 32-bit Unix time of a FILETIME (what the description records carry).
std::int32_t unixTime32(const FILETIME& time) {
  // Seconds since 1970 cut to 32 bits; times before 1970 come out negative.
  return static_cast<std::int32_t>(static_cast<std::int64_t>(ticksOf(time) / ticksPerSecond) - secondsFrom1601To1970);
}

// Replaces every occurrence of variable in text by value, from the left, as long as the text
// stays shorter than 256 characters; false when a replacement had to stop.
bool replaceVariable(std::string& text, std::string_view variable, const std::string& value) {
  // The search resumes after the inserted value, so a value that itself contains the variable is
  // not replaced again; for example, "%USERNAME%x" with "bob" needs 11 - 10 + 3 = 4 characters and
  // becomes "bobx".
  for (std::size_t at = text.find(variable); at != std::string::npos; at = text.find(variable, at + value.size())) {
    // The size is checked before each replacement, so replacements already made stay when a later
    // one would be too long.
    if (text.size() - variable.size() + value.size() > maxPattern) {
      return false;
    }
    text.replace(at, variable.size(), value);
  }
  return true;
}

}  // namespace

// The caller owns the new interface.
QelPkiInterface* CreateCspInterface() { return new CspInterface(); }

// ---- Impersonation

CspInterface::Impersonation::Impersonation(CspInterface& owner) : owner_(owner) {
  // Only user mode impersonates; the destructor reverts only when this guard actually
  // impersonated.
  if (owner_.cspType_ == modeUser) {
    ok_ = owner_.impersonate();
    active_ = ok_;
  }
}

CspInterface::Impersonation::~Impersonation() {
  if (active_) {
    owner_.revert();
  }
}

// With useUserToken_ off (process id -1 in the configuration), the process acts under its own
// identity and this succeeds without a token.
bool CspInterface::impersonate() {
  if (useUserToken_ == 0) {
    return true;
  }
  if (userToken_ == nullptr) {
    Log(LogLevel::error, "CSP: token for impersonation not available");
    return false;
  }
  if (ImpersonateLoggedOnUser(userToken_) == 0) {
    Log(LogLevel::error, "CSP: failed to impersonate user (err=0x%x)", qel::lastError());
    return false;
  }
  return true;
}

bool CspInterface::revert() {
  if (useUserToken_ == 0) {
    return true;
  }
  if (RevertToSelf() == 0) {
    Log(LogLevel::error, "CSP: failed to revert from impersonated user (err=0x%x)", qel::lastError());
    return false;
  }
  return true;
}

// ---- Construction

CspInterface::CspInterface() : providerName_(defaultProvider), readers_(makeReaderTable()) {
  typeName_ = "Csp";
  errorPrefix_ = errorPrefix;
  cardReady_ = 0;
  statusThreadEnabled_ = 1;
  lockForStateChecks_ = 0;
  ncryptModule_ = LoadLibraryA("ncrypt.dll");
  if (ncryptModule_ == nullptr) {
    return;  // CryptoAPI only
  }
  auto bind = [this](const char* name, auto*& function) {
    function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(GetProcAddress(ncryptModule_, name));
    return function != nullptr;
  };
  // Bitwise & instead of && makes every lookup run even after one fails; CNG counts as available
  // only when all 14 functions were found.
  const bool all = bind("NCryptFreeObject", ncrypt_.FreeObject) & bind("NCryptFreeBuffer", ncrypt_.FreeBuffer) &
                   bind("NCryptSignHash", ncrypt_.SignHash) & bind("NCryptDecrypt", ncrypt_.Decrypt) &
                   bind("NCryptGetProperty", ncrypt_.GetProperty) & bind("NCryptSetProperty", ncrypt_.SetProperty) &
                   bind("NCryptOpenStorageProvider", ncrypt_.OpenStorageProvider) &
                   bind("NCryptEnumKeys", ncrypt_.EnumKeys) & bind("NCryptImportKey", ncrypt_.ImportKey) &
                   bind("NCryptCreatePersistedKey", ncrypt_.CreatePersistedKey) &
                   bind("NCryptFinalizeKey", ncrypt_.FinalizeKey) &
                   bind("NCryptEnumStorageProviders", ncrypt_.EnumStorageProviders) &
                   bind("NCryptOpenKey", ncrypt_.OpenKey) & bind("NCryptExportKey", ncrypt_.ExportKey);
  ncryptAvailable_ = all ? 1 : 0;
}

// The certificate, store and key handles are released before ncrypt and winscard are unloaded.
// CertFreeCertificateContext accepts a null selection.
CspInterface::~CspInterface() {
  releasePcscContext();
  if (userToken_ != nullptr) {
    CloseHandle(userToken_);
  }
  CertFreeCertificateContext(selected_);
  closeStore();
  releaseKeyHandles();
  if (ncryptModule_ != nullptr) {
    FreeLibrary(ncryptModule_);
  }
  if (winscardModule_ != nullptr) {
    FreeLibrary(winscardModule_);
  }
}

void CspInterface::StopThreads() {
  // closing_ is set before the event is signalled, so a CheckState that wakes up returns without
  // reselecting.
  closing_ = true;
  if (storeChanged_ != nullptr) {
    OsSetEvent(storeChanged_);  // a waiting store watch returns
  }
  QelPkiInterface::StopThreads();
}

// Change notification is cancelled before the store is closed; the event handle is closed last,
// once nothing can signal it.
void CspInterface::closeStore() {
  if (store_ != nullptr) {
    HANDLE event = storeChanged_;
    CertControlStore(store_, 0, CERT_STORE_CTRL_CANCEL_NOTIFY, &event);
    CertCloseStore(store_, CERT_CLOSE_STORE_FORCE_FLAG);
    store_ = nullptr;
  }
  if (storeChanged_ != nullptr) {
    OsCloseHandle(storeChanged_);
    storeChanged_ = nullptr;
  }
}

bool CspInterface::isCngKey() {
  std::lock_guard lock(cspLock_);
  return holdsCngKey();
}

// Always reports success; it only logs the text, with null logged as empty.
int CspInterface::logTokenInit(const char* text) {
  Log(LogLevel::step, "CSP: initToken %s", text != nullptr ? text : "");
  return 1;
}

// ---- Init

int CspInterface::Init(const char* name, int p2, int p3, int* err) {
  // err may be null; results then go to a local variable that is discarded.
  int ignored = 0;
  if (err == nullptr) {
    err = &ignored;
  }
  *err = 0;
  // Mode, token, process and session ids, fingerprint, window handle and extended-key-usage
  // pattern start over on each Init, so the configuration block alone decides them.
  cspType_ = 0;
  // Impersonation is on unless the configuration's process id is -1.
  useUserToken_ = 1;
  processId_ = 0;
  // -1 means no session id was configured, so the token is looked up by process id.
  sessionId_ = -1;
  if (userToken_ != nullptr) {
    CloseHandle(userToken_);
    userToken_ = nullptr;
  }
  fingerprintSet_ = 0;
  windowHandle_ = 0;
  ekuPattern_.clear();
  Log(LogLevel::step, "CSP: Init ncryptAvailable=%d", ncryptAvailable_);
  // The name argument carries the configuration block, p2 bytes long.
  parseInitBlock(reinterpret_cast<const std::uint8_t*>(name), name != nullptr ? p2 : 0);
  switch (cspType_) {
    case modeSmartCard:
      if (!prepareSmartCardMode()) {
        return fail<message::initFailure>(prefix);
      }
      break;
    case modeUser:
      if (useUserToken_ != 0) {
        userToken_ = obtainUserToken();
      }
      // The user's name and domain go into the patterns before compilePatterns, which reads them;
      // this order must hold.
      replaceUserVariables(userToken_);
      compilePatterns();
      // initStore reports store failures only through err and the error state; Init still
      // continues to the base Init.
      initStore(err);
      break;
    case modeService:
      compilePatterns();
      initStore(err);
      break;
    default:
      Log(LogLevel::error, "CSP: Init: unknown cspType (%d) requested", cspType_);
      return fail<message::initFailure>(prefix);
  }
  pollingActive_ = 1;
  return QelPkiInterface::Init(name, p2, p3, err);
}

// Each record is a 2-byte little-endian id, a 2-byte little-endian length and the value. Parsing
// stops at the end marker, when fewer than 4 bytes remain, or at a value that would run past the
// block. For example, 07 00 02 00 AA BB is id 7 with the two bytes AA BB.
void CspInterface::parseInitBlock(const std::uint8_t* block, int length) {
  std::size_t pos = 0;
  const std::size_t size = block != nullptr && length > 0 ? static_cast<std::size_t>(length) : 0;
  while (size - pos >= 4) {
    const auto oid = static_cast<std::uint16_t>(block[pos] | block[pos + 1] << 8);
    if (oid == Mif::endMarker) {
      return;
    }
    const std::size_t valueLength = block[pos + 2] | block[pos + 3] << 8;
    pos += 4;
    if (valueLength > size - pos) {
      return;  // what was read so far stands
    }
    takeRecord(oid, block + pos, static_cast<int>(valueLength));
    pos += valueLength;
  }
}

void CspInterface::takeRecord(std::uint16_t oid, const std::uint8_t* value, int length) {
  const auto text = [&] { return std::string(reinterpret_cast<const char*>(value), static_cast<std::size_t>(length)); };
  // Integers are 4 bytes; shorter records are not read.
  const bool isInt = length >= 4;
  // Patterns longer than 255 characters are not taken.
  const auto takePattern = [&](std::string& pattern, const char* name) {
    // A pattern that is too long is ignored, and the earlier pattern stays.
    if (static_cast<std::size_t>(length) <= maxPattern) {
      pattern = text();
      Log(LogLevel::step, "CSP: Init %s=\"%s\"", name, pattern.c_str());
    }
  };
  switch (oid) {
    case recordCspType:
      if (isInt) {
        cspType_ = readInt(value);
      }
      break;
    case recordSubject:
      takePattern(subjectPattern_, "subjectMatch");
      break;
    case recordIssuer:
      takePattern(issuerPattern_, "issuerMatch");
      break;
    case recordFingerprint:
      // A record of any other length leaves the fingerprint unset.
      if (static_cast<std::size_t>(length) == fingerprintTextLength) {
        fingerprintSet_ = 1;
        fingerprintValid_ = true;
        for (std::size_t i = 0; i < fingerprint_.size(); ++i) {
          // Digits sit at offsets 3i and 3i + 1, and every third character is skipped as a
          // separator; for example, "AB:CD..." gives 0xAB, 0xCD.
          const int high = hexDigit(static_cast<char>(value[3 * i]));
          const int low = hexDigit(static_cast<char>(value[3 * i + 1]));
          // One bad digit clears fingerprintValid_ while fingerprintSet_ stays 1, so
          // matchFingerprint then rejects every certificate.
          fingerprintValid_ = fingerprintValid_ && high >= 0 && low >= 0;
          fingerprint_[i] = static_cast<std::uint8_t>((high & 0xF) << 4 | (low & 0xF));
        }
      }
      break;
    case recordExtKeyUsage:
      takePattern(ekuPattern_, "ExtKeyUSageMatch");
      break;
    case recordProvider:
      // A name longer than 127 characters leaves the provider name empty; an empty record restores
      // the default provider.
      providerName_.clear();
      if (static_cast<std::size_t>(length) <= maxProviderName) {
        providerName_ = length == 0 ? std::u16string(defaultProvider) : AnsiToUtf16(text());
      }
      break;
    case recordProcessId:
      if (isInt) {
        processId_ = readInt(value);
        if (processId_ == -1) {
          useUserToken_ = 0;
        }
      }
      break;
    case recordWindowHandle:
      Log(LogLevel::detail, "CSP: Init QELPKI_CFG_CSP_WINDOW_HANDLE oidLen=%d sizeof(HWND)=%d", length,
          static_cast<int>(sizeof(HWND)));
      // The handle is read little-endian from up to sizeof(HWND) bytes; for example, 34 12 gives
      // 0x1234. A longer record leaves the handle at 0, as Init set it.
      if (static_cast<std::size_t>(length) <= sizeof(HWND)) {
        windowHandle_ = 0;
        for (int i = length - 1; i >= 0; --i) {
          windowHandle_ = windowHandle_ << 8 | value[i];
        }
      }
      break;
    case recordSessionId:
      if (isInt) {
        sessionId_ = readInt(value);
      }
      break;
    default:
      break;
  }
}

// A pattern without an asterisk is compiled as a prefix match; compile errors are only logged.
void CspInterface::compilePatterns() {
  using Rule = qel::pki::CertNamePattern::WithoutAsterisk;
  subjectMatcher_ = qel::pki::CertNamePattern(subjectPattern_, Rule::prefix);
  issuerMatcher_ = qel::pki::CertNamePattern(issuerPattern_, Rule::prefix);
  for (const qel::pki::CertNamePattern* pattern : {&subjectMatcher_, &issuerMatcher_}) {
    if (!pattern->compileError().empty()) {
      Log(LogLevel::error, "CSP: Init: regular expression \"%s\" does not compile (%s): it matches nothing",
          pattern->text().c_str(), pattern->compileError().c_str());
    }
  }
}

// The PC/SC library is loaded once and kept across later Init calls.
bool CspInterface::prepareSmartCardMode() {
  if (winscardModule_ == nullptr) {
    winscardModule_ = LoadLibraryA(qel::pki::ConfiguredPcScLibrary().c_str());
  }
  if (winscardModule_ == nullptr) {
    return false;
  }
  pcsc_.EstablishContext = GetProcAddress(winscardModule_, "SCardEstablishContext");
  pcsc_.ReleaseContext = GetProcAddress(winscardModule_, "SCardReleaseContext");
  pcsc_.ListReaders = GetProcAddress(winscardModule_, "SCardListReaders");
  pcsc_.GetStatusChange = GetProcAddress(winscardModule_, "SCardGetStatusChange");
  useCng_ = 0;
  DWORD count = 0;
  NCryptProviderName* names = nullptr;
  // CNG is used only when the configured provider name is exactly one of the enumerated storage
  // providers; if enumeration fails, the CSP path is used.
  if (ncryptAvailable_ != 0 && ncrypt_.EnumStorageProviders(&count, &names, 0) == 0) {
    for (DWORD i = 0; i < count; ++i) {
      if (names[i].pszName != nullptr && providerName_ == names[i].pszName) {
        useCng_ = 1;
      }
    }
    ncrypt_.FreeBuffer(names);
  }
  Log(LogLevel::step, "CSP: Init: ok, using %s provider \"%s\"", useCng_ != 0 ? "CNG" : "CSP",
      Utf16ToAnsi(providerName_).c_str());
  return true;
}

// ---- The user of mode 3

HANDLE CspInterface::obtainUserToken() {
  // A session lookup that fails with an error falls back to the process id. A lookup that succeeds
  // but finds no user returns null without that fallback.
  bool sessionFailed = false;
  if (sessionId_ != -1) {
    Log(LogLevel::step, "CSP: Init: getting user token from sessionid=%d", sessionId_);
    qel::WinErrorCode error = 0;
    const std::optional<qel::SessionUserToken> user =
        qel::GetSessionUserToken(static_cast<std::uint32_t>(sessionId_), &error);
    if (error != 0) {
      Log(LogLevel::error, "CSP: Init: failed to retrieve token from sessionid=%d, error=%d", sessionId_,
          static_cast<int>(error));
      sessionFailed = true;
    } else if (user) {
      Log(LogLevel::step, "CSP: Init: getting user token from session id succeeded");
      return OpenUserToken(user->uid);
    } else {
      Log(LogLevel::step, "CSP: Init: got NULL user token from session id, might be a logon session");
      Log(LogLevel::error, "CSP: Init: failed to retrieve user token!");
      return nullptr;
    }
  }
  if ((sessionId_ == -1 || sessionFailed) && processId_ != 0) {
    Log(LogLevel::step, "CSP: Init: getting user token from pid=%d", processId_);
    if (HANDLE token = userTokenFromPid()) {
      Log(LogLevel::step, "CSP: Init: getting user token from pid succeeded");
      return token;
    }
    Log(LogLevel::error, "CSP: Init: failed to retrieve token from pid=%d", processId_);
    return nullptr;
  }
  Log(LogLevel::error, "CSP: Init: failed to retrieve user token!");
  return nullptr;
}

HANDLE CspInterface::userTokenFromPid() {
  // Querying, impersonating and duplicating are the rights the token is opened with. The process
  // handle is closed on every path, and the token belongs to the caller.
  const HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, 0, static_cast<DWORD>(processId_));
  if (process == nullptr) {
    Log(LogLevel::error, "CSP: getUserTokenFromPid: OpenProcess (%d) failed, err=0x%08x", processId_, qel::lastError());
    return nullptr;
  }
  HANDLE token = nullptr;
  if (OpenProcessToken(process, TOKEN_QUERY | TOKEN_IMPERSONATE | TOKEN_DUPLICATE, &token) == 0) {
    Log(LogLevel::error, "CSP: getUserTokenFromPid: OpenProcessToken failed (pid=%d, err=0x%08x)", processId_,
        qel::lastError());
    token = nullptr;
  }
  CloseHandle(process);
  return token;
}

void CspInterface::replaceUserVariables(HANDLE token) {
  if (token == nullptr) {
    return;
  }
  DWORD needed = 0;
  // The first call only asks for the size; a size of 0 means the token could not be read.
  GetTokenInformation(token, TokenUser, nullptr, 0, &needed);
  std::vector<std::uint8_t> info(needed);
  char name[accountBuffer] = {};
  char domain[accountBuffer] = {};
  DWORD nameSize = accountBuffer;
  DWORD domainSize = accountBuffer;
  SID_NAME_USE use{};
  if (needed == 0 || GetTokenInformation(token, TokenUser, info.data(), needed, &needed) == 0 ||
      LookupAccountSidA(nullptr, reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid, name, &nameSize, domain,
                        &domainSize, &use) == 0) {
    Log(LogLevel::error, "CSP: failed to retrieve a username from impersonateing token");
    return;
  }
  Log(LogLevel::step, "CSP: impersonating username \"%s\" (domain=%s)", name, domain);
  // The issuer pattern is edited first, then the subject pattern. A domain is filled in only when
  // the user name fit, so a pattern is never left half-substituted with the domain.
  for (std::string* pattern : {&issuerPattern_, &subjectPattern_}) {
    if (replaceVariable(*pattern, "%USERNAME%", name)) {
      replaceVariable(*pattern, "%USERDOMAIN%", domain);
    }
  }
}

// ---- The store of modes 1 and 3

void CspInterface::initStore(int* err) {
  if (OsCreateEvent(&storeChanged_, nullptr, 0) == 0) {
    Log(LogLevel::error, "CSP: Init: Failed to create store changed event");
    *err = qel::pki::errCspStore;
    fail<message::certificateStoreNotOpened>(prefix);
    return;
  }
  {
    // Opening the current-user store under impersonation gives the impersonated user's store. The
    // guard ends before selection, which impersonates again by itself.
    Impersonation acting(*this);
    if (!acting) {
      fail<message::accessDenied>(prefix);
      return;
    }
    const DWORD location = cspType_ == modeUser ? CERT_SYSTEM_STORE_CURRENT_USER : CERT_SYSTEM_STORE_LOCAL_MACHINE;
    // OPEN_EXISTING keeps a missing store from being created.
    store_ = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, location | CERT_STORE_OPEN_EXISTING_FLAG, u"My");
    if (store_ == nullptr) {
      SetError<message::certificateStoreNotOpened>(prefix);
      Log(LogLevel::error, "CSP: Init: The CSP Certificate store could not be opened");
      *err = qel::pki::errCspStore;
    } else {
      HANDLE event = storeChanged_;
      // If registration fails, the store still serves, but CheckState's wait sees no changes.
      if (CertControlStore(store_, 0, CERT_STORE_CTRL_NOTIFY_CHANGE, &event) == 0) {
        Log(LogLevel::error, "CSP: Init: Failed to register notify event");
      }
    }
  }
  if (store_ == nullptr) {
    return;
  }
  int present = 0;
  {
    std::lock_guard lock(cspLock_);
    // forCaller true puts selection failures into the caller-visible error state.
    present = selectCertificate(err, true);
  }
  if (present != 0) {
    cardPresent_ = 1;
    // The callback is copied once, so the null check and the call use the same pointer.
    if (const QelPkiStateCallback callback = stateCallback_) {
      callback(session_, 1);
    }
  }
}

int CspInterface::selectCertificate(int* err, bool forCaller) {
  // The callers have released the key handles: a selection that fails, for whatever reason,
  // leaves no certificate served without its key.
  CertFreeCertificateContext(selected_);
  selected_ = nullptr;
  // Bumping the generation makes GetSigningKey drop a key cached for the earlier selection, even
  // when this selection fails.
  ++selectionGeneration_;
  Impersonation acting(*this);
  if (!acting) {
    return forCaller ? fail<message::accessDenied>(prefix) : 0;
  }
  std::vector<Candidate> candidates = findCertsInStore();
  if (candidates.empty()) {
    *err = qel::pki::errCspNoCertificate;
    if (forCaller) {
      SetError<message::certificateNotFound>(prefix);
    }
    Log(LogLevel::error, "CSP: Init: Certificate not found");
    return 0;
  }
  // The best certificate whose key opens; the one in use stays as long as no better one has
  // a usable key.
  std::optional<KeyFailure> best;
  // The first candidate whose key opens wins, and later candidates' keys are not tried. best keeps
  // the failure of the highest-ranked candidate, whose code is logged when none opens.
  const auto chosen = std::find_if(candidates.begin(), candidates.end(), [&](Candidate& c) {
    std::optional<KeyFailure> failure = acquireKey(c.cert.get());
    if (!failure) {
      return true;
    }
    logPassedOver(c.cert.get(), failure->reason);
    if (!best) {
      best = std::move(failure);
    }
    return false;
  });
  if (chosen == candidates.end()) {
    *err = qel::pki::errCspNoKeyProvider;
    if (forCaller) {
      SetError<message::keyProviderNotDetermined>(prefix);
    }
    Log(LogLevel::error, "CSP: Init: Could not determine CSP provider 0x%08x", best->code);
    return 0;
  }
  *err = chosen->validity;
  if (*err == certErrNotYetValid) {
    Log(LogLevel::error, "CSP: Init: found certificate not yet valid");
  } else if (*err == certErrExpired) {
    Log(LogLevel::error, "CSP: Init: found certificate has expired");
  }
  Log(LogLevel::step, "CSP: Init: Certificate CN=%s", simpleName(chosen->cert.get(), false).c_str());
  // The ones behind it: of its validity, or ended, or not yet begun.
  for (auto behind = chosen + 1; behind != candidates.end(); ++behind) {
    // Valid candidates sort before expired ones because their NotAfter lies later, and
    // not-yet-valid ones come last. So a candidate behind the chosen one with the same validity is
    // "superseded", and otherwise its own validity names it. For example, a valid chosen
    // certificate with an expired one behind it gives "expired".
    const char* reason = behind->validity == chosen->validity   ? "superseded"
                         : behind->validity == certErrExpired ? "expired"
                                                              : "not yet valid";
    logPassedOver(behind->cert.get(), reason);
  }
  // selected_ owns the context until the next selection or the destructor.
  selected_ = chosen->cert.release();
  logKeyProvider();
  return 1;
}

std::optional<CspInterface::KeyFailure> CspInterface::acquireKey(PCCERT_CONTEXT cert) {
  // The first try prefers a CNG key when CNG is available; on failure, the loop tries once more
  // without that preference.
  DWORD ncryptFlags = ncryptAvailable_ != 0 ? CRYPT_ACQUIRE_PREFER_NCRYPT_KEY_FLAG : 0;
  // What the first try found out: the one that goes where the key lives.
  std::optional<KeyFailure> failure;
  for (;;) {
    Log(LogLevel::detail, "CSP: Init: acquiring provider/key handle: ncryptAvailable=%d ncryptFlags=0x%x",
        ncryptAvailable_, ncryptFlags);
    // COMPARE_KEY checks that the key belongs to the certificate's public key. With the cache
    // flag, Windows keeps the handle with the certificate context, and handleOwned_ tells whether
    // the caller must free it.
    if (CryptAcquireCertificatePrivateKey(cert, ncryptFlags | CRYPT_ACQUIRE_COMPARE_KEY_FLAG | CRYPT_ACQUIRE_CACHE_FLAG,
                                          nullptr, &keyHandle_, &keySpec_, &handleOwned_) != 0) {
      return std::nullopt;
    }
    const DWORD error = qel::lastError();
    if (!failure) {
      // A missing key property or keyset counts as "no key"; any other error counts as "key
      // unusable". A recorded error detail replaces the generic text.
      const bool missing = error == CRYPT_E_NO_KEY_PROPERTY || error == NTE_BAD_KEYSET;
      const std::string& detail = lastErrorDetail();
      const char* what = missing ? "no key" : "key unusable";
      failure = KeyFailure{error, detail.empty() ? qel::format("%s (0x%08x)", what, error) : "key unusable: " + detail};
    }
    if (ncryptFlags == 0) {
      break;
    }
    Log(LogLevel::step, "CSP: Init: Could not determine CSP provider 0x%08x --> retry without CNG preference", error);
    ncryptFlags = 0;
  }
  // On failure, the handle fields are cleared so that no stale key stays in use.
  keyHandle_ = 0;
  keySpec_ = 0;
  handleOwned_ = 0;
  return failure;
}

void CspInterface::logPassedOver(PCCERT_CONTEXT cert, std::string_view reason) {
  Log(LogLevel::error, "CSP: certificate \"%s\" until %s passed over: %.*s", simpleName(cert, false).c_str(),
      dateOf(cert->pCertInfo->NotAfter).c_str(), static_cast<int>(reason.size()), reason.data());
}

void CspInterface::logKeyProvider() {
  // A key spec other than CERT_NCRYPT_KEY_SPEC means a CryptoAPI provider handle.
  if (keySpec_ != CERT_NCRYPT_KEY_SPEC) {
    Log(LogLevel::step, "CSP: Init: got a CSP key ");
    char name[nameBuffer] = "unknown";
    // One byte is held back so the name stays zero-terminated.
    DWORD nameLength = sizeof name - 1;
    if (CryptGetProvParam(keyHandle_, PP_NAME, reinterpret_cast<BYTE*>(name), &nameLength, 0) == 0) {
      // Rewriting "unknown" after a failed call leaves no partial text in the buffer.
      std::strcpy(name, "unknown");
    }
    DWORD type = 0;
    DWORD typeLength = sizeof type;
    CryptGetProvParam(keyHandle_, PP_PROVTYPE, reinterpret_cast<BYTE*>(&type), &typeLength, 0);
    Log(LogLevel::step, "CSP: Init: crypto provider type=%d name=\"%s\"", static_cast<int>(type), name);
    return;
  }
  if (ncryptAvailable_ == 0) {
    Log(LogLevel::error, "CSP: Init: got a CNG key but CNG is not available on this system!");
    return;
  }
  Log(LogLevel::step, "CSP: Init: got a CNG key ");
  NCRYPT_PROV_HANDLE provider = 0;
  DWORD length = 0;
  SECURITY_STATUS status = ncrypt_.GetProperty(keyHandle_, NCRYPT_PROVIDER_HANDLE_PROPERTY,
                                               reinterpret_cast<BYTE*>(&provider), sizeof provider, &length, 0);
  if (status != 0) {
    Log(LogLevel::error, "CNG: failed to retrieve provider handle (NCryptGetProperty status=0x%x)",
        static_cast<unsigned>(status));
  } else {
    // 128 UTF-16 units; the size passed holds back one unit, so the name stays terminated.
    std::array<char16_t, nameBuffer / 2> name{};
    status = ncrypt_.GetProperty(provider, NCRYPT_NAME_PROPERTY, reinterpret_cast<BYTE*>(name.data()),
                                 static_cast<DWORD>(sizeof name) - sizeof(char16_t), &length, 0);
    if (status != 0) {
      Log(LogLevel::error, "CNG: failed to retrieve provider name (NCryptGetProperty status=0x%x)",
          static_cast<unsigned>(status));
    }
    Log(LogLevel::step, "CNG: Init: key provider name=\"%s\"",
        status == 0 ? Utf16ToAnsi(std::u16string_view(name.data())).c_str() : "unknown");
    ncrypt_.FreeObject(provider);
  }
  // The configured window handle is set on the CNG key, so CNG can place its user prompts over
  // that window; failure is only logged.
  if (windowHandle_ != 0) {
    status = ncrypt_.SetProperty(keyHandle_, NCRYPT_WINDOW_HANDLE_PROPERTY, reinterpret_cast<const BYTE*>(&windowHandle_),
                                 sizeof windowHandle_, 0);
    if (status != 0) {
      Log(LogLevel::error, "CNG: Init: failed to set CNG window handle (status=0x%x)", static_cast<unsigned>(status));
    }
  }
}

std::vector<CspInterface::Candidate> CspInterface::findCertsInStore() {
  std::vector<Candidate> candidates;  // valid or expired, in store order
  std::vector<Candidate> coming;      // not yet valid, in store order
  const std::uint64_t now = nowTicks();
  // Each enumeration call frees the previous context, so a skipped certificate needs no cleanup;
  // kept ones are duplicated into owning pointers.
  for (PCCERT_CONTEXT cert = CertEnumCertificatesInStore(store_, nullptr); cert != nullptr;
       cert = CertEnumCertificatesInStore(store_, cert)) {
    Log(LogLevel::detail, "CSP: findCertInStore");
    if (const char* mismatch = whyNotMatching(cert)) {
      logPassedOver(cert, mismatch);
      continue;
    }
    const CERT_INFO& info = *cert->pCertInfo;
    // The not-yet-valid test comes first; other certificates are expired when now is past
    // NotAfter, else valid (0).
    if (now < ticksOf(info.NotBefore)) {
      Log(LogLevel::detail,
          "CSP:    certificate validity check failed (nevertheless taking this certificate in account)");
      coming.push_back({CertContextPtr(CertDuplicateCertificateContext(cert)), certErrNotYetValid});
      continue;
    }
    Log(LogLevel::detail, "CSP:    this certificate looks ok --> using it");
    candidates.push_back(
        {CertContextPtr(CertDuplicateCertificateContext(cert)), now > ticksOf(info.NotAfter) ? certErrExpired : 0});
  }
  // The latest end first, of equal ends the one met last; the not yet valid ones behind
  // them, as met.
  std::reverse(candidates.begin(), candidates.end());
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return ticksOf(a.cert->pCertInfo->NotAfter) > ticksOf(b.cert->pCertInfo->NotAfter);
  });
  std::move(coming.begin(), coming.end(), std::back_inserter(candidates));
  return candidates;
}

// Gives the first reason a certificate is skipped, or null when it passes. Checks run in this
// order: self-issued (identical subject and issuer bytes), subject, issuer, extended key usage and
// fingerprint.
const char* CspInterface::whyNotMatching(PCCERT_CONTEXT cert) {
  const CERT_INFO& info = *cert->pCertInfo;
  if (info.Subject.cbData == info.Issuer.cbData &&
      std::memcmp(info.Subject.pbData, info.Issuer.pbData, info.Subject.cbData) == 0) {
    return "self-issued";
  }
  if (!matchCertName(cert, subjectMatcher_, false)) {
    Log(LogLevel::detail, "CSP:    subject matching failed");
    return "subject does not match";
  }
  if (!matchCertName(cert, issuerMatcher_, true)) {
    Log(LogLevel::detail, "CSP:    issuer matching failed");
    return "issuer does not match";
  }
  if (!ekuPattern_.empty() && !matchExtKeyUsage(cert)) {
    Log(LogLevel::detail, "CSP:    extended key usage matching failed");
    return "extended key usage does not match";
  }
  if (fingerprintSet_ != 0 && !matchFingerprint(cert)) {
    return "fingerprint does not match";
  }
  return nullptr;
}

bool CspInterface::matchCertName(PCCERT_CONTEXT cert, const qel::pki::CertNamePattern& pattern, bool issuer) {
  // An empty pattern accepts every certificate.
  if (pattern.isEmpty()) {
    return true;
  }
  const char* which = issuer ? "issuer" : "subject";
  char text[nameBuffer] = {};
  // A regular expression is matched against the full X.500 name string (first argument); any other
  // pattern is matched against the simple display name (second argument).
  if (pattern.isRegularExpression()) {
    const CERT_NAME_BLOB* name = issuer ? &cert->pCertInfo->Issuer : &cert->pCertInfo->Subject;
    CertNameToStrA(X509_ASN_ENCODING, name, CERT_X500_NAME_STR, text, sizeof text);
    Log(LogLevel::detail, "CSP:    cert %s: %s", which, text);
    return pattern.matches(text, "");
  }
  if (CertGetNameStringA(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, issuer ? CERT_NAME_ISSUER_FLAG : 0, nullptr, text,
                         sizeof text) <= 1) {
    return false;
  }
  Log(LogLevel::detail, "CSP:    cert %s CN: %s", which, text);
  return pattern.matches("", text);
}

bool CspInterface::matchExtKeyUsage(PCCERT_CONTEXT cert) const {
  return hasExtKeyUsage(cert->pbCertEncoded, cert->cbCertEncoded, ekuPattern_);
}

// Compares usage with each extended-key-usage OID in numeric dotted form, exactly. A certificate
// that does not decode, or has no such extension, gives false.
bool CspInterface::hasExtKeyUsage(const std::uint8_t* der, std::size_t length, std::string_view usage) {
  const unsigned char* p = der;
  const qel::mivera::X509Ptr decoded(d2i_X509(nullptr, &p, static_cast<long>(length)));
  const qel::mivera::OpenSslPtr<EXTENDED_KEY_USAGE> usages(
      decoded ? static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(decoded.get(), NID_ext_key_usage, nullptr, nullptr))
              : nullptr);
  // Clears OpenSSL errors that the decode or a missing extension left behind.
  ERR_clear_error();
  for (int i = 0; usages && i < sk_ASN1_OBJECT_num(usages.get()); ++i) {
    char oid[128] = {};
    if (OBJ_obj2txt(oid, sizeof oid, sk_ASN1_OBJECT_value(usages.get(), i), 1) > 0 && usage == oid) {
      return true;
    }
  }
  return false;
}

bool CspInterface::matchFingerprint(PCCERT_CONTEXT cert) {
  std::array<std::uint8_t, 20> hash{};
  DWORD length = sizeof hash;
  // A missing SHA-1 property, or one of another size, counts as a mismatch.
  if (CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, hash.data(), &length) == 0 ||
      length != hash.size()) {
    Log(LogLevel::detail, "CSP:    fingerprint valid check failed, no sha1 fingerprint");
    return false;
  }
  if (!fingerprintValid_ || hash != fingerprint_) {
    Log(LogLevel::detail, "CSP:    fingerprint valid check failed, mismatch");
    return false;
  }
  return true;
}

// ---- The store watch and the queries

void CspInterface::CheckState() {
  // Smart-card mode watches the readers instead of a store.
  if (cspType_ == modeSmartCard) {
    watchReaders();
    return;
  }
  if ((cspType_ != modeService && cspType_ != modeUser) || store_ == nullptr || storeChanged_ == nullptr) {
    return;
  }
  unsigned waited = 0;
  // A timeout, a failed wait, shutdown or a status thread that is no longer running returns
  // without reselecting.
  if (OsWaitForObject(storeChanged_, StoreChangeWaitMs(), &waited) == 0 || waited != OS_WAIT_OBJECT_0 ||
      closing_ || GetThreadState(ThreadKind::status) != threadRunning) {
    return;
  }
  HANDLE event = storeChanged_;
  const int before = cardPresent_;
  int present = 0;
  {
    // Re-reading the store under the lock keeps it from changing under a choice in progress.
    std::lock_guard lock(cspLock_);
    if (CertControlStore(store_, 0, CERT_STORE_CTRL_RESYNC, nullptr) == 0) {
      Log(LogLevel::error, "CSP: checkStateStore: Failed to re-register notify event");
    }
    // Key handles are released before reselection, as selectCertificate requires.
    releaseKeyHandles();
    int err = 0;
    // forCaller false: a failed background reselection only logs and sets presence to 0.
    present = selectCertificate(&err, false);
  }
  cardPresent_ = present;
  // The callback fires only when presence changed.
  if (present != before) {
    if (const QelPkiStateCallback callback = stateCallback_) {
      callback(session_, present);
    }
  }
  // The notification is registered again after each signalled change.
  if (CertControlStore(store_, 0, CERT_STORE_CTRL_NOTIFY_CHANGE, &event) == 0) {
    Log(LogLevel::error, "CSP: checkStateStore: Failed to re-register notify event");
  }
}

EVP_PKEY* CspInterface::GetSigningKey(int certNr) {
  const InterfaceGuard lock(*this);
  if (!lock) {
    return nullptr;
  }
  // Reading the generation under the interface guard gives the key the same selection that the
  // cache check used.
  const unsigned generation = selectionGeneration_;
  if (generation != signingKeyGeneration_) {
    FreeSigningKey();
    signingKeyGeneration_ = generation;
  }
  return QelPkiInterface::GetSigningKey(certNr);
}

int CspInterface::GetInfo(int type, int /*index*/, void* buffer, int* length) {
  std::lock_guard lock(cspLock_);
  // Every answer is one 4-byte integer, so the caller's length must be exactly 4.
  if (buffer == nullptr || length == nullptr || *length != 4) {
    return fail<message::invalidParameter>(length, prefix);
  }
  std::int32_t value = 0;
  switch (type) {
    case 1:
      value = 0;
      break;
    case 2:
      value = 4;
      break;
    case 3:
      value = 32;
      break;
    case 8:
      value = mediaType;
      break;
    case infoKeyBits: {
      if (keyHandle_ == 0) {
        return fail<message::privateKeyNotFound>(length, prefix);
      }
      DWORD bits = 0;
      DWORD bitsLength = sizeof bits;
      // CNG keys report their size through NCRYPT_LENGTH_PROPERTY; CryptoAPI keys need a key
      // handle for KP_KEYLEN.
      if (usesCng()) {
        const SECURITY_STATUS status = ncrypt_.GetProperty(keyHandle_, NCRYPT_LENGTH_PROPERTY,
                                                           reinterpret_cast<BYTE*>(&bits), sizeof bits, &bitsLength, 0);
        if (status != 0) {
          return fail<message::keyOperationFailed>(length, prefix,
                      static_cast<unsigned>(status));
        }
      } else {
        HCRYPTKEY key = 0;
        if (CryptGetUserKey(keyHandle_, keySpec_, &key) == 0) {
          return fail<message::keyOperationFailed>(length, prefix, qel::lastError());
        }
        const BOOL read = CryptGetKeyParam(key, KP_KEYLEN, reinterpret_cast<BYTE*>(&bits), &bitsLength, 0);
        // The error is read before CryptDestroyKey, which could overwrite it.
        const DWORD error = qel::lastError();
        CryptDestroyKey(key);
        if (read == 0) {
          return fail<message::keyOperationFailed>(length, prefix, error);
        }
      }
      value = static_cast<std::int32_t>(bits);
      break;
    }
    case infoKeyType: {
      if (keyHandle_ == 0) {
        return fail<message::privateKeyNotFound>(length, prefix);
      }
      // A CryptoAPI key is reported as RSA without asking the provider.
      if (!usesCng()) {
        value = keyTypeRsa;
        break;
      }
      std::array<char16_t, 16> group{};
      DWORD groupLength = 0;
      const SECURITY_STATUS status =
          ncrypt_.GetProperty(keyHandle_, NCRYPT_ALGORITHM_GROUP_PROPERTY, reinterpret_cast<BYTE*>(group.data()),
                              sizeof group - sizeof(char16_t), &groupLength, 0);
      if (status != 0) {
        return fail<message::keyOperationFailed>(length, prefix,
                    static_cast<unsigned>(status));
      }
      const std::u16string_view name(group.data());
      if (name == NCRYPT_RSA_ALGORITHM_GROUP) {
        value = keyTypeRsa;
      } else if (name == NCRYPT_ECDSA_ALGORITHM_GROUP || name == NCRYPT_ECDH_ALGORITHM_GROUP) {
        value = keyTypeEc;
      } else {
        Log(LogLevel::error, "CNG: GetInfo: key is of unknown algorithm group %s", Utf16ToAnsi(name).c_str());
        return fail<message::notSupported>(length, prefix);
      }
      break;
    }
    case 102:
      // Tells whether the selected key is held through CNG.
      value = holdsCngKey() ? 1 : 0;
      break;
    default:
      return fail<message::notSupported>(length, prefix);
  }
  std::memcpy(buffer, &value, sizeof value);
  return 1;
}

int CspInterface::CheckPin(int certNr, const char* pin, int* err) {
  std::lock_guard lock(cspLock_);
  Log(LogLevel::step, "CSP: CheckPin");
  // Store modes accept without checking any PIN; only smart-card mode checks one.
  if (cspType_ == modeService || cspType_ == modeUser) {
    return 1;
  }
  return checkPinOnCard(certNr, pin, err);
}

int CspInterface::IsEnterPin(int /*certNr*/, int* out) {
  if (out != nullptr) {
    *out = cspType_ == modeSmartCard ? 0 : 1;
  }
  return 1;
}

int CspInterface::GetCert(int certNr, std::uint8_t* buffer, int* length) {
  int reselected = 0;
  {
    std::lock_guard lock(cspLock_);
    Log(LogLevel::step, "CSP: GetCert");
    if (cspType_ != modeService && cspType_ != modeUser) {
      return getCertFromCard(certNr, buffer, length);
    }
    // -2 marks a pending reselection. It is replaced by certNr first, so a failed reselection is
    // not retried on the next call.
    if (currentEntry_ == -2) {
      // The imported certificate went in through a store of its own: re-read this one.
      currentEntry_ = certNr;
      CertControlStore(store_, 0, CERT_STORE_CTRL_RESYNC, nullptr);
      releaseKeyHandles();
      int err = 0;
      reselected = selectCertificate(&err, true);
      if (reselected == 0) {
        return fail<message::certificateNotFound>(length, prefix);
      }
    }
    if (buffer == nullptr || length == nullptr) {
      return fail<message::invalidParameter>(length, prefix);
    }
    if (selected_ == nullptr) {
      return fail<message::certificateNotFound>(length, prefix);
    }
    // A negative length, or one shorter than the encoding, is refused before copying; on success
    // *length becomes the bytes written.
    if (*length < 0 || static_cast<DWORD>(*length) < selected_->cbCertEncoded) {
      return fail<message::certificateTooLong>(length, prefix);
    }
    std::memcpy(buffer, selected_->pbCertEncoded, selected_->cbCertEncoded);
    *length = static_cast<int>(selected_->cbCertEncoded);
  }
  return 1;
}

int CspInterface::GetIssuerCert(const std::uint8_t* cert, int certLength, std::uint8_t* buffer, int* length) {
  std::lock_guard lock(cspLock_);
  if (cert == nullptr || certLength <= 0 || buffer == nullptr || length == nullptr || *length <= 0) {
    return fail<message::invalidParameter>(length, prefix);
  }
  // User mode searches for the issuer with the user's token; service mode passes no token.
  WinCertificateStore store(cspType_ == modeUser ? userToken_ : nullptr);
  unsigned outLength = static_cast<unsigned>(*length);
  if (store.FindIssuerDer(cert, certLength, buffer, &outLength) == 0) {
    // The finder leaves the length alone unless the issuer was found too long.
    return outLength == 0 ? fail<message::certificateTooLong>(length, prefix)
                          : fail<message::certificateNotFound>(length, prefix);
  }
  *length = static_cast<int>(outLength);
  return 1;
}

int CspInterface::GetAvailableEntries(int type, const void* config, int configLength, void* out, int* outLength) {
  Log(LogLevel::step, "CSP: GetAvailableCertificates");
  if (outLength == nullptr) {
    return fail<message::invalidParameter>(prefix);
  }
  // Only type 1 lists certificates; other types succeed with an empty result.
  if (type != 1) {
    *outLength = 0;
    return 1;
  }
  const Mif block(config, config != nullptr && configLength > 0 ? static_cast<std::uint32_t>(configLength) : 0);
  std::int32_t location = 0;
  std::string name;
  // Config item 1 gives the store location flags (0 when absent). Item 2 gives the store name,
  // which is emptied when it is absent or longer than 128 characters.
  block.TryGetInt(1, &location);
  if (!block.TryGetStr(2, name) || name.size() > 128) {
    name.clear();
  }
  const std::u16string wideName = AnsiToUtf16(name);
  const HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, static_cast<DWORD>(location), wideName.c_str());
  if (store == nullptr) {
    Log(LogLevel::error, "CSP: GetAvailableCertificates: Could not open certificate store");
    return fail<message::certificateStoreNotOpened>(outLength, prefix);
  }
  Mif output;
  // With no usable output buffer, the call still succeeds and reports 0 bytes.
  if (out == nullptr || *outLength <= 0 || !output.Attach(out, static_cast<std::uint32_t>(*outLength), 0)) {
    CertCloseStore(store, CERT_CLOSE_STORE_FORCE_FLAG);
    *outLength = 0;
    return 1;
  }
  for (PCCERT_CONTEXT cert = CertEnumCertificatesInStore(store, nullptr); cert != nullptr;
       cert = CertEnumCertificatesInStore(store, cert)) {
    Mif record;
    char text[nameBuffer] = {};
    if (CertGetNameStringA(cert, CERT_NAME_FRIENDLY_DISPLAY_TYPE, 0, nullptr, text, sizeof text) > 1) {
      // Each certificate becomes one record: 32 friendly name, 12 issuer name, 52 NotAfter, 51
      // NotBefore and 62 SHA-1 hex joined by colons. Name items are left out when the name is
      // empty.
      record.AddStr(32, text);
    }
    if (CertGetNameStringA(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, CERT_NAME_ISSUER_FLAG, nullptr, text, sizeof text) >
        1) {
      record.AddStr(12, text);
    }
    record.AddInt(52, unixTime32(cert->pCertInfo->NotAfter));
    record.AddInt(51, unixTime32(cert->pCertInfo->NotBefore));
    std::array<std::uint8_t, 20> hash{};
    DWORD hashLength = sizeof hash;
    if (CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, hash.data(), &hashLength) != 0) {
      record.AddStr(62, qel::bytesToHex(hash.data(), hashLength, ':'));
    }
    // The first record that no longer fits ends the list. The context is freed here because
    // leaving the loop early stops the enumeration from freeing it.
    if (!output.AddBin(1, record.Data(), static_cast<std::uint16_t>(record.Length()))) {
      CertFreeCertificateContext(cert);
      break;
    }
  }
  CertCloseStore(store, CERT_CLOSE_STORE_FORCE_FLAG);
  *outLength = static_cast<int>(output.Length());
  return 1;
}
