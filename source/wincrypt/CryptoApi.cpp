// The CryptoAPI functions of the stand-in: provider contexts on key containers, their keys
// and hash objects. Signatures and ciphertexts are little-endian, as CryptoAPI has them.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "pal/Text.h"
#include "pal/WinError.h"
#include "util/CodePage.h"
#include "wincrypt/CapiProvider.h"
#include "wincrypt/ErrorDetail.h"
#include "wincrypt/FaultTable.h"
#include "wincrypt/HandleTable.h"
#include "wincrypt/KeyBlobs.h"
#include "wincrypt/UserIdentity.h"

namespace qel::wincrypt {
namespace {

// A key handle's state: provider keeps the context alive while the key exists, key owns one
// OpenSSL reference of its own, and keySpec (AT_KEYEXCHANGE or AT_SIGNATURE) decides the algorithm
// id that is reported and exported.
struct CapiKey {
  std::shared_ptr<CapiProvider> provider;
  mivera::EvpPkeyPtr key;
  DWORD keySpec;
};

// A hash handle's state: algorithm is one that hashAlgorithm accepts, and value stays empty until
// CryptSetHashParam sets it, which CryptSignHashA requires.
struct CapiHash {
  std::shared_ptr<CapiProvider> provider;
  ALG_ID algorithm;
  std::vector<BYTE> value;
};

// Each handle kind has its own function-local static table, built on first use, so a handle is
// looked up only in the table of its kind.
HandleTable<CapiProvider>& providers() {
  static HandleTable<CapiProvider> table(0x43);
  return table;
}
HandleTable<CapiKey>& keys() {
  static HandleTable<CapiKey> table(0x44);
  return table;
}
HandleTable<CapiHash>& hashes() {
  static HandleTable<CapiHash> table(0x45);
  return table;
}

// The names accepted as software providers; the smart-card name is left out because
// acquireCapiContext routes it to card contexts before this list is consulted.
constexpr std::array<const char*, 4> capiProviderNames{MS_DEF_PROV_A, MS_ENHANCED_PROV_A, MS_STRONG_PROV_A,
                                                        MS_ENH_RSA_AES_PROV_A};
// Every CryptoAPI provider, in the order CryptEnumProvidersA lists them.
constexpr std::array<const char*, 5> allProviderNames{MS_DEF_PROV_A, MS_ENHANCED_PROV_A, MS_STRONG_PROV_A,
                                                       MS_ENH_RSA_AES_PROV_A, MS_SCARD_PROV_A};

// size is the byte count CryptSetHashParam copies in as the hash value; digest selects the
// DigestInfo prefix when signing.
struct HashAlgorithm {
  ALG_ID id;
  std::size_t size;
  const EVP_MD* (*digest)();  // null: signed as it is (no DigestInfo exists)
};

const HashAlgorithm* hashAlgorithm(ALG_ID id) {
  // The SSL3 entry is 36 bytes, an MD5 value (16) followed by a SHA-1 value (20), and has no
  // digest, so it is signed raw.
  static const std::array<HashAlgorithm, 6> table{{
      {CALG_MD5, 16, EVP_md5},
      {CALG_SHA1, 20, EVP_sha1},
      {CALG_SSL3_SHAMD5, 36, nullptr},
      {CALG_SHA_256, 32, EVP_sha256},
      {CALG_SHA_384, 48, EVP_sha384},
      {CALG_SHA_512, 64, EVP_sha512},
  }};
  // Linear search; any algorithm outside these six yields null, which CryptCreateHash turns into
  // NTE_BAD_ALGID.
  const auto it = std::find_if(table.begin(), table.end(), [id](const HashAlgorithm& h) { return h.id == id; });
  return it != table.end() ? &*it : nullptr;
}

// Copies bytes to the caller (data null: only the size); ERROR_MORE_DATA when they do not fit.
BOOL answer(const std::vector<BYTE>& bytes, BYTE* data, DWORD* length) {
  if (length == nullptr) {
    return failWith(ERROR_INVALID_PARAMETER);
  }
  // The caller's buffer size is read before *length is overwritten, so even an ERROR_MORE_DATA
  // failure reports the size needed.
  const DWORD room = *length;
  *length = static_cast<DWORD>(bytes.size());
  if (data == nullptr) {
    return 1;
  }
  if (room < bytes.size()) {
    return failWith(ERROR_MORE_DATA);
  }
  std::copy(bytes.begin(), bytes.end(), data);
  return 1;
}

// Copies the DWORD in host byte order, as the DWORD results of the GetParam calls are handed out.
std::vector<BYTE> dwordBytes(DWORD value) {
  std::vector<BYTE> bytes(sizeof value);
  std::memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}

}  // namespace

// Loads the container's key on first need and caches it; a context without a container always
// yields null. Callers hold the provider mutex around this.
EVP_PKEY* CapiProvider::loadKey() {
  if (!key && container) {
    key = container->load();
  }
  return key.get();
}

// Sets ERROR_INVALID_HANDLE itself, so callers can return 0 at once when it yields null.
std::shared_ptr<CapiProvider> findCapiProvider(HCRYPTPROV prov) {
  std::shared_ptr<CapiProvider> provider = providers().find(prov);
  if (!provider) {
    setLastError(ERROR_INVALID_HANDLE);
  }
  return provider;
}

// The CNG key storage provider is matched on its UTF-16 name; any other name is converted to UTF-8
// and checked against the CryptoAPI list.
std::optional<KeyProviderKind> providerKindOf(std::u16string_view name) {
  if (name == MS_KEY_STORAGE_PROVIDER) {
    return KeyProviderKind::cng;
  }
  if (isCapiProviderName(Utf16ToUtf8(name))) {
    return KeyProviderKind::capi;
  }
  return std::nullopt;
}

bool isCapiProviderName(std::string_view name) {
  return std::any_of(capiProviderNames.begin(), capiProviderNames.end(),
                     [name](const char* known) { return name == known; });
}

bool isSmartCardKeyStorageProvider(std::u16string_view name) { return name == MS_SMART_CARD_KEY_STORAGE_PROVIDER; }

namespace {

// A context of the smart-card provider: a key container on the card in a reader, or the
// reader container. Cards get no new containers here.
BOOL acquireCardContext(HCRYPTPROV* prov, const char* containerUtf8, DWORD type, DWORD flags) {
  // Only the machine-keyset and silent flags are allowed, so CRYPT_NEWKEYSET and
  // CRYPT_VERIFYCONTEXT are refused for cards.
  if ((flags & ~(CRYPT_MACHINE_KEYSET | CRYPT_SILENT)) != 0) {
    return failWith(NTE_BAD_FLAGS);
  }
  const std::optional<SmartCard::ContainerName> name =
      SmartCard::parseContainerName(containerUtf8 != nullptr ? containerUtf8 : "");
  if (!name) {
    return failWith(NTE_BAD_KEYSET_PARAM);
  }
  auto context = std::make_shared<CapiProvider>();
  context->providerName = MS_SCARD_PROV_A;
  context->providerType = type;
  // A card must be present in the named reader; the context is not yet registered, so each failure
  // below simply discards it.
  context->card = SmartCard::inReader(name->reader);
  if (!context->card) {
    return failWith(scard::eNoSmartcard);
  }
  // An empty container part gives a reader-only context with no container: it can enumerate
  // containers but has no key to load.
  if (!name->container.empty()) {
    context->container = context->card->container(name->container);
    if (!context->container) {
      return failWith(NTE_BAD_KEYSET);
    }
  }
  *prov = providers().add(std::move(context));
  return 1;
}

}  // namespace

BOOL acquireCapiContext(HCRYPTPROV* prov, const char* containerUtf8, LPCSTR provider, DWORD type, DWORD flags) {
  if (prov == nullptr) {
    return failWith(ERROR_INVALID_PARAMETER);
  }
  *prov = 0;
  if (type != PROV_RSA_FULL && type != PROV_RSA_AES) {
    return failWith(NTE_PROV_TYPE_NOT_DEF);
  }
  // With no provider name the type picks the default: PROV_RSA_AES gives the AES provider,
  // PROV_RSA_FULL the base provider.
  const char* name = provider != nullptr ? provider : (type == PROV_RSA_AES ? MS_ENH_RSA_AES_PROV_A : MS_DEF_PROV_A);
  // The smart-card name is checked before the software list, which does not hold it; card contexts
  // apply their own flag rules.
  if (std::string_view(name) == MS_SCARD_PROV_A) {
    return acquireCardContext(prov, containerUtf8, type, flags);
  }
  if (!isCapiProviderName(name)) {
    return failWith(NTE_KEYSET_NOT_DEF);
  }
  // Flags are checked only after the name, so an unknown provider reports NTE_KEYSET_NOT_DEF even
  // when the flags are bad too.
  if ((flags & ~(CRYPT_NEWKEYSET | CRYPT_MACHINE_KEYSET | CRYPT_SILENT | CRYPT_VERIFYCONTEXT)) != 0) {
    return failWith(NTE_BAD_FLAGS);
  }
  auto context = std::make_shared<CapiProvider>();
  context->providerName = name;
  context->providerType = type;
  // A verify context gets no container and no key: CryptGetUserKey then fails with NTE_NO_KEY and
  // CryptImportKey with ERROR_INVALID_PARAMETER.
  if ((flags & CRYPT_VERIFYCONTEXT) != CRYPT_VERIFYCONTEXT) {
    // With no container name, the current user's name serves as the container name.
    const std::string containerName = containerUtf8 != nullptr ? containerUtf8 : UserIdentity::current().name;
    context->container = KeyContainer::locate(KeyProviderKind::capi, (flags & CRYPT_MACHINE_KEYSET) != 0, containerName);
    if (!context->container) {
      return failWith(NTE_BAD_KEYSET_PARAM);
    }
    if ((flags & CRYPT_NEWKEYSET) != 0) {
      // A new key set starts empty; key stays null until a key is imported into it.
      const DWORD made = context->container->createEmpty();
      if (made != ERROR_SUCCESS) {
        return failWith(made);
      }
    } else if (!context->container->exists()) {
      return failWith(NTE_BAD_KEYSET);
    } else {
      // A key file that is refused is refused now, with its reason, not at the key's first use.
      std::string refused;
      context->key = context->container->load(&refused);
      // Only a non-empty refusal text fails here; a container that loads no key without giving a
      // reason still succeeds, and key stays null.
      if (!refused.empty()) {
        setLastErrorDetail(std::move(refused));
        return failWith(NTE_PERM);
      }
    }
  }
  *prov = providers().add(std::move(context));
  return 1;
}

BOOL CryptAcquireContextA(HCRYPTPROV* prov, LPCSTR container, LPCSTR provider, DWORD type, DWORD flags) {
  if (!enterFunction("CryptAcquireContextA")) {
    return 0;
  }
  // Container names are ANSI here and UTF-8 in the key storage.
  const std::string name = container != nullptr ? Utf16ToUtf8(AnsiToUtf16(container)) : std::string();
  // A null container stays null rather than becoming an empty string, so the user-name default
  // still applies; the provider name is passed on unconverted.
  return acquireCapiContext(prov, container != nullptr ? name.c_str() : nullptr, provider, type, flags);
}

BOOL CryptAcquireContextW(HCRYPTPROV* prov, LPCWSTR container, LPCWSTR provider, DWORD type, DWORD flags) {
  if (!enterFunction("CryptAcquireContextW")) {
    return 0;
  }
  const std::string containerName = container != nullptr ? Utf16ToUtf8(container) : std::string();
  const std::string providerName = provider != nullptr ? Utf16ToUtf8(provider) : std::string();
  // Each name is converted only when present, keeping null apart from empty for the defaults in
  // acquireCapiContext.
  return acquireCapiContext(prov, container != nullptr ? containerName.c_str() : nullptr,
                            provider != nullptr ? providerName.c_str() : nullptr, type, flags);
}

BOOL CryptReleaseContext(HCRYPTPROV prov, DWORD flags) {
  if (!enterFunction("CryptReleaseContext")) {
    return 0;
  }
  if (flags != 0) {
    return failWith(NTE_BAD_FLAGS);
  }
  // Only the provider handle is dropped; keys and hashes made from it hold their own shared_ptr to
  // the context and keep it usable until they are destroyed.
  return providers().remove(prov) ? 1 : failWith(ERROR_INVALID_HANDLE);
}

BOOL CryptGetProvParam(HCRYPTPROV prov, DWORD param, BYTE* data, DWORD* length, DWORD flags) {
  if (!enterFunction("CryptGetProvParam")) {
    return 0;
  }
  const std::shared_ptr<CapiProvider> provider = findCapiProvider(prov);
  if (!provider) {
    return 0;
  }
  switch (param) {
    case PP_ENUMCONTAINERS: {
      // The enumeration cursor lives in the shared context, and the lock keeps concurrent
      // enumerations from interleaving their updates.
      std::lock_guard lock(provider->mutex);
      if (!provider->card) {
        return failWith(NTE_BAD_TYPE);
      }
      // CRYPT_FIRST takes a snapshot of the card's container list and rewinds; later calls walk
      // that snapshot, not the live card.
      if ((flags & CRYPT_FIRST) != 0) {
        provider->listedContainers = provider->card->containers();
        provider->nextListed = 0;
      }
      if (provider->nextListed >= provider->listedContainers.size()) {
        return failWith(ERROR_NO_MORE_ITEMS);
      }
      const std::string& next = provider->listedContainers[provider->nextListed];
      std::vector<BYTE> name(next.begin(), next.end());
      name.push_back(0);
      if (!answer(name, data, length)) {
        return 0;
      }
      // The cursor moves only after a name was copied out, so a size query (data null) or an
      // ERROR_MORE_DATA failure returns the same name on the next call.
      if (data != nullptr) {
        ++provider->nextListed;
      }
      return 1;
    }
    case PP_NAME: {
      // Names go out NUL-terminated, so the reported length counts the terminator.
      std::vector<BYTE> name(provider->providerName.begin(), provider->providerName.end());
      name.push_back(0);
      return answer(name, data, length);
    }
    case PP_PROVTYPE:
      return answer(dwordBytes(provider->providerType), data, length);
    default:
      return failWith(NTE_BAD_TYPE);
  }
}

BOOL CryptSetProvParam(HCRYPTPROV prov, DWORD param, const BYTE* data, DWORD flags) {
  if (!enterFunction("CryptSetProvParam")) {
    return 0;
  }
  const std::shared_ptr<CapiProvider> provider = findCapiProvider(prov);
  if (!provider) {
    return 0;
  }
  // Only the key-exchange PIN of a card context is supported; any other parameter, or a software
  // context, gets NTE_BAD_TYPE.
  if (param != PP_KEYEXCHANGE_PIN || !provider->card) {
    return failWith(NTE_BAD_TYPE);
  }
  if (flags != 0 || data == nullptr) {
    return failWith(flags != 0 ? NTE_BAD_FLAGS : ERROR_INVALID_PARAMETER);
  }
  // Cards keep their PINs in UTF-8.
  std::string pin = Utf16ToUtf8(AnsiToUtf16(reinterpret_cast<const char*>(data)));
  const DWORD verified = provider->card->verifyPin(pin);
  // The PIN copy is wiped as soon as the card has checked it, whether the check passed or not.
  OPENSSL_cleanse(pin.data(), pin.size());
  return verified == ERROR_SUCCESS ? 1 : failWith(verified);
}

BOOL CryptEnumProvidersA(DWORD index, DWORD* reserved, DWORD flags, DWORD* type, LPSTR name, DWORD* length) {
  if (!enterFunction("CryptEnumProvidersA")) {
    return 0;
  }
  if (reserved != nullptr || flags != 0) {
    return failWith(ERROR_INVALID_PARAMETER);
  }
  // Valid indexes are 0 through 4; the first index past them ends enumeration with
  // ERROR_NO_MORE_ITEMS.
  if (index >= allProviderNames.size()) {
    return failWith(ERROR_NO_MORE_ITEMS);
  }
  // Every listed provider reports PROV_RSA_FULL as its type, the AES provider included.
  if (type != nullptr) {
    *type = PROV_RSA_FULL;
  }
  const std::string_view provider = allProviderNames[index];
  std::vector<BYTE> text(provider.begin(), provider.end());
  text.push_back(0);
  return answer(text, reinterpret_cast<BYTE*>(name), length);
}

BOOL CryptGetUserKey(HCRYPTPROV prov, DWORD keySpec, HCRYPTKEY* key) {
  if (!enterFunction("CryptGetUserKey")) {
    return 0;
  }
  const std::shared_ptr<CapiProvider> provider = findCapiProvider(prov);
  if (!provider || key == nullptr) {
    return provider ? failWith(ERROR_INVALID_PARAMETER) : 0;
  }
  // Either spec is accepted, but loadKey returns the container's single key, so both specs give
  // the same key and differ only in keySpec.
  if (keySpec != AT_KEYEXCHANGE && keySpec != AT_SIGNATURE) {
    return failWith(NTE_BAD_KEY);
  }
  std::lock_guard lock(provider->mutex);
  EVP_PKEY* pkey = provider->loadKey();
  // The up_ref gives the new handle its own reference, so destroying the key handle does not free
  // the provider's cached key.
  if (pkey == nullptr || EVP_PKEY_up_ref(pkey) != 1) {
    return failWith(NTE_NO_KEY);
  }
  *key = keys().add(std::make_shared<CapiKey>(CapiKey{provider, mivera::EvpPkeyPtr(pkey), keySpec}));
  return 1;
}

BOOL CryptGetKeyParam(HCRYPTKEY key, DWORD param, BYTE* data, DWORD* length, DWORD /*flags*/) {
  if (!enterFunction("CryptGetKeyParam")) {
    return 0;
  }
  const std::shared_ptr<CapiKey> k = keys().find(key);
  if (!k) {
    return failWith(ERROR_INVALID_HANDLE);
  }
  switch (param) {
    case KP_KEYLEN:
      return answer(dwordBytes(static_cast<DWORD>(keyBits(k->key.get()))), data, length);
    case KP_ALGID:
      // The algorithm id follows keySpec alone, not anything stored in the key.
      return answer(dwordBytes(k->keySpec == AT_SIGNATURE ? CALG_RSA_SIGN : CALG_RSA_KEYX), data, length);
    case KP_CERTIFICATE: {
      const CapiProvider& provider = *k->provider;
      std::optional<std::vector<BYTE>> der;
      // Only card contexts with a container have certificates; a software or reader-only context
      // fails with the no-certificate code.
      if (provider.card && provider.container) {
        der = provider.card->certificate(provider.container->name());
      }
      return der ? answer(*der, data, length) : failWith(scard::eNoSuchCertificate);
    }
    default:
      return failWith(NTE_BAD_TYPE);
  }
}

BOOL CryptDestroyKey(HCRYPTKEY key) {
  if (!enterFunction("CryptDestroyKey")) {
    return 0;
  }
  return keys().remove(key) ? 1 : failWith(ERROR_INVALID_HANDLE);
}

BOOL CryptExportKey(HCRYPTKEY key, HCRYPTKEY exportKey, DWORD blobType, DWORD flags, BYTE* data, DWORD* length) {
  if (!enterFunction("CryptExportKey")) {
    return 0;
  }
  const std::shared_ptr<CapiKey> k = keys().find(key);
  if (!k) {
    return failWith(ERROR_INVALID_HANDLE);
  }
  // Only a plain public-key blob is exported; a wrong blob type is reported first, a nonzero
  // export key or flags second.
  if (exportKey != 0 || flags != 0 || blobType != PUBLICKEYBLOB) {
    return failWith(blobType != PUBLICKEYBLOB ? NTE_BAD_TYPE : NTE_BAD_FLAGS);
  }
  const std::optional<std::vector<BYTE>> blob =
      publicKeyBlob(k->key.get(), k->keySpec == AT_SIGNATURE ? CALG_RSA_SIGN : CALG_RSA_KEYX);
  return blob ? answer(*blob, data, length) : failWith(NTE_BAD_KEY);
}

BOOL CryptImportKey(HCRYPTPROV prov, const BYTE* data, DWORD length, HCRYPTKEY importKey, DWORD /*flags*/,
                    HCRYPTKEY* key) {
  if (!enterFunction("CryptImportKey")) {
    return 0;
  }
  const std::shared_ptr<CapiProvider> provider = findCapiProvider(prov);
  if (!provider) {
    return 0;
  }
  // Import needs a container to store into, so verify contexts are refused here; flags are
  // ignored.
  if (importKey != 0 || key == nullptr || !provider->container) {
    return failWith(ERROR_INVALID_PARAMETER);
  }
  mivera::EvpPkeyPtr imported = keyFromPrivateKeyBlob(data, length);
  if (!imported) {
    return failWith(NTE_BAD_DATA);
  }
  // BLOBHEADER holds the ALG_ID at bytes 4 and 5, little-endian; CALG_RSA_SIGN there makes an
  // AT_SIGNATURE key, anything else, or a blob shorter than 8 bytes, an AT_KEYEXCHANGE key.
  const DWORD keySpec = length >= 8 && data[4] == (CALG_RSA_SIGN & 0xFF) && data[5] == (CALG_RSA_SIGN >> 8)
                            ? AT_SIGNATURE
                            : AT_KEYEXCHANGE;
  std::lock_guard lock(provider->mutex);
  // The key is stored before any handle is made, so a failed store leaves the cached key and the
  // handle table unchanged.
  const DWORD stored = provider->container->store(imported.get(), true);
  if (stored != ERROR_SUCCESS) {
    return failWith(stored);
  }
  // A second reference lets the provider's cache and the new key handle each release their own.
  if (EVP_PKEY_up_ref(imported.get()) != 1) {
    return failWith(NTE_NO_MEMORY);
  }
  // Replacing the cache makes later CryptGetUserKey and CryptSignHashA calls on this context use
  // the imported key.
  provider->key.reset(imported.get());
  *key = keys().add(std::make_shared<CapiKey>(CapiKey{provider, std::move(imported), keySpec}));
  return 1;
}

BOOL CryptCreateHash(HCRYPTPROV prov, ALG_ID algorithm, HCRYPTKEY key, DWORD flags, HCRYPTHASH* hash) {
  if (!enterFunction("CryptCreateHash")) {
    return 0;
  }
  std::shared_ptr<CapiProvider> provider = findCapiProvider(prov);
  if (!provider) {
    return 0;
  }
  // Keyed hashes and flags are not supported; the first bad argument in the order key, flags, hash
  // pointer names the error.
  if (key != 0 || flags != 0 || hash == nullptr) {
    return failWith(key != 0 ? NTE_BAD_KEY : flags != 0 ? NTE_BAD_FLAGS : ERROR_INVALID_PARAMETER);
  }
  if (hashAlgorithm(algorithm) == nullptr) {
    return failWith(NTE_BAD_ALGID);
  }
  *hash = hashes().add(std::make_shared<CapiHash>(CapiHash{std::move(provider), algorithm, {}}));
  return 1;
}

BOOL CryptSetHashParam(HCRYPTHASH hash, DWORD param, const BYTE* data, DWORD flags) {
  if (!enterFunction("CryptSetHashParam")) {
    return 0;
  }
  const std::shared_ptr<CapiHash> h = hashes().find(hash);
  if (!h) {
    return failWith(ERROR_INVALID_HANDLE);
  }
  if (param != HP_HASHVAL || flags != 0 || data == nullptr) {
    return failWith(param != HP_HASHVAL ? NTE_BAD_TYPE : flags != 0 ? NTE_BAD_FLAGS : ERROR_INVALID_PARAMETER);
  }
  // Copies exactly the algorithm's size from data, e.g. 32 bytes for CALG_SHA_256, replacing any
  // earlier value; the algorithm was checked at creation, so the lookup is not null.
  h->value.assign(data, data + hashAlgorithm(h->algorithm)->size);
  return 1;
}

BOOL CryptSignHashA(HCRYPTHASH hash, DWORD keySpec, LPCSTR /*description*/, DWORD flags, BYTE* signature,
                    DWORD* length) {
  if (!enterFunction("CryptSignHashA")) {
    return 0;
  }
  const std::shared_ptr<CapiHash> h = hashes().find(hash);
  if (!h) {
    return failWith(ERROR_INVALID_HANDLE);
  }
  if ((flags & ~CRYPT_NOHASHOID) != 0) {
    return failWith(NTE_BAD_FLAGS);
  }
  if (keySpec != AT_KEYEXCHANGE && keySpec != AT_SIGNATURE) {
    return failWith(NTE_BAD_KEY);
  }
  // Signing requires a value that was set through HP_HASHVAL first.
  if (h->value.empty()) {
    return failWith(NTE_BAD_HASH_STATE);
  }
  if (length == nullptr) {
    return failWith(ERROR_INVALID_PARAMETER);
  }
  std::lock_guard lock(h->provider->mutex);
  EVP_PKEY* key = h->provider->loadKey();
  if (key == nullptr) {
    return failWith(NTE_NO_KEY);
  }
  // The result size comes from the key alone, so a size query needs no signing.
  const DWORD size = static_cast<DWORD>(signatureUnit(key));
  // A null buffer is a size query and succeeds; a short buffer fails with ERROR_MORE_DATA; both
  // report the size needed.
  if (signature == nullptr || *length < size) {
    const DWORD room = *length;
    *length = size;
    return signature == nullptr ? 1 : (room < size ? failWith(ERROR_MORE_DATA) : 1);
  }
  const HashAlgorithm& algorithm = *hashAlgorithm(h->algorithm);
  // Records the algorithm, flags and hash value in hex as this function's last observation,
  // replacing any earlier one.
  FaultTable::instance().observe("CryptSignHashA", std::to_string(h->algorithm) + ":" + std::to_string(flags) + ":" +
                                                       bytesToHex(h->value.data(), h->value.size()));
  // With CRYPT_NOHASHOID, or for the SSL3 pair that has no digest, the value is signed without a
  // DigestInfo prefix.
  const bool withoutOid = (flags & CRYPT_NOHASHOID) != 0 || algorithm.digest == nullptr;
  const std::optional<std::vector<BYTE>> sig =
      signRsaPkcs1(key, withoutOid ? nullptr : algorithm.digest(), h->value);
  if (!sig) {
    return failWith(NTE_BAD_SIGNATURE);
  }
  // OpenSSL produces the signature big-endian; it is written reversed, least significant byte
  // first.
  std::reverse_copy(sig->begin(), sig->end(), signature);
  *length = static_cast<DWORD>(sig->size());
  return 1;
}

BOOL CryptDestroyHash(HCRYPTHASH hash) {
  if (!enterFunction("CryptDestroyHash")) {
    return 0;
  }
  return hashes().remove(hash) ? 1 : failWith(ERROR_INVALID_HANDLE);
}

BOOL CryptDecrypt(HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, BYTE* data, DWORD* length) {
  if (!enterFunction("CryptDecrypt")) {
    return 0;
  }
  const std::shared_ptr<CapiKey> k = keys().find(key);
  if (!k) {
    return failWith(ERROR_INVALID_HANDLE);
  }
  // Only a single final block with no hash and no flags is decrypted; bad flags are named ahead of
  // any other bad argument.
  if (hash != 0 || flags != 0 || final == 0 || data == nullptr || length == nullptr) {
    return failWith(flags != 0 ? NTE_BAD_FLAGS : ERROR_INVALID_PARAMETER);
  }
  // The ciphertext must be exactly one block of the size signatureUnit gives for the key.
  if (*length != static_cast<DWORD>(signatureUnit(k->key.get()))) {
    return failWith(NTE_BAD_LEN);
  }
  std::vector<BYTE> input(data, data + *length);
  // The caller's ciphertext is little-endian; reversing it gives OpenSSL the big-endian form it
  // expects.
  std::reverse(input.begin(), input.end());
  std::optional<std::vector<BYTE>> plain = decryptRsa(k->key.get(), input, RSA_PKCS1_PADDING);
  if (!plain) {
    return failWith(NTE_BAD_DATA);
  }
  // The plaintext overwrites the ciphertext in place and fits, because PKCS#1 v1.5 padding takes
  // at least 11 bytes of the block; the temporary copy is then wiped.
  std::copy(plain->begin(), plain->end(), data);
  *length = static_cast<DWORD>(plain->size());
  OPENSSL_cleanse(plain->data(), plain->size());
  return 1;
}

}  // namespace qel::wincrypt
