// What smart-card mode does with the card: the reader watch that follows insertion and
// removal, the key handles of a card entry (through the CNG smart-card key storage provider
// or a CryptoAPI provider's reader containers), the PIN check and the certificate read; and
// the providers every mode lists as readers. The mode's set-up (the PC/SC library and the
// choice between CNG and CryptoAPI) is done by Init.
//
// The watch runs on the status thread without the interface lock. It changes the current
// reader and entry and releases the key handles under the CSP lock, which the operations
// hold while they use them, and reports the card state after letting go of the lock (the
// lock is not recursive and the callback may come back into the interface).
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <string_view>

#include "pal/WinError.h"
#include "pki/PkiErrors.h"
#include "pki/QelPkiManager.h"
#include "pki/interfaces/CspInterface.h"
#include "pki/interfaces/CspReaderTable.h"
#include "util/CodePage.h"

namespace wc = qel::wincrypt;

namespace message = qel::pki::message;

namespace {

constexpr const char* prefix = CspInterface::errorPrefix;
// The extended key usage that entry -1 looks for without a pattern: TLS client authentication.
constexpr const char* clientAuthUsage = "1.3.6.1.5.5.7.3.2";
// Size of the buffer that entry -1's search reads each key's certificate into. A certificate
// longer than it fails that read, and its key is passed over.
constexpr std::size_t certificateBuffer = 4000;
// Bytes for one container name from the PP_ENUMCONTAINERS enumeration in cardKeyCapi.
constexpr std::size_t containerNameBuffer = 1024;
// cardKeyCapi cuts each container path to 255 characters, so the path and its terminator fit this
// bound.
constexpr std::size_t maxContainerPath = 256;  // characters, with the terminator
constexpr std::size_t widePinBuffer = 128;     // characters, with the terminator
constexpr std::size_t providerNameBuffer = 128;
// Bytes for the multi-string reader list from ListReaders; readers beyond it are not seen by the
// watch.
constexpr DWORD readerListBuffer = 1000;
// GetStatusChange waits at most 1 ms, so one watch tick returns almost at once even when no state
// changed.
constexpr DWORD statusQueryTimeoutMs = 1;
// watchReaders acts only on every fifth call; the four calls in between return at once.
constexpr int actingTick = 5;
// The status queries' "no token" answer (ERROR_NO_TOKEN), which the system's PC/SC may give.
constexpr LONG noToken = 1008;

using EstablishContextFn = decltype(&SCardEstablishContext);
using ReleaseContextFn = decltype(&SCardReleaseContext);
using ListReadersFn = decltype(&SCardListReaders);
using GetStatusChangeFn = decltype(&SCardGetStatusChange);

// Turns an address held in a pcsc_ member into a callable of the named PC/SC function's type.
template <class Function>
Function bound(void* address) {
  return reinterpret_cast<Function>(address);
}

// Gives a status's bit pattern as unsigned, for the %08x and %x log formats.
unsigned code32(LONG result) { return static_cast<unsigned>(result); }

// A context the service no longer serves: pcsc-lite answers a restarted service's old
// contexts with NO_SERVICE or INVALID_HANDLE, the system's PC/SC with SERVICE_STOPPED.
bool serviceGone(LONG result) {
  // watchReaders answers these results by establishing a fresh context in place of the old one.
  return result == SCARD_E_SERVICE_STOPPED || result == SCARD_E_NO_SERVICE || result == SCARD_E_INVALID_HANDLE;
}

// A NUL-terminated text in a fixed buffer; empty when the buffer holds no terminator.
std::string_view terminated(const char* text, std::size_t capacity) {
  // strnlen never reads past capacity, so the view ends at the first NUL or at the end of the
  // buffer.
  return std::string_view(text, ::strnlen(text, capacity));
}

// The PIN in the ANSI code page as wide text with its terminator, the way the system
// converts with MB_ERR_INVALID_CHARS into a buffer of 128 characters: 0 and the characters
// written, or the system error (no translation, buffer too small).
wc::DWORD widenPin(std::string_view pin, std::array<char16_t, widePinBuffer>& wide, std::size_t* written) {
  // The PIN and its terminator must fit the 128 characters: a 127-byte PIN fits, and a 128-byte
  // one is refused before any byte is converted.
  if (pin.size() + 1 > wide.size()) {
    return wc::ERROR_INSUFFICIENT_BUFFER;
  }
  std::size_t at = 0;
  for (const char c : pin) {
    // Each ANSI byte becomes exactly one UTF-16 unit. A byte with no mapping stops the conversion,
    // and the characters already written stay in wide for the caller to wipe.
    const std::optional<char16_t> converted = AnsiByteToUtf16Strict(c);
    if (!converted) {
      return wc::ERROR_NO_UNICODE_TRANSLATION;
    }
    wide[at++] = *converted;
  }
  // written counts the terminator, so a four-digit PIN gives 5. checkPinOnCard passes written * 2
  // bytes to the provider.
  wide[at++] = u'\0';
  *written = at;
  return wc::ERROR_SUCCESS;
}

}  // namespace

// ---- Key handles of a card entry

bool CspInterface::getTokenHndls(int entry) { return useCng_ != 0 ? cardKeyCng(entry) : cardKeyCapi(entry); }

// Entry -1's test for a card certificate: it must carry the extended key usage held in
// ekuPattern_, or client authentication when that is empty.
bool CspInterface::cardCertificateUsable(const std::uint8_t* der, std::size_t length) const {
  return hasExtKeyUsage(der, length, ekuPattern_.empty() ? std::string_view(clientAuthUsage) : ekuPattern_);
}

// Opens the CNG key of an entry on the current reader's card through the storage provider named
// providerName_. An entry n >= 0 takes the n-th enumerated key, counting from 0. A negative entry
// takes the first key whose certificate passes cardCertificateUsable. On true, keyHandle_ holds
// the key and currentEntry_ the entry.
bool CspInterface::cardKeyCng(int entry) {
  // The same entry with a handle still open skips the enumeration. cardGone clears both, so a card
  // change forces a new search.
  if (entry == currentEntry_ && keyHandle_ != 0) {
    return true;
  }
  Log(LogLevel::step, "CNG getTokenHndls [%s]", currentReader_.data());
  // An empty reader name means no card is current (cardGone clears it), so there is nothing to
  // look up.
  if (currentReader_[0] == '\0') {
    fail<message::readerNotFound>(prefix);
    return false;
  }
  if (providerName_.empty() || ncryptAvailable_ == 0) {
    fail<message::cryptoProviderNotFound>(prefix);
    return false;
  }
  wc::NCRYPT_PROV_HANDLE provider = 0;
  wc::SECURITY_STATUS status = ncrypt_.OpenStorageProvider(&provider, providerName_.c_str(), 0);
  if (status != 0) {
    Log(LogLevel::error, "CNG getTokenHndls: NCryptOpenStorageProvider failed with error code 0x%08x\n",
        code32(status));
    fail<message::cryptoProviderNotFound>(prefix);
    return false;
  }
  void* enumState = nullptr;
  wc::NCryptKeyName* keyName = nullptr;
  // Frees the previous name buffer before each EnumKeys call and once after the loop, so each
  // buffer is freed exactly once.
  const auto freeKeyName = [&] {
    if (keyName != nullptr) {
      ncrypt_.FreeBuffer(keyName);
      keyName = nullptr;
    }
  };
  bool found = false;
  // skip counts the keys to pass over. For entry 2, the first two keys are skipped and the third
  // is opened; a negative entry starts at 0.
  for (int skip = std::max(entry, 0);;) {
    freeKeyName();
    status = ncrypt_.EnumKeys(provider, nullptr, &keyName, &enumState, wc::NCRYPT_SILENT_FLAG);
    // The enumeration ran out: entry n has fewer than n+1 keys, or no key's certificate passed the
    // usage test.
    if (status == wc::statusOf(wc::NTE_NO_MORE_ITEMS)) {
      Log(LogLevel::error, "CNG getTokenHndls: NCryptEnumKeys --> NTE_NO_MORE_ITEMS\n");
      SetError<message::certificateNotFound>(prefix);
      break;
    }
    if (status != 0) {
      Log(LogLevel::error, "CNG getTokenHndls: NCryptEnumKeys failed with error code 0x%08x\n", code32(status));
      fail<message::privateKeyNotFound>(prefix);
      break;
    }
    if (skip > 0) {
      --skip;
      continue;
    }
    // Drops the handle of an earlier entry before this key is opened.
    releaseKeyHandles();
    Log(LogLevel::detail, "CNG getTokenHndls: opening key %s", Utf16ToAnsi(keyName->pszName).c_str());
    keySpec_ = wc::CERT_NCRYPT_KEY_SPEC;
    // Marks the handle as owned, so releaseKeyHandles frees it.
    handleOwned_ = 1;
    wc::NCRYPT_KEY_HANDLE key = 0;
    status = ncrypt_.OpenKey(provider, &key, keyName->pszName, 0, wc::NCRYPT_SILENT_FLAG);
    if (status != 0) {
      Log(LogLevel::error, "CNG getTokenHndls: NCryptOpenKey failed with status 0x%08x\n", code32(status));
      SetError<message::privateKeyNotFound>(prefix);
      break;
    }
    keyHandle_ = key;
    // A numbered entry takes its key without looking at the certificate.
    if (entry >= 0) {
      currentEntry_ = entry;
      found = true;
      break;
    }
    std::array<std::uint8_t, certificateBuffer> der{};
    wc::DWORD length = 0;
    // A certificate over 4000 bytes, or a key without one, fails here, and the search moves on to
    // the next key.
    status = ncrypt_.GetProperty(keyHandle_, wc::NCRYPT_CERTIFICATE_PROPERTY, der.data(),
                                 static_cast<wc::DWORD>(der.size()), &length, 0);
    if (status != 0) {
      Log(LogLevel::step, "CNG getTokenHndls: getCert failed --> trying next cert (NCryptGetProperty status=0x%x) ",
          code32(status));
    } else if (cardCertificateUsable(der.data(), length)) {
      // Recording -1 lets a later call for entry -1 reuse this key without another search.
      currentEntry_ = -1;
      found = true;
      break;
    }
    // A key whose certificate fails the usage test is closed before the next enumeration step.
    releaseKeyHandles();
  }
  freeKeyName();
  // The enumeration state is freed only when EnumKeys created one; the provider is freed on every
  // path after it opened.
  if (enumState != nullptr) {
    ncrypt_.FreeBuffer(enumState);
  }
  ncrypt_.FreeObject(provider);
  return found;
}

// The CryptoAPI counterpart of cardKeyCng. It acquires the reader's container set on
// providerName_, enumerates its containers, and opens the chosen container's exchange key, falling
// back to its signature key. On success, keyHandle_ holds the container context, userKey_ the key,
// and keySpec_ which of the two was found.
bool CspInterface::cardKeyCapi(int entry) {
  if (entry == currentEntry_ && userKey_ != 0) {
    return true;
  }
  Log(LogLevel::step, "CSP getTokenHndls [%s]", currentReader_.data());
  // The user key of the previous entry is destroyed even when the lookup below then fails.
  if (userKey_ != 0) {
    wc::CryptDestroyKey(userKey_);
    userKey_ = 0;
  }
  if (currentReader_[0] == '\0') {
    fail<message::readerNotFound>(prefix);
    return false;
  }
  const std::string reader(currentReader_.data());
  // Builds "\\.\<reader>\<container>" as wide text, cut to 255 characters. With an empty container
  // it names the reader itself; for reader R1 that is \\.\R1\.
  const auto containerPath = [&](std::string_view container) {
    std::u16string path = AnsiToUtf16("\\\\.\\" + reader + "\\" + std::string(container));
    path.resize(std::min(path.size(), maxContainerPath - 1));
    return path;
  };
  wc::HCRYPTPROV readerContext = 0;
  const std::u16string readerContainer = containerPath("");
  // Both acquisitions are silent, so the provider must not show a dialog, and both use the machine
  // key set.
  constexpr wc::DWORD flags = wc::CRYPT_SILENT | wc::CRYPT_MACHINE_KEYSET;
  if (wc::CryptAcquireContextW(&readerContext, readerContainer.c_str(), providerName_.c_str(), wc::PROV_RSA_FULL,
                               flags) == 0) {
    Log(LogLevel::error, "CSP: Cryptographic Provider \"%s\" not found! err=0x%08x", Utf16ToAnsi(providerName_).c_str(),
        qel::lastError());
    SetError<message::cryptoProviderNotFound>(prefix);
    return false;
  }
  bool found = false;
  // CRYPT_FIRST starts the enumeration on the first call; later calls pass 0 to continue it.
  wc::DWORD enumFlags = wc::CRYPT_FIRST;
  for (int skip = std::max(entry, 0);;) {
    std::array<char, containerNameBuffer> name{};
    wc::DWORD length = static_cast<wc::DWORD>(name.size());
    if (wc::CryptGetProvParam(readerContext, wc::PP_ENUMCONTAINERS, reinterpret_cast<wc::BYTE*>(name.data()), &length,
                              enumFlags) == 0) {
      // An exhausted enumeration reports no certificate; any other failure reports no private key.
      if (qel::lastError() == wc::ERROR_NO_MORE_ITEMS) {
        SetError<message::certificateNotFound>(prefix);
      } else {
        SetError<message::privateKeyNotFound>(prefix);
      }
      break;
    }
    enumFlags = 0;
    if (skip > 0) {
      --skip;
      continue;
    }
    releaseKeyHandles();
    // The enumerated name, up to its terminator, is appended to the reader path to name the
    // container to open.
    const std::u16string container = containerPath(terminated(name.data(), name.size()));
    Log(LogLevel::detail, "CSP open container %s", Utf16ToAnsi(container).c_str());
    keySpec_ = 0;
    handleOwned_ = 1;
    wc::HCRYPTPROV context = 0;
    if (wc::CryptAcquireContextW(&context, container.c_str(), providerName_.c_str(), wc::PROV_RSA_FULL, flags) == 0) {
      Log(LogLevel::error, "CSP: CryptAcquireContext failed %s. 0x%08x", Utf16ToAnsi(container).c_str(),
          qel::lastError());
      SetError<message::privateKeyNotFound>(prefix);
      break;
    }
    keyHandle_ = context;
    // The exchange key is tried first, and keySpec_ follows whichever key is found; signCapi and
    // getCapiPublicKey pass keySpec_ on.
    keySpec_ = wc::AT_KEYEXCHANGE;
    if (wc::CryptGetUserKey(keyHandle_, wc::AT_KEYEXCHANGE, &userKey_) == 0) {
      Log(LogLevel::error, "CSP AT_KEYEXCHANGE not found 0x%08x --> trying AT_SIGNATURE", qel::lastError());
      if (wc::CryptGetUserKey(keyHandle_, wc::AT_SIGNATURE, &userKey_) == 0) {
        Log(LogLevel::step, "CSP AT_SIGNATURE not found 0x%08x", qel::lastError());
        userKey_ = 0;
        SetError<message::privateKeyNotFound>(prefix);
        break;
      }
      keySpec_ = wc::AT_SIGNATURE;
    }
    // As in the CNG path, a numbered entry is taken without checking its certificate.
    if (entry >= 0) {
      found = true;
      break;
    }
    std::array<std::uint8_t, certificateBuffer> der{};
    wc::DWORD derLength = static_cast<wc::DWORD>(der.size());
    // If the certificate does not fit 4000 bytes, cannot be read, or fails the usage test, the
    // container is released and the next one is tried.
    if (wc::CryptGetKeyParam(userKey_, wc::KP_CERTIFICATE, der.data(), &derLength, 0) != 0 &&
        cardCertificateUsable(der.data(), derLength)) {
      found = true;
      break;
    }
    releaseKeyHandles();
  }
  // currentEntry_ changes only on success and records the requested entry, -1 included.
  if (found) {
    currentEntry_ = entry;
  }
  // The reader context serves only the enumeration; the container context kept in keyHandle_ stays
  // open.
  wc::CryptReleaseContext(readerContext, 0);
  return found;
}

// ---- PIN and certificate

int CspInterface::checkPinOnCard(int certNr, const char* pin, int* err) {
  // Opens the entry's handles first. On failure, getTokenHndls has already set the message, and
  // *err is left as it was.
  if (!getTokenHndls(certNr)) {
    return 0;
  }
  if (keyHandle_ == 0) {
    return fail<message::privateKeyNotFound>(prefix);
  }
  // A null PIN is treated as an empty one.
  const std::string_view text = pin != nullptr ? std::string_view(pin) : std::string_view();
  wc::DWORD failure = 0;
  if (!holdsCngKey()) {
    // CryptoAPI takes the PIN as a NUL-terminated byte string with length 0; the std::string copy
    // supplies the terminator.
    const std::string terminatedPin(text);
    if (wc::CryptSetProvParam(keyHandle_, wc::PP_KEYEXCHANGE_PIN, reinterpret_cast<const wc::BYTE*>(terminatedPin.c_str()),
                              0) != 0) {
      return 1;
    }
    failure = qel::lastError();
    Log(LogLevel::error, "CSP: CheckPin failed with error=0x%08x", failure);
  } else {
    std::array<char16_t, widePinBuffer> wide{};
    std::size_t written = 0;
    const wc::DWORD converted = widenPin(text, wide, &written);
    if (converted != wc::ERROR_SUCCESS) {
      // The wide PIN is wiped on every path after conversion, failure included, so no PIN
      // characters stay on the stack.
      OPENSSL_cleanse(wide.data(), sizeof wide);
      if (converted == wc::ERROR_NO_UNICODE_TRANSLATION) {
        Log(LogLevel::error, "CNG: CheckPin failed to translate PIN to unicode");
      } else {
        Log(LogLevel::error, "CNG: CheckPin unicode translation of PIN failed err=0x%x", converted);
      }
      return fail<message::invalidParameter>(prefix);
    }
    const wc::SECURITY_STATUS status =
        ncrypt_.SetProperty(keyHandle_, wc::NCRYPT_SCARD_PIN_ID, reinterpret_cast<const wc::BYTE*>(wide.data()),
                            static_cast<wc::DWORD>(written * sizeof(char16_t)), 0);
    OPENSSL_cleanse(wide.data(), sizeof wide);
    if (status == 0) {
      return 1;
    }
    // A wrong-PIN answer can come from a card whose PIN is already cached. If the PIN info's type
    // field, read at pinInfoTypeOffset, is EmptyPinType, the check counts as passed.
    if (code32(status) == wc::scard::eInvalidChv) {
      std::array<std::uint8_t, wc::pinInfoSize> info{};
      wc::DWORD length = 0;
      const wc::SECURITY_STATUS read = ncrypt_.GetProperty(keyHandle_, wc::NCRYPT_SCARD_PIN_INFO, info.data(),
                                                       static_cast<wc::DWORD>(info.size()), &length, 0);
      if (read == 0) {
        wc::DWORD pinType = 0;
        std::memcpy(&pinType, info.data() + wc::pinInfoTypeOffset, sizeof pinType);
        if (pinType == wc::EmptyPinType) {
          Log(LogLevel::step, "CNG: CheckPin: EmptyPinType --> PIN seems to be cached");
          return 1;
        }
      } else {
        Log(LogLevel::error, "CNG: CheckPin: NCRYPT_SCARD_PIN_INFO failed with status2=0x%08x", code32(read));
      }
    }
    Log(LogLevel::error, "CNG: CheckPin: failed with error=0x%08x", code32(status));
    failure = code32(status);
  }
  // Only the blocked status counts as a locked PIN; every other failure, CryptoAPI errors
  // included, is reported as a wrong PIN.
  const bool blocked = failure == wc::scard::wChvBlocked;
  if (blocked) {
    SetError<message::pinLocked>(prefix);
  } else {
    SetError<message::wrongPin>(prefix);
  }
  if (err != nullptr) {
    *err = blocked ? qel::pki::errPinLocked : qel::pki::errWrongPin;
  }
  return 0;
}

// Copies the DER certificate of the entry's key into buffer, with *length as capacity on entry and
// as bytes written on success.
int CspInterface::getCertFromCard(int certNr, std::uint8_t* buffer, int* length) {
  if (buffer == nullptr || length == nullptr || *length < 0) {
    return fail<message::invalidParameter>(length, prefix);
  }
  if (!getTokenHndls(certNr)) {
    *length = 0;
    return 0;
  }
  // The caller's capacity is handed straight to the provider as its in/out size.
  wc::DWORD size = static_cast<wc::DWORD>(*length);
  // What the key has instead of a certificate that fits.
  const auto noCertificate = [&](wc::DWORD code) {
    // CNG reports a short buffer as NTE_BUFFER_TOO_SMALL and CryptGetKeyParam as ERROR_MORE_DATA,
    // so both count as a certificate too long for the buffer.
    return code == wc::NTE_BUFFER_TOO_SMALL || code == wc::ERROR_MORE_DATA
               ? fail<message::certificateTooLong>(length, prefix)
               : fail<message::certificateNotFound>(length, prefix);
  };
  // CNG reads the certificate property of keyHandle_, CryptoAPI the KP_CERTIFICATE parameter of
  // userKey_; each path checks the handle it uses.
  if (useCng_ != 0) {
    if (keyHandle_ == 0) {
      return fail<message::privateKeyNotFound>(length, prefix);
    }
    const wc::SECURITY_STATUS status = ncrypt_.GetProperty(keyHandle_, wc::NCRYPT_CERTIFICATE_PROPERTY, buffer, size,
                                                       &size, 0);
    if (status != 0) {
      Log(LogLevel::error, "CNG: GetCert failed (NCryptGetProperty status=0x%x)", code32(status));
      return noCertificate(code32(status));
    }
  } else {
    if (userKey_ == 0) {
      return fail<message::privateKeyNotFound>(length, prefix);
    }
    if (wc::CryptGetKeyParam(userKey_, wc::KP_CERTIFICATE, buffer, &size, 0) == 0) {
      Log(LogLevel::error, "CSP: GetCert failed (CryptGetKeyParam err=0x%x)", qel::lastError());
      return noCertificate(qel::lastError());
    }
  }
  *length = static_cast<int>(size);
  return 1;
}

// ---- The providers as readers

void CspInterface::GetReader(QelPkiManager* manager, int registrationId) {
  // Adds every CryptoAPI provider name, then every CNG key storage provider name, to the manager
  // as a reader of mediaType under registrationId.
  Log(LogLevel::readerScan, "CSP: GetReader");
  if (manager == nullptr) {
    return;
  }
  // CryptEnumProvidersA fails at the end of the list, and on any other error, and either ends the
  // loop.
  for (wc::DWORD index = 0;; ++index) {
    std::array<char, providerNameBuffer> name{};
    wc::DWORD length = static_cast<wc::DWORD>(name.size());
    wc::DWORD type = 0;
    if (wc::CryptEnumProvidersA(index, nullptr, 0, &type, name.data(), &length) == 0) {
      break;
    }
    // The last byte is forced to NUL, so AddReader always receives a terminated name.
    name.back() = '\0';
    manager->AddReader(mediaType, registrationId, name.data(), 0);
    Log(LogLevel::step, "CSP: add Reader [%s]", name.data());
  }
  Log(LogLevel::step, "CNG: ncryptAvailable=%d", ncryptAvailable_);
  wc::DWORD count = 0;
  wc::NCryptProviderName* names = nullptr;
  // Without CNG, or when EnumStorageProviders fails, only the CryptoAPI providers are listed.
  if (ncryptAvailable_ == 0 || ncrypt_.EnumStorageProviders(&count, &names, 0) != 0) {
    return;
  }
  for (wc::DWORD i = 0; i < count; ++i) {
    if (names[i].pszName == nullptr) {
      continue;
    }
    std::string name = Utf16ToAnsi(names[i].pszName);
    // CNG names are cut to 127 characters, the same bound the CryptoAPI names have.
    name.resize(std::min(name.size(), providerNameBuffer - 1));
    manager->AddReader(mediaType, registrationId, name.c_str(), 0);
    Log(LogLevel::step, "CNG: add Reader [%s]", name.c_str());
  }
  // names is a single buffer from EnumStorageProviders, freed once after all entries are added.
  ncrypt_.FreeBuffer(names);
}

// ---- The reader watch

std::shared_ptr<CspReaderTable> CspInterface::makeReaderTable() { return std::make_shared<CspReaderTable>(); }

// Null names are ignored.
void CspInterface::AddReaderEntry(const char* name) {
  if (name != nullptr) {
    readers_->add(name);
  }
}

void CspInterface::reportCardState(int state) {
  // cardPresent_ is updated before the callback runs. The callback is read once into a local and
  // called without cspLock_, because it may call back into the interface.
  cardPresent_ = state;
  if (const QelPkiStateCallback callback = stateCallback_) {
    callback(session_, state);
  }
}

// Forgets the current reader and entry and releases the key handles under cspLock_, then reports
// state 0 after the lock is dropped. clearRecords also empties the reader table's records.
void CspInterface::cardGone(bool clearRecords) {
  {
    std::lock_guard lock(cspLock_);
    currentEntry_ = -1;
    currentReader_.fill('\0');
    releaseKeyHandles();
    if (clearRecords) {
      readers_->clearRecords();
    }
  }
  reportCardState(0);
}

void CspInterface::watchReaders() {
  // Counts calls; only every actingTick-th call goes on and resets the count.
  if (++stateTickCounter_ < actingTick) {
    return;
  }
  stateTickCounter_ = 0;
  // Without all four PC/SC entry points loaded, no reader is watched.
  if (pcsc_.EstablishContext == nullptr || pcsc_.ReleaseContext == nullptr || pcsc_.ListReaders == nullptr ||
      pcsc_.GetStatusChange == nullptr) {
    return;
  }
  const auto establish = bound<EstablishContextFn>(pcsc_.EstablishContext);
  const auto listReaders = bound<ListReadersFn>(pcsc_.ListReaders);
  const auto getStatusChange = bound<GetStatusChangeFn>(pcsc_.GetStatusChange);
  // The context is established once and kept across ticks until releasePcscContext or a service
  // restart replaces it.
  if (!hasPcscContext_) {
    SCARDCONTEXT context = 0;
    if (establish(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS) {
      return;
    }
    pcscContext_ = context;
    hasPcscContext_ = true;
  }

  // The reader table is rebuilt from ListReaders on every acting tick.
  readers_->empty();
  std::array<char, readerListBuffer> list{};
  DWORD listLength = readerListBuffer;
  if (listReaders(pcscContext_, nullptr, list.data(), &listLength) == SCARD_S_SUCCESS) {
    // listLength counts the whole multi-string. For "A\0B\0\0" with length 5, the loop adds A (at
    // 0→2) and B (2→4), and the empty name at 4 only steps to 5.
    const std::size_t end = std::min<std::size_t>(listLength, list.size());
    for (std::size_t at = 0; at < end;) {
      const std::string_view name = terminated(list.data() + at, end - at);
      if (!name.empty()) {
        AddReaderEntry(std::string(name).c_str());
      }
      at += name.size() + 1;
    }
  }
  // Every reader is gone while a card was in use, so the state is cleared together with the
  // records.
  if (readers_->isEmpty() && currentReader_[0] != '\0') {
    cardGone(true);
  }
  const bool inUse = currentReader_[0] != '\0';
  // With a card in use, the table is handed its reader's name through watchOnly before the status
  // query.
  if (inUse) {
    readers_->watchOnly(currentReader_.data());
  }

  // The table's own records are the state array that GetStatusChange fills in.
  const LONG result = getStatusChange(pcscContext_, statusQueryTimeoutMs, readers_->records(), readers_->count());
  if (result == SCARD_S_SUCCESS) {
    for (DWORD i = 0; i < readers_->count(); ++i) {
      const SCARD_READERSTATE& record = readers_->record(i);
      const bool present = (record.dwEventState & SCARD_STATE_PRESENT) != 0;
      // When no reader is current, the first reader reporting a card becomes current; strncpy
      // copies at most 127 characters of its name.
      if (present && currentReader_[0] == '\0') {
        {
          std::lock_guard lock(cspLock_);
          std::strncpy(currentReader_.data(), record.szReader, currentReader_.size() - 1);
        }
        Log(LogLevel::detail, "CSP: new card state=1: %s idx=%d", currentReader_.data(), static_cast<int>(i));
        reportCardState(1);
        // Only one change is handled per tick; others are seen on a later acting tick.
        return;
      }
      // The current reader now reports no card, so the card was removed.
      if (!present && currentReader_[0] != '\0' &&
          std::strncmp(record.szReader, currentReader_.data(), currentReader_.size()) == 0) {
        Log(LogLevel::detail, "CSP: new card state=0: %s", currentReader_.data());
        cardGone(false);
        return;
      }
    }
    return;
  }
  // Both answers are taken as removal; state 0 is reported even when no card was current.
  if (result == SCARD_E_NO_READERS_AVAILABLE || result == noToken) {
    cardGone(false);
    return;
  }
  if (result == SCARD_E_UNKNOWN_READER && inUse) {
    // The reader of the card in use was unplugged while others remain.
    Log(LogLevel::detail, "CSP: new card state=0: %s", currentReader_.data());
    cardGone(false);
    return;
  }
  // The service restarted. The new context replaces the old one only when it was established;
  // otherwise the old one stays and the next acting tick tries again.
  if (serviceGone(result)) {
    SCARDCONTEXT context = 0;
    const LONG established = establish(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context);
    Log(LogLevel::detail, "CSP: reestablishing context err=0x%08x", code32(established));
    if (established == SCARD_S_SUCCESS) {
      bound<ReleaseContextFn>(pcsc_.ReleaseContext)(pcscContext_);
      pcscContext_ = context;
    }
    return;
  }
  Log(LogLevel::detail, "CSP: pSCardGetStatusChange failed err=0x%08x", code32(result));
}

void CspInterface::releasePcscContext() {
  // The context is released only when one was established and the release function is loaded; the
  // flag and value are reset either way.
  if (hasPcscContext_ && pcsc_.ReleaseContext != nullptr) {
    bound<ReleaseContextFn>(pcsc_.ReleaseContext)(pcscContext_);
  }
  hasPcscContext_ = false;
  pcscContext_ = 0;
}
