// The certificate-store functions of the stand-in (Crypt32): system stores as directories
// (CertStoreData), certificate contexts (CertContextData), names (CertNames.h) and the
// private key of a certificate (through its key provider information).
#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <vector>

#include "pal/WinError.h"
#include "util/CodePage.h"
#include "wincrypt/CapiProvider.h"
#include "wincrypt/CertNames.h"
#include "wincrypt/CertStoreData.h"
#include "wincrypt/ErrorDetail.h"
#include "wincrypt/FaultTable.h"
#include "wincrypt/HandleTable.h"
#include "wincrypt/KeyBlobs.h"
#include "wincrypt/KeyContainer.h"
#include "wincrypt/SystemLibraries.h"

namespace qel::wincrypt {
namespace {

// The table is created on first use, and each store handle is the number the table assigns.
HandleTable<CertStoreData>& stores() {
  static HandleTable<CertStoreData> table(0x53);
  return table;
}

std::uintptr_t storeNumber(HCERTSTORE store) { return reinterpret_cast<std::uintptr_t>(store); }

// Sets ERROR_INVALID_HANDLE for an unknown handle, so callers only need to return.
std::shared_ptr<CertStoreData> findStore(HCERTSTORE store) {
  std::shared_ptr<CertStoreData> data = stores().find(storeNumber(store));
  if (!data) {
    setLastError(ERROR_INVALID_HANDLE);
  }
  return data;
}

CertContextData* findContext(PCCERT_CONTEXT context) {
  CertContextData* data = CertContextData::find(context);
  if (data == nullptr) {
    setLastError(ERROR_INVALID_PARAMETER);
  }
  return data;
}

// Copies text with its NUL into out, cut to size; the characters written with the NUL, or
// the size needed when out is null or size 0.
DWORD answerText(const std::string& text, LPSTR out, DWORD size) {
  if (out == nullptr || size == 0) {
    return static_cast<DWORD>(text.size() + 1);
  }
  // Example: text "abc" with size 2 copies "a", writes the NUL and returns 2; with size 0 it
  // returns 4.
  const std::size_t n = std::min<std::size_t>(text.size(), size - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
  return static_cast<DWORD>(n + 1);
}

BOOL answerBytes(const void* bytes, std::size_t size, void* data, DWORD* length) {
  if (length == nullptr) {
    return failWith(ERROR_INVALID_PARAMETER);
  }
  // The needed size is always written back to *length. A null data is a size query and succeeds; a
  // buffer that is too small fails with ERROR_MORE_DATA.
  const DWORD room = *length;
  *length = static_cast<DWORD>(size);
  if (data == nullptr) {
    return 1;
  }
  if (room < size) {
    return failWith(ERROR_MORE_DATA);
  }
  std::memcpy(data, bytes, size);
  return 1;
}

// CRYPT_KEY_PROV_INFO followed by its two texts, the pointers pointing at them where they
// land in data.
BOOL answerProviderInfo(const KeyProviderInfo& info, void* data, DWORD* length) {
  const std::size_t containerBytes = (info.container.size() + 1) * sizeof(char16_t);
  const std::size_t providerBytes = (info.provider.size() + 1) * sizeof(char16_t);
  // One buffer holds the header, then the container name and the provider name in UTF-16 with
  // NULs; a one-character container takes 4 bytes.
  std::vector<BYTE> image(sizeof(CRYPT_KEY_PROV_INFO) + containerBytes + providerBytes);
  const std::size_t containerAt = sizeof(CRYPT_KEY_PROV_INFO);
  const std::size_t providerAt = containerAt + containerBytes;
  std::memcpy(image.data() + containerAt, info.container.c_str(), containerBytes);
  std::memcpy(image.data() + providerAt, info.provider.c_str(), providerBytes);
  auto* base = static_cast<BYTE*>(data);
  // The pointers are based on the caller's buffer, not on image, so once the image is copied into
  // data they point at the copied texts.
  const CRYPT_KEY_PROV_INFO header{reinterpret_cast<LPWSTR>(base + containerAt),
                                   reinterpret_cast<LPWSTR>(base + providerAt),
                                   info.providerType,
                                   info.flags,
                                   0,
                                   nullptr,
                                   info.keySpec};
  std::memcpy(image.data(), &header, sizeof header);
  return answerBytes(image.data(), image.size(), data, length);
}

// The public key the handle's private key belongs to, as a blob of its kind, compared
// with the certificate's.
bool keyMatchesCertificate(const CertContextData& cert, HCRYPTPROV_OR_NCRYPT_KEY_HANDLE handle, bool cng) {
  // X509_get_pubkey returns a new reference, which EvpPkeyPtr owns.
  const mivera::EvpPkeyPtr certKey(X509_get_pubkey(cert.x509()));
  ERR_clear_error();
  if (!certKey) {
    return false;
  }
  if (!cng) {
    const std::shared_ptr<CapiProvider> provider = findCapiProvider(handle);
    if (!provider) {
      return false;
    }
    // The provider's mutex is held because loadKey may load the key on this call.
    std::lock_guard lock(provider->mutex);
    return samePublicKey(provider->loadKey(), certKey.get());
  }
  const CngFunctions* cngFunctions = cngLibrary();
  // A key that is not RSA is compared as an ECC public blob.
  const bool rsa = algorithmOf(certKey.get()) == KeyAlgorithm::rsa;
  const std::optional<Bytes> expected = rsa ? rsaPublicBlob(certKey.get()) : eccPublicBlob(certKey.get());
  Bytes blob(4096);
  DWORD length = 0;
  // Fails when CNG is unavailable, the certificate's blob cannot be built, the export fails, or
  // the exported length or bytes differ.
  return cngFunctions != nullptr && expected &&
         cngFunctions->exportKey(handle, 0, rsa ? BCRYPT_RSAPUBLIC_BLOB : BCRYPT_ECCPUBLIC_BLOB, nullptr,
                                 blob.data(), static_cast<DWORD>(blob.size()), &length, 0) == 0 &&
         length == expected->size() && std::equal(expected->begin(), expected->end(), blob.begin());
}

// Opens the CNG key named by the provider information; the status of the first failure.
SECURITY_STATUS openCngKey(const KeyProviderInfo& info, NCRYPT_KEY_HANDLE* key, DWORD flags) {
  const CngFunctions* cngFunctions = cngLibrary();
  if (cngFunctions == nullptr) {
    return statusOf(NTE_BAD_PROVIDER);
  }
  NCRYPT_PROV_HANDLE provider = 0;
  SECURITY_STATUS status = cngFunctions->openStorageProvider(&provider, info.provider.c_str(), 0);
  if (status != 0) {
    return status;
  }
  // The machine-key flag comes from the stored provider information, and the silent flag from the
  // caller's flags.
  const DWORD keyFlags = ((info.flags & CRYPT_MACHINE_KEYSET) != 0 ? NCRYPT_MACHINE_KEY_FLAG : 0) |
                         ((flags & CRYPT_ACQUIRE_SILENT_FLAG) != 0 ? NCRYPT_SILENT_FLAG : 0);
  status = cngFunctions->openKey(provider, key, info.container.c_str(), 0, keyFlags);
  // The error detail is taken before freeObject, so it describes the openKey failure.
  if (status != 0 && cngFunctions->lastErrorDetail != nullptr) {
    setLastErrorDetail(cngFunctions->lastErrorDetail());
  }
  // The storage provider handle is freed on both paths; only the key handle goes back to the
  // caller.
  cngFunctions->freeObject(provider);
  return status;
}

}  // namespace

HCERTSTORE CertOpenStore(LPCSTR provider, DWORD /*encoding*/, HCRYPTPROV /*unused*/, DWORD flags, const void* para) {
  if (!enterFunction("CertOpenStore")) {
    return nullptr;
  }
  // Only the system-store providers are accepted, compared by their pseudo-pointer values.
  if ((provider != CERT_STORE_PROV_SYSTEM_A && provider != CERT_STORE_PROV_SYSTEM_W) || para == nullptr) {
    setLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // ANSI names go through UTF-16 to reach UTF-8.
  const std::string name = provider == CERT_STORE_PROV_SYSTEM_W
                               ? Utf16ToUtf8(static_cast<LPCWSTR>(para))
                               : Utf16ToUtf8(AnsiToUtf16(static_cast<LPCSTR>(para)));
  const std::string directory = systemStoreDirectory(flags, name);
  if (directory.empty()) {
    setLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::error_code ec;
  // Without CERT_STORE_OPEN_EXISTING_FLAG a missing directory is accepted and is created by the
  // first add.
  if ((flags & CERT_STORE_OPEN_EXISTING_FLAG) != 0 && !std::filesystem::is_directory(directory, ec)) {
    setLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  // The keys of a store's certificates lie with the store's location; whether one may be
  // read depends on the directories above it as well.
  const bool machine = (flags & CERT_SYSTEM_STORE_LOCATION_MASK) == CERT_SYSTEM_STORE_LOCAL_MACHINE;
  std::vector<std::string> keyDirectories;
  // Directories of both key kinds are gathered in order, with duplicates dropped.
  for (const KeyProviderKind kind : {KeyProviderKind::cng, KeyProviderKind::capi}) {
    if (const std::string keys = keyContainerDirectory(kind, machine); !keys.empty()) {
      for (std::string& dir : KeyContainer::judgedDirectories(keys)) {
        if (std::find(keyDirectories.begin(), keyDirectories.end(), dir) == keyDirectories.end()) {
          keyDirectories.push_back(std::move(dir));
        }
      }
    }
  }
  auto store = std::make_shared<CertStoreData>(directory, std::move(keyDirectories));
  const std::uintptr_t handle = stores().add(store);
  // The handle must be set before resync, because each context records its store's handle when it
  // is created.
  store->setHandle(reinterpret_cast<HCERTSTORE>(handle));
  store->resync();  // the contexts carry the handle
  return reinterpret_cast<HCERTSTORE>(handle);
}

BOOL CertCloseStore(HCERTSTORE store, DWORD /*flags*/) {
  if (!enterFunction("CertCloseStore")) {
    return 0;
  }
  if (store == nullptr) {
    return 1;
  }
  // Removing the table entry ends the handle. Callers that hold the store from findStore keep it
  // alive until they finish.
  return stores().remove(storeNumber(store)) ? 1 : failWith(ERROR_INVALID_HANDLE);
}

BOOL CertControlStore(HCERTSTORE store, DWORD /*flags*/, DWORD ctrlType, const void* para) {
  if (!enterFunction("CertControlStore")) {
    return 0;
  }
  const std::shared_ptr<CertStoreData> data = findStore(store);
  if (!data) {
    return 0;
  }
  // para points to a HANDLE; a null para means no event.
  const OsHandle event = para != nullptr ? static_cast<OsHandle>(*static_cast<const HANDLE*>(para)) : nullptr;
  switch (ctrlType) {
    case CERT_STORE_CTRL_RESYNC:
      // A resync that carries an event also registers that event for later changes.
      data->resync();
      if (event != nullptr) {
        const DWORD error = data->notify(event);
        return error == ERROR_SUCCESS ? 1 : failWith(error);
      }
      return 1;
    case CERT_STORE_CTRL_NOTIFY_CHANGE: {
      if (event == nullptr) {
        return failWith(ERROR_INVALID_PARAMETER);
      }
      const DWORD error = data->notify(event);
      return error == ERROR_SUCCESS ? 1 : failWith(error);
    }
    case CERT_STORE_CTRL_CANCEL_NOTIFY:
      if (event == nullptr) {
        return failWith(ERROR_INVALID_PARAMETER);
      }
      data->cancel(event);
      return 1;
    default:
      // Any other control code is refused.
      return failWith(ERROR_CALL_NOT_IMPLEMENTED);
  }
}

PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE store, PCCERT_CONTEXT previous) {
  // previous is released whatever the outcome, as callers expect from CertEnumCertificatesInStore.
  CertContextData* before = previous != nullptr ? CertContextData::find(previous) : nullptr;
  const std::shared_ptr<CertStoreData> data = findStore(store);
  // A non-null previous that is not a live context ends the enumeration.
  CertContextData* next = data && (previous == nullptr || before != nullptr) ? data->next(before) : nullptr;
  if (before != nullptr) {
    before->release();
  }
  // The end of the store reports CRYPT_E_NOT_FOUND; an invalid store keeps the
  // ERROR_INVALID_HANDLE set by findStore.
  if (next == nullptr && data) {
    setLastError(CRYPT_E_NOT_FOUND);
  }
  return next;
}

PCCERT_CONTEXT CertCreateCertificateContext(DWORD encoding, const BYTE* encoded, DWORD length) {
  if ((encoding & X509_ASN_ENCODING) == 0) {
    setLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // A context made here belongs to no store and has no sidecar base, so properties set on it stay
  // in memory.
  CertContextData* context = CertContextData::create(encoded, length);
  if (context == nullptr) {
    setLastError(CRYPT_E_ASN1_BADTAG);
  }
  return context;
}

PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT context) {
  CertContextData* data = CertContextData::find(context);
  if (data != nullptr) {
    data->addRef();
  }
  // An unknown handle gives null without setting a last error.
  return data;
}

BOOL CertFreeCertificateContext(PCCERT_CONTEXT context) {
  if (context == nullptr) {
    return 1;
  }
  CertContextData* data = findContext(context);
  if (data == nullptr) {
    return 0;
  }
  data->release();
  return 1;
}

BOOL CertAddEncodedCertificateToStore(HCERTSTORE store, DWORD encoding, const BYTE* encoded, DWORD length,
                                      DWORD disposition, PCCERT_CONTEXT* added) {
  if (!enterFunction("CertAddEncodedCertificateToStore")) {
    return 0;
  }
  const std::shared_ptr<CertStoreData> data = findStore(store);
  if (!data) {
    return 0;
  }
  // Only CERT_STORE_ADD_ALWAYS is accepted; the store's add replaces any file with the same
  // thumbprint.
  if ((encoding & X509_ASN_ENCODING) == 0 || disposition != CERT_STORE_ADD_ALWAYS) {
    return failWith(ERROR_INVALID_PARAMETER);
  }
  DWORD error = 0;
  CertContextData* context = data->add(encoded, length, &error);
  if (context == nullptr) {
    return failWith(error);
  }
  // The reference from add goes to the caller, or is dropped when the caller did not ask for the
  // context.
  if (added != nullptr) {
    *added = context;
  } else {
    context->release();
  }
  return 1;
}

DWORD CertGetNameStringA(PCCERT_CONTEXT context, DWORD type, DWORD flags, void* /*typePara*/, LPSTR out,
                         DWORD size) {
  CertContextData* data = CertContextData::find(context);
  std::string name;
  if (data != nullptr) {
    const bool issuer = (flags & CERT_NAME_ISSUER_FLAG) != 0;
    // The friendly name applies only to the subject; an absent or empty one falls back to the
    // simple display name.
    if (type == CERT_NAME_FRIENDLY_DISPLAY_TYPE && !issuer) {
      if (const std::optional<std::string> friendly = data->friendlyName()) {
        name = Utf8ToAnsi(*friendly);
      }
    }
    // Any other type yields an empty string, for which answerText reports just the NUL.
    if (name.empty() && (type == CERT_NAME_SIMPLE_DISPLAY_TYPE || type == CERT_NAME_FRIENDLY_DISPLAY_TYPE)) {
      name = simpleDisplayName(data->x509(), issuer);
    }
  }
  return answerText(name, out, size);
}

DWORD CertNameToStrA(DWORD /*encoding*/, const CERT_NAME_BLOB* name, DWORD strType, LPSTR out, DWORD size) {
  std::string text;
  // The low word selects the format, and only CERT_X500_NAME_STR is handled. A name that fails to
  // decode gives null and therefore an empty text.
  if (name != nullptr && name->pbData != nullptr && (strType & 0xFFFF) == CERT_X500_NAME_STR) {
    const unsigned char* p = name->pbData;
    const mivera::OpenSslPtr<X509_NAME> decoded(d2i_X509_NAME(nullptr, &p, static_cast<long>(name->cbData)));
    ERR_clear_error();
    text = x500NameText(decoded.get());
  }
  return answerText(text, out, size);
}

BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT context, DWORD propId, void* data, DWORD* length) {
  CertContextData* cert = findContext(context);
  if (cert == nullptr) {
    return 0;
  }
  switch (propId) {
    case CERT_SHA1_HASH_PROP_ID:
      return answerBytes(cert->sha1().data(), cert->sha1().size(), data, length);
    case CERT_KEY_PROV_INFO_PROP_ID:
      if (const std::optional<KeyProviderInfo> info = cert->providerInfo()) {
        return answerProviderInfo(*info, data, length);
      }
      return failWith(CRYPT_E_NOT_FOUND);
    case CERT_FRIENDLY_NAME_PROP_ID:
      if (const std::optional<std::string> name = cert->friendlyName()) {
        const std::u16string wide = Utf8ToUtf16(*name);
        // The friendly name is returned in UTF-16 with its NUL.
        return answerBytes(wide.c_str(), (wide.size() + 1) * sizeof(char16_t), data, length);
      }
      return failWith(CRYPT_E_NOT_FOUND);
    default:
      return failWith(CRYPT_E_NOT_FOUND);
  }
}

BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT context, DWORD propId, DWORD /*flags*/, const void* data) {
  if (!enterFunction("CertSetCertificateContextProperty")) {
    return 0;
  }
  CertContextData* cert = findContext(context);
  if (cert == nullptr) {
    return 0;
  }
  if (propId != CERT_KEY_PROV_INFO_PROP_ID) {
    return failWith(ERROR_CALL_NOT_IMPLEMENTED);
  }
  std::optional<KeyProviderInfo> info;
  // A null data clears the property and, for a store file, removes its .prov file.
  if (data != nullptr) {
    const auto* given = static_cast<const CRYPT_KEY_PROV_INFO*>(data);
    if (given->pwszContainerName == nullptr || given->pwszProvName == nullptr) {
      return failWith(ERROR_INVALID_PARAMETER);
    }
    // The strings are copied, so the caller's structure is not kept.
    info = KeyProviderInfo{given->pwszContainerName, given->pwszProvName, given->dwProvType, given->dwFlags,
                           given->dwKeySpec};
  }
  // Any failure to write the sidecar is reported as ERROR_ACCESS_DENIED.
  return cert->setProviderInfo(info) ? 1 : failWith(ERROR_ACCESS_DENIED);
}

BOOL CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT context, DWORD flags, void* /*reserved*/,
                                       HCRYPTPROV_OR_NCRYPT_KEY_HANDLE* key, DWORD* keySpec, BOOL* callerFree) {
  if (!enterFunction("CryptAcquireCertificatePrivateKey")) {
    return 0;
  }
  CertContextData* cert = findContext(context);
  if (cert == nullptr || key == nullptr) {
    // A null key with a valid context fails with ERROR_INVALID_PARAMETER; an invalid context keeps
    // the error set by findContext.
    return cert != nullptr ? failWith(ERROR_INVALID_PARAMETER) : 0;
  }
  // owned tells the caller whether it must free the handle; cached handles are always reported as
  // not owned.
  auto deliver = [&](const CertContextData::CachedKey& found, bool owned) {
    *key = found.handle;
    if (keySpec != nullptr) {
      *keySpec = found.keySpec;
    }
    if (callerFree != nullptr) {
      *callerFree = owned ? 1 : 0;
    }
    return 1;
  };
  const bool cache = (flags & CRYPT_ACQUIRE_CACHE_FLAG) != 0;
  if (cache) {
    // A cached key is returned at once, before the provider and compare flags are checked.
    if (const std::optional<CertContextData::CachedKey> cached = cert->cachedKey()) {
      return deliver(*cached, false);
    }
  }
  const std::optional<KeyProviderInfo> info = cert->providerInfo();
  if (!info) {
    return failWith(CRYPT_E_NO_KEY_PROPERTY);
  }
  const std::optional<KeyProviderKind> kind = providerKindOf(info->provider);
  if (!kind) {
    return failWith(NTE_BAD_PROVIDER);
  }
  // Any one of the three NCRYPT flags permits a CNG key.
  const bool ncryptAllowed =
      (flags & (CRYPT_ACQUIRE_ALLOW_NCRYPT_KEY_FLAG | CRYPT_ACQUIRE_PREFER_NCRYPT_KEY_FLAG |
                CRYPT_ACQUIRE_ONLY_NCRYPT_KEY_FLAG)) != 0;
  CertContextData::CachedKey acquired;
  if (*kind == KeyProviderKind::cng) {
    if (!ncryptAllowed) {
      return failWith(NTE_BAD_PROV_TYPE);
    }
    NCRYPT_KEY_HANDLE handle = 0;
    const SECURITY_STATUS status = openCngKey(*info, &handle, flags);
    if (status != 0) {
      return failWith(static_cast<DWORD>(status));
    }
    NCryptFreeObjectFn* freeObject = cngLibrary()->freeObject;
    acquired = {handle, CERT_NCRYPT_KEY_SPEC, [freeObject, handle] { freeObject(handle); }};
  } else {
    // CRYPT_ACQUIRE_ONLY_NCRYPT_KEY_FLAG excludes CryptoAPI keys.
    if ((flags & CRYPT_ACQUIRE_ONLY_NCRYPT_KEY_FLAG) != 0) {
      return failWith(NTE_BAD_PROV_TYPE);
    }
    HCRYPTPROV prov = 0;
    const std::string container = Utf16ToUtf8(info->container);
    const std::string provider = Utf16ToUtf8(info->provider);
    // Only the CRYPT_MACHINE_KEYSET bit of the stored flags is passed on; a failure returns with
    // the last error acquireCapiContext set.
    if (acquireCapiContext(&prov, container.c_str(), provider.c_str(), info->providerType,
                           info->flags & CRYPT_MACHINE_KEYSET) == 0) {
      return 0;
    }
    // A stored key spec of 0 defaults to AT_KEYEXCHANGE.
    acquired = {prov, info->keySpec != 0 ? info->keySpec : AT_KEYEXCHANGE, [prov] { CryptReleaseContext(prov, 0); }};
  }
  if ((flags & CRYPT_ACQUIRE_COMPARE_KEY_FLAG) != 0 &&
      !keyMatchesCertificate(*cert, acquired.handle, *kind == KeyProviderKind::cng)) {
    // A key that does not match is freed before the failure is returned.
    acquired.release();
    return failWith(NTE_BAD_PUBLIC_KEY);
  }
  if (cache) {
    // The context takes ownership and frees the handle with itself, so the caller is told not to
    // free it.
    cert->cacheKey(acquired);
    return deliver(acquired, false);
  }
  return deliver(acquired, true);
}

}  // namespace qel::wincrypt
