// The CNG library of the key storage (libqelncrypt.so): the CNG functions that programs
// load by name, over the key containers of the "cng" provider kind.
//
// Providers: "Microsoft Software Key Storage Provider" (keys in the key storage) and
// "Microsoft Smart Card Key Storage Provider" (the keys on the cards in readers, named
// "\\.\<reader>\<container>", SmartCard.h).
// Keys are RSA or ECDSA on P-256, P-384 and P-521; signing and decryption run with OpenSSL.
// Handles are numbers that the library checks; buffers it hands out are freed with
// NCryptFreeBuffer. Beside the CNG functions the library exports its test controls
// (QelNCrypt*), and the entry by which the program tells it whom a thread acts for.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "util/CodePage.h"
#include "wincrypt/ErrorDetail.h"
#include "wincrypt/FaultTable.h"
#include "wincrypt/HandleTable.h"
#include "wincrypt/KeyBlobs.h"
#include "wincrypt/KeyContainer.h"
#include "wincrypt/KeyCrypto.h"
#include "wincrypt/SmartCard.h"
#include "wincrypt/WinCrypt.h"

using namespace qel::wincrypt;

namespace {

// Chooses where a provider handle finds its keys. Software providers use the key storage,
// honouring the machine-key flag. Smart-card providers use the cards in readers.
enum class ProviderKind { software, smartCard };

// State behind a provider handle. Only its kind is kept, so copying a Provider is enough to hand
// out a second, independent handle.
struct Provider {
  ProviderKind kind;
};

// State behind a key handle. The first constructor sets finalized from whether a key was passed.
// Opened keys arrive with their key and start finalized. Keys from NCryptCreatePersistedKey arrive
// with nullptr and stay unfinalized until a blob is set and NCryptFinalizeKey stores it.
struct Key {
  Key(std::shared_ptr<Provider> p, KeyContainer c, qel::mivera::EvpPkeyPtr k, std::u16string a)
      : provider(std::move(p)), container(std::move(c)), key(std::move(k)), finalized(key != nullptr),
        algorithm(std::move(a)) {}
  // A key on a card.
  Key(std::shared_ptr<Provider> p, KeyContainer c, qel::mivera::EvpPkeyPtr k, SmartCard s)
      : Key(std::move(p), std::move(c), std::move(k), std::u16string()) {
    // Delegates with an empty algorithm (opened keys never take a blob), then keeps the card so
    // PIN and certificate requests reach it.
    card.emplace(std::move(s));
  }

  // The key holds its own reference, so the Provider stays alive while the key does, even after
  // the provider handle is freed.
  std::shared_ptr<Provider> provider;
  KeyContainer container;
  std::optional<SmartCard> card;  // of the smart-card provider's keys
  // Null for a created key until NCryptSetProperty gives it a private blob.
  qel::mivera::EvpPkeyPtr key;
  bool finalized;            // opened, or made and written
  std::u16string algorithm;  // of a key being made: "RSA", "ECDSA_P256", ...
  // Taken by every call that reads or changes this key, so concurrent calls on one handle are
  // serialised.
  std::mutex mutex;
};

// Cursor of one NCryptEnumKeys walk. The names are snapshotted on the first call and next indexes
// the one to hand out. The caller holds it as an opaque pointer and frees it with
// NCryptFreeBuffer.
struct EnumState {
  std::vector<std::string> names;
  std::size_t next = 0;
};

// Function-local static, built on first use. Provider handles live in a table of their own, so
// NCryptGetProperty and NCryptFreeObject try the key table first and then this one.
HandleTable<Provider>& providers() {
  static HandleTable<Provider> table(0x4E50);
  return table;
}

HandleTable<Key>& keys() {
  static HandleTable<Key> table(0x4E4B);
  return table;
}

// Memory handed to the caller, freed by NCryptFreeBuffer.
class Buffers {
 public:
  // The block is owned by the map under its own address, so NCryptFreeBuffer can find and free it
  // from the bare pointer. make_unique of an array value-initialises, so the block starts zeroed.
  // The lock covers only the map insertion.
  void* allocate(std::size_t size) {
    auto block = std::make_unique<std::byte[]>(size);
    void* p = block.get();
    std::lock_guard lock(mutex_);
    blocks_.emplace(p, std::move(block));
    return p;
  }
  // Enumeration states are owned the same way, so NCryptFreeBuffer frees them too.
  void* keep(std::unique_ptr<EnumState> state) {
    void* p = state.get();
    std::lock_guard lock(mutex_);
    states_.emplace(p, std::move(state));
    return p;
  }
  // Null for any pointer not made by keep, including blocks from allocate. This lets
  // NCryptEnumKeys reject a foreign state pointer.
  EnumState* state(void* p) {
    std::lock_guard lock(mutex_);
    const auto it = states_.find(p);
    return it != states_.end() ? it->second.get() : nullptr;
  }
  // A pointer is in at most one map, so the sum is 1 when it was known and 0 otherwise. Erasing
  // the unique_ptr releases the memory.
  bool free(void* p) {
    std::lock_guard lock(mutex_);
    return blocks_.erase(p) + states_.erase(p) != 0;
  }

 private:
  std::mutex mutex_;
  std::map<void*, std::unique_ptr<std::byte[]>> blocks_;
  std::map<void*, std::unique_ptr<EnumState>> states_;
};

Buffers& buffers() {
  static Buffers instance;
  return instance;
}

// Zero means success. The helpers below return it so callers can write if (failed = ...) return
// failed.
constexpr SECURITY_STATUS ok = 0;

SECURITY_STATUS status(DWORD code) { return statusOf(code); }

// Counts the call; the injected status when a fault is due.
std::optional<SECURITY_STATUS> fault(const char* function) {
  // Every exported function calls this first. When a fault is due, the function returns the
  // injected status before checking any argument.
  const std::optional<DWORD> injected = FaultTable::instance().enter(function);
  return injected ? std::optional<SECURITY_STATUS>(status(*injected)) : std::nullopt;
}

// A null pointer becomes an empty view, so comparisons against property and algorithm names simply
// fail instead of dereferencing null.
std::u16string_view wide(LPCWSTR text) { return text != nullptr ? std::u16string_view(text) : std::u16string_view(); }

// Copies bytes to the caller (output null: only the size).
SECURITY_STATUS answer(const void* bytes, std::size_t size, BYTE* output, DWORD outputLength, DWORD* result) {
  // Without a place for the size nothing can be answered, not even a size query.
  if (result == nullptr) {
    return status(NTE_INVALID_PARAMETER);
  }
  *result = static_cast<DWORD>(size);
  if (output == nullptr) {
    return ok;
  }
  if (outputLength < size) {
    return status(NTE_BUFFER_TOO_SMALL);
  }
  std::memcpy(output, bytes, size);
  return ok;
}

SECURITY_STATUS answerText(std::u16string_view text, BYTE* output, DWORD outputLength, DWORD* result) {
  // The copy supplies a terminator, which is counted in the size. "RSA" is answered as 4 chars,
  // that is 8 bytes, and an empty text as 2 bytes.
  const std::u16string terminated(text);
  return answer(terminated.c_str(), (terminated.size() + 1) * sizeof(char16_t), output, outputLength, result);
}

// Always answers 4 bytes, the DWORD itself.
SECURITY_STATUS answerDword(DWORD value, BYTE* output, DWORD outputLength, DWORD* result) {
  return answer(&value, sizeof value, output, outputLength, result);
}

// Maps the CNG hash name in padding info to an OpenSSL digest. Any other name gives null, which
// NCryptSignHash treats as an invalid parameter.
const EVP_MD* digestNamed(std::u16string_view name) {
  if (name == BCRYPT_SHA1_ALGORITHM) return EVP_sha1();
  if (name == BCRYPT_SHA256_ALGORITHM) return EVP_sha256();
  if (name == BCRYPT_SHA384_ALGORITHM) return EVP_sha384();
  if (name == BCRYPT_SHA512_ALGORITHM) return EVP_sha512();
  if (name == BCRYPT_MD5_ALGORITHM) return EVP_md5();
  return nullptr;
}

// The text answered for a provider handle's NCRYPT_NAME_PROPERTY.
LPCWSTR providerName(ProviderKind kind) {
  return kind == ProviderKind::software ? MS_KEY_STORAGE_PROVIDER : MS_SMART_CARD_KEY_STORAGE_PROVIDER;
}

// Algorithms other than RSA and EC give an empty text, answered as a lone terminator.
std::u16string algorithmGroup(const EVP_PKEY* key) {
  switch (algorithmOf(key)) {
    case KeyAlgorithm::rsa:
      return NCRYPT_RSA_ALGORITHM_GROUP;
    case KeyAlgorithm::ec:
      return NCRYPT_ECDSA_ALGORITHM_GROUP;
    default:
      return {};
  }
}

// For non-RSA keys the curve is looked up by name. A curve missing from the table gives an empty
// name rather than a failure.
std::u16string algorithmName(const EVP_PKEY* key) {
  if (algorithmOf(key) == KeyAlgorithm::rsa) {
    return BCRYPT_RSA_ALGORITHM;
  }
  const EccCurve* curve = eccCurveByName(curveName(key));
  return curve != nullptr ? curve->ecdsaAlgorithm : u"";
}

// A finalized key of the handle (locked by the caller), or the status to fail with.
SECURITY_STATUS usableKey(NCRYPT_KEY_HANDLE handle, std::shared_ptr<Key>& key) {
  // An unknown handle is NTE_INVALID_HANDLE. A created key with no blob yet, or one not yet
  // finalized, is NTE_BAD_KEY_STATE, so signing, decryption and export need a stored or opened
  // key.
  key = keys().find(handle);
  if (!key) {
    return status(NTE_INVALID_HANDLE);
  }
  return key->finalized && key->key ? ok : status(NTE_BAD_KEY_STATE);
}

// The order of checks matters. The name, the provider handle and the card properties are answered
// before the key-null check, so they work on a created key with no blob. Only the algorithm, group
// and length need key material.
SECURITY_STATUS keyProperty(Key& key, std::u16string_view property, BYTE* output, DWORD outputLength,
                            DWORD* result) {
  std::lock_guard lock(key.mutex);
  if (property == NCRYPT_NAME_PROPERTY) {
    return answerText(Utf8ToUtf16(key.container.name()), output, outputLength, result);
  }
  if (property == NCRYPT_PROVIDER_HANDLE_PROPERTY) {
    // A handle of its own, which the caller frees.
    if (output != nullptr && outputLength >= sizeof(NCRYPT_PROV_HANDLE)) {
      // A copy of the Provider under a fresh handle, independent of the caller's own provider
      // handle. Freeing one leaves the other valid.
      const NCRYPT_PROV_HANDLE provider = providers().add(std::make_shared<Provider>(*key.provider));
      return answer(&provider, sizeof provider, output, outputLength, result);
    }
    const NCRYPT_PROV_HANDLE none = 0;
    return answer(&none, sizeof none, output, outputLength, result);
  }
  if (key.card && property == NCRYPT_CERTIFICATE_PROPERTY) {
    // Read from the card on each request. A container with no certificate gives NTE_NOT_FOUND.
    const std::optional<std::vector<BYTE>> der = key.card->certificate(key.container.name());
    return der ? answer(der->data(), der->size(), output, outputLength, result) : status(NTE_NOT_FOUND);
  }
  if (key.card && property == NCRYPT_SCARD_PIN_INFO) {
    // Zero-filled, with only the PIN type written at its offset. Every other byte of the answer
    // stays zero.
    std::array<BYTE, pinInfoSize> info{};
    const DWORD type = key.card->pinType();
    std::memcpy(info.data() + pinInfoTypeOffset, &type, sizeof type);
    return answer(info.data(), info.size(), output, outputLength, result);
  }
  if (!key.key) {
    return status(NTE_BAD_KEY_STATE);
  }
  if (property == NCRYPT_ALGORITHM_GROUP_PROPERTY) {
    return answerText(algorithmGroup(key.key.get()), output, outputLength, result);
  }
  if (property == NCRYPT_ALGORITHM_PROPERTY) {
    return answerText(algorithmName(key.key.get()), output, outputLength, result);
  }
  if (property == NCRYPT_LENGTH_PROPERTY) {
    // The key's size in bits.
    return answerDword(static_cast<DWORD>(keyBits(key.key.get())), output, outputLength, result);
  }
  return status(NTE_NOT_SUPPORTED);
}

// Only allowed before finalizing; once a key is opened or stored its material is fixed. Setting a
// blob twice replaces the earlier key. The caller holds the key's mutex.
SECURITY_STATUS setKeyBlob(Key& key, std::u16string_view property, const BYTE* input, DWORD inputLength) {
  if (key.finalized) {
    return status(NTE_BAD_KEY_STATE);
  }
  qel::mivera::EvpPkeyPtr made;
  // An RSA blob is taken only by a key created as RSA. An RSA blob on an ECDSA key falls through
  // to NTE_BAD_TYPE.
  if (property == BCRYPT_RSAFULLPRIVATE_BLOB && key.algorithm == BCRYPT_RSA_ALGORITHM) {
    made = keyFromRsaFullPrivateBlob(input, inputLength);
  } else if (property == BCRYPT_ECCPRIVATE_BLOB) {
    // The curve comes from the algorithm chosen at creation, e.g. ECDSA_P256. An RSA key given an
    // ECC blob finds no curve and ends in NTE_BAD_DATA.
    const EccCurve* curve = eccCurveByAlgorithm(key.algorithm);
    made = curve != nullptr ? keyFromEccPrivateBlob(input, inputLength, *curve) : nullptr;
  } else {
    return status(NTE_BAD_TYPE);
  }
  if (!made) {
    return status(NTE_BAD_DATA);
  }
  key.key = std::move(made);
  return ok;
}

// The names of the keys on the cards in readers, in reader order.
std::vector<std::string> cardKeyNames() {
  std::vector<std::string> names;
  // A reader whose card cannot be opened is skipped, not reported.
  for (const std::string& reader : SmartCard::readersWithCard()) {
    if (const std::optional<SmartCard> card = SmartCard::inReader(reader)) {
      for (const std::string& container : card->containers()) {
        names.push_back(SmartCard::containerName(reader, container));
      }
    }
  }
  return names;
}

// The card and container of a card key's name.
std::optional<std::pair<SmartCard, KeyContainer>> locateCardKey(std::string_view name) {
  const std::optional<SmartCard::ContainerName> parsed = SmartCard::parseContainerName(name);
  // A name with a reader but no container does not identify a key, so it is refused like an
  // unparsable one.
  if (!parsed || parsed->container.empty()) {
    return std::nullopt;
  }
  std::optional<SmartCard> card = SmartCard::inReader(parsed->reader);
  std::optional<KeyContainer> container = card ? card->container(parsed->container) : std::nullopt;
  if (!container) {
    return std::nullopt;
  }
  return std::make_pair(std::move(*card), std::move(*container));
}

// The container of a key the provider names (the key storage's, or a card's).
// The key of a container to open: NTE_BAD_KEYSET when there is none, NTE_PERM (with the
// reason as the thread's error detail) when its file is refused.
SECURITY_STATUS loadKey(const KeyContainer* container, qel::mivera::EvpPkeyPtr& loaded) {
  // load fills this only when the container's file is refused. An empty reason means no usable
  // key, so it is reported as a missing keyset.
  std::string refused;
  loaded = container != nullptr ? container->load(&refused) : nullptr;
  if (loaded) {
    return ok;
  }
  if (refused.empty()) {
    return status(NTE_BAD_KEYSET);
  }
  setLastErrorDetail(std::move(refused));
  return status(NTE_PERM);
}

// Used only by NCryptEnumKeys, to read each listed key's algorithm. Card names ignore the flags.
// Software names look in the machine store when NCRYPT_MACHINE_KEY_FLAG is set, otherwise the
// user's.
std::optional<KeyContainer> locateKey(const Provider& provider, std::string_view name, DWORD flags) {
  if (provider.kind == ProviderKind::smartCard) {
    std::optional<std::pair<SmartCard, KeyContainer>> found = locateCardKey(name);
    return found ? std::optional<KeyContainer>(std::move(found->second)) : std::nullopt;
  }
  return KeyContainer::locate(KeyProviderKind::cng, (flags & NCRYPT_MACHINE_KEY_FLAG) != 0, name);
}

// The keys of a new NCryptKeyName block, its texts behind it.
NCryptKeyName* keyNameBlock(const std::u16string& name, const std::u16string& algorithm) {
  // One allocation holds the struct followed by both terminated texts, so one NCryptFreeBuffer
  // releases everything. Name "k1" and algorithm "RSA" take sizeof(NCryptKeyName) + 6 + 8 bytes.
  const std::size_t nameBytes = (name.size() + 1) * sizeof(char16_t);
  const std::size_t algorithmBytes = (algorithm.size() + 1) * sizeof(char16_t);
  auto* base = static_cast<BYTE*>(buffers().allocate(sizeof(NCryptKeyName) + nameBytes + algorithmBytes));
  auto* nameText = reinterpret_cast<char16_t*>(base + sizeof(NCryptKeyName));
  auto* algorithmText = reinterpret_cast<char16_t*>(base + sizeof(NCryptKeyName) + nameBytes);
  std::memcpy(nameText, name.c_str(), nameBytes);
  std::memcpy(algorithmText, algorithm.c_str(), algorithmBytes);
  // The flags fields start at zero; NCryptEnumKeys sets dwFlags afterwards.
  auto* keyName = new (base) NCryptKeyName{nameText, algorithmText, 0, 0};
  return keyName;
}

}  // namespace

extern "C" {

// Declared with the function types from WinCrypt.h and default visibility, so these definitions
// are exported under their CNG names and must match those signatures.
__attribute__((visibility("default"))) NCryptFreeObjectFn NCryptFreeObject;
__attribute__((visibility("default"))) NCryptFreeBufferFn NCryptFreeBuffer;
__attribute__((visibility("default"))) NCryptSignHashFn NCryptSignHash;
__attribute__((visibility("default"))) NCryptDecryptFn NCryptDecrypt;
__attribute__((visibility("default"))) NCryptGetPropertyFn NCryptGetProperty;
__attribute__((visibility("default"))) NCryptSetPropertyFn NCryptSetProperty;
__attribute__((visibility("default"))) NCryptOpenStorageProviderFn NCryptOpenStorageProvider;
__attribute__((visibility("default"))) NCryptEnumKeysFn NCryptEnumKeys;
__attribute__((visibility("default"))) NCryptImportKeyFn NCryptImportKey;
__attribute__((visibility("default"))) NCryptCreatePersistedKeyFn NCryptCreatePersistedKey;
__attribute__((visibility("default"))) NCryptFinalizeKeyFn NCryptFinalizeKey;
__attribute__((visibility("default"))) NCryptEnumStorageProvidersFn NCryptEnumStorageProviders;
__attribute__((visibility("default"))) NCryptOpenKeyFn NCryptOpenKey;
__attribute__((visibility("default"))) NCryptExportKeyFn NCryptExportKey;

// Each call makes a new handle, which NCryptFreeObject frees. A null name means the software
// provider; any unknown name is NTE_BAD_PROVIDER.
SECURITY_STATUS NCryptOpenStorageProvider(NCRYPT_PROV_HANDLE* provider, LPCWSTR name, DWORD /*flags*/) {
  if (const auto injected = fault("NCryptOpenStorageProvider")) {
    return *injected;
  }
  if (provider == nullptr) {
    return status(NTE_INVALID_PARAMETER);
  }
  const std::u16string_view wanted = name != nullptr ? wide(name) : std::u16string_view(MS_KEY_STORAGE_PROVIDER);
  ProviderKind kind;
  if (wanted == MS_KEY_STORAGE_PROVIDER) {
    kind = ProviderKind::software;
  } else if (wanted == MS_SMART_CARD_KEY_STORAGE_PROVIDER) {
    kind = ProviderKind::smartCard;
  } else {
    return status(NTE_BAD_PROVIDER);
  }
  *provider = providers().add(std::make_shared<Provider>(Provider{kind}));
  return ok;
}

// Both entries and their names share one block: the array first, then the texts. The returned list
// pointer is the block itself, so NCryptFreeBuffer on it frees all of it. Comments are always
// null.
SECURITY_STATUS NCryptEnumStorageProviders(DWORD* count, NCryptProviderName** list, DWORD /*flags*/) {
  if (const auto injected = fault("NCryptEnumStorageProviders")) {
    return *injected;
  }
  if (count == nullptr || list == nullptr) {
    return status(NTE_INVALID_PARAMETER);
  }
  const std::u16string names[] = {MS_KEY_STORAGE_PROVIDER, MS_SMART_CARD_KEY_STORAGE_PROVIDER};
  constexpr std::size_t n = std::size(names);
  std::size_t size = n * sizeof(NCryptProviderName);
  for (const std::u16string& name : names) {
    size += (name.size() + 1) * sizeof(char16_t);
  }
  auto* base = static_cast<BYTE*>(buffers().allocate(size));
  auto* entries = reinterpret_cast<NCryptProviderName*>(base);
  BYTE* text = base + n * sizeof(NCryptProviderName);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t bytes = (names[i].size() + 1) * sizeof(char16_t);
    std::memcpy(text, names[i].c_str(), bytes);
    new (&entries[i]) NCryptProviderName{reinterpret_cast<char16_t*>(text), nullptr};
    text += bytes;
  }
  *count = static_cast<DWORD>(n);
  *list = entries;
  return ok;
}

// The first call (with *enumState null) snapshots the key names, so keys added later are not seen
// in that walk. Each later call returns the next name, and after the last one the result is
// NTE_NO_MORE_ITEMS. The state lives until NCryptFreeBuffer, and each returned NCryptKeyName is
// freed separately. The scope argument is ignored.
SECURITY_STATUS NCryptEnumKeys(NCRYPT_PROV_HANDLE provider, LPCWSTR /*scope*/, NCryptKeyName** keyName,
                               void** enumState, DWORD flags) {
  if (const auto injected = fault("NCryptEnumKeys")) {
    return *injected;
  }
  const std::shared_ptr<Provider> p = providers().find(provider);
  if (!p) {
    return status(NTE_INVALID_HANDLE);
  }
  if (keyName == nullptr || enumState == nullptr) {
    return status(NTE_INVALID_PARAMETER);
  }
  EnumState* state = *enumState != nullptr ? buffers().state(*enumState) : nullptr;
  // A pointer that is not a live state from this library, such as a freed state or a key-name
  // block, is refused.
  if (*enumState != nullptr && state == nullptr) {
    return status(NTE_INVALID_PARAMETER);
  }
  if (state == nullptr) {
    auto fresh = std::make_unique<EnumState>();
    // The machine-key flag of the first call chooses the software list; later calls' flags do not
    // change the snapshot.
    fresh->names = p->kind == ProviderKind::software
                       ? KeyContainer::list(KeyProviderKind::cng, (flags & NCRYPT_MACHINE_KEY_FLAG) != 0)
                       : cardKeyNames();
    state = fresh.get();
    *enumState = buffers().keep(std::move(fresh));
  }
  if (state->next >= state->names.size()) {
    return status(NTE_NO_MORE_ITEMS);
  }
  // Advanced before the block is built, so each name is handed out once.
  const std::string& name = state->names[state->next++];
  std::u16string algorithm;
  // The algorithm is read by locating and loading the key itself. A name that cannot be located is
  // listed with an empty algorithm.
  if (const std::optional<KeyContainer> container = locateKey(*p, name, flags)) {
    algorithm = algorithmName(container->load().get());
  }
  *keyName = keyNameBlock(Utf8ToUtf16(name), algorithm);
  (*keyName)->dwFlags = flags & NCRYPT_MACHINE_KEY_FLAG;
  return ok;
}

// Success needs a located container whose key loads. Failures come from loadKey: NTE_BAD_KEYSET
// for a missing key, NTE_PERM when the file is refused. The legacy key spec is ignored.
SECURITY_STATUS NCryptOpenKey(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE* key, LPCWSTR name,
                              DWORD /*legacyKeySpec*/, DWORD flags) {
  if (const auto injected = fault("NCryptOpenKey")) {
    return *injected;
  }
  const std::shared_ptr<Provider> p = providers().find(provider);
  if (!p) {
    return status(NTE_INVALID_HANDLE);
  }
  if (key == nullptr || name == nullptr) {
    return status(NTE_INVALID_PARAMETER);
  }
  if (p->kind == ProviderKind::smartCard) {
    std::optional<std::pair<SmartCard, KeyContainer>> found = locateCardKey(Utf16ToUtf8(wide(name)));
    qel::mivera::EvpPkeyPtr loaded;
    // loadKey fails for a null container, so found is set when the lines below dereference it. The
    // card moves into the Key for later PIN and certificate requests.
    if (const SECURITY_STATUS failed = loadKey(found ? &found->second : nullptr, loaded)) {
      return failed;
    }
    *key = keys().add(
        std::make_shared<Key>(p, std::move(found->second), std::move(loaded), std::move(found->first)));
    return ok;
  }
  std::optional<KeyContainer> container =
      KeyContainer::locate(KeyProviderKind::cng, (flags & NCRYPT_MACHINE_KEY_FLAG) != 0, Utf16ToUtf8(wide(name)));
  qel::mivera::EvpPkeyPtr loaded;
  // As above: after success container holds a value. The opened key carries its key, so it starts
  // finalized and takes no blob.
  if (const SECURITY_STATUS failed = loadKey(container ? &*container : nullptr, loaded)) {
    return failed;
  }
  *key = keys().add(std::make_shared<Key>(p, std::move(*container), std::move(loaded), u""));
  return ok;
}

// Only reserves a name. Nothing is written and the key is empty and unfinalized. The caller then
// sets a private blob with NCryptSetProperty and stores it with NCryptFinalizeKey. Only software
// keys of RSA or a known ECDSA curve are accepted.
SECURITY_STATUS NCryptCreatePersistedKey(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE* key, LPCWSTR algorithm,
                                         LPCWSTR name, DWORD /*legacyKeySpec*/, DWORD flags) {
  if (const auto injected = fault("NCryptCreatePersistedKey")) {
    return *injected;
  }
  const std::shared_ptr<Provider> p = providers().find(provider);
  if (!p) {
    return status(NTE_INVALID_HANDLE);
  }
  if (key == nullptr || name == nullptr || algorithm == nullptr) {
    return status(NTE_INVALID_PARAMETER);
  }
  if (p->kind != ProviderKind::software) {
    return status(NTE_NOT_SUPPORTED);
  }
  if (wide(algorithm) != BCRYPT_RSA_ALGORITHM && eccCurveByAlgorithm(wide(algorithm)) == nullptr) {
    return status(NTE_NOT_SUPPORTED);
  }
  std::optional<KeyContainer> container =
      KeyContainer::locate(KeyProviderKind::cng, (flags & NCRYPT_MACHINE_KEY_FLAG) != 0, Utf16ToUtf8(wide(name)));
  if (!container) {
    // A name the key storage cannot place is reported as a bad parameter.
    return status(NTE_INVALID_PARAMETER);
  }
  // An existing key blocks creation unless overwrite is asked. The same flag is needed again at
  // NCryptFinalizeKey, which passes it to store.
  if ((flags & NCRYPT_OVERWRITE_KEY_FLAG) == 0 && container->exists()) {
    return status(NTE_EXISTS);
  }
  *key = keys().add(std::make_shared<Key>(p, std::move(*container), nullptr, std::u16string(wide(algorithm))));
  return ok;
}

SECURITY_STATUS NCryptFinalizeKey(NCRYPT_KEY_HANDLE key, DWORD flags) {
  if (const auto injected = fault("NCryptFinalizeKey")) {
    return *injected;
  }
  const std::shared_ptr<Key> k = keys().find(key);
  if (!k) {
    return status(NTE_INVALID_HANDLE);
  }
  std::lock_guard lock(k->mutex);
  // Keys come from their blobs here: there is no key generation.
  if (k->finalized || !k->key) {
    return status(NTE_BAD_KEY_STATE);
  }
  // On failure finalized stays false, so the caller can fix the cause and finalize again.
  const DWORD stored = k->container.store(k->key.get(), (flags & NCRYPT_OVERWRITE_KEY_FLAG) != 0);
  if (stored != ERROR_SUCCESS) {
    return status(stored);
  }
  k->finalized = true;
  return ok;
}

// Counts the call and offers the fault hook, but always refuses otherwise.
SECURITY_STATUS NCryptImportKey(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE, LPCWSTR, void*, NCRYPT_KEY_HANDLE*,
                                const BYTE*, DWORD, DWORD) {
  if (const auto injected = fault("NCryptImportKey")) {
    return *injected;
  }
  return status(NTE_NOT_SUPPORTED);
}

// A handle is looked up as a key first, then as a provider. Providers answer only their name. A
// null result pointer fails inside answer.
SECURITY_STATUS NCryptGetProperty(NCRYPT_HANDLE object, LPCWSTR property, BYTE* output, DWORD outputLength,
                                  DWORD* result, DWORD /*flags*/) {
  if (const auto injected = fault("NCryptGetProperty")) {
    return *injected;
  }
  if (property == nullptr) {
    return status(NTE_INVALID_PARAMETER);
  }
  if (const std::shared_ptr<Key> k = keys().find(object)) {
    return keyProperty(*k, wide(property), output, outputLength, result);
  }
  if (const std::shared_ptr<Provider> p = providers().find(object)) {
    if (wide(property) == NCRYPT_NAME_PROPERTY) {
      return answerText(providerName(p->kind), output, outputLength, result);
    }
    return status(NTE_NOT_SUPPORTED);
  }
  return status(NTE_INVALID_HANDLE);
}

SECURITY_STATUS NCryptSetProperty(NCRYPT_HANDLE object, LPCWSTR property, const BYTE* input, DWORD inputLength,
                                  DWORD /*flags*/) {
  if (const auto injected = fault("NCryptSetProperty")) {
    return *injected;
  }
  const std::shared_ptr<Key> k = keys().find(object);
  if (!k) {
    // Provider handles exist but take no properties; anything else is an unknown handle.
    return providers().find(object) ? status(NTE_NOT_SUPPORTED) : status(NTE_INVALID_HANDLE);
  }
  // A null input is allowed only with zero length, so a window handle of zero bytes is accepted.
  if (property == nullptr || (input == nullptr && inputLength != 0)) {
    return status(NTE_INVALID_PARAMETER);
  }
  std::lock_guard lock(k->mutex);
  const std::u16string_view name = wide(property);
  if (name == NCRYPT_WINDOW_HANDLE_PROPERTY) {
    // Dialogs have no window here; the handle is taken and not used.
    return inputLength <= sizeof(void*) ? ok : status(NTE_INVALID_PARAMETER);
  }
  if (name == BCRYPT_RSAFULLPRIVATE_BLOB || name == BCRYPT_ECCPRIVATE_BLOB) {
    // Only keys still waiting to be finalized accept these; see setKeyBlob.
    return setKeyBlob(*k, name, input, inputLength);
  }
  // Only card keys take a PIN. For software keys the request falls through to NTE_NOT_SUPPORTED.
  if (name == NCRYPT_SCARD_PIN_ID && k->card) {
    // Wide text with its terminator; cards keep their PINs in UTF-8.
    std::u16string_view text(reinterpret_cast<const char16_t*>(input), inputLength / sizeof(char16_t));
    // An odd byte count drops its last byte (7 bytes give 3 chars), and the PIN ends at the first
    // NUL. Without a terminator all the chars are used.
    text = text.substr(0, text.find(u'\0'));
    std::string pin = Utf16ToUtf8(text);
    const DWORD verified = k->card->verifyPin(pin);
    // The UTF-8 copy of the PIN is wiped whether or not verification passed.
    OPENSSL_cleanse(pin.data(), pin.size());
    return status(verified);
  }
  return status(NTE_NOT_SUPPORTED);
}

SECURITY_STATUS NCryptSignHash(NCRYPT_KEY_HANDLE key, void* paddingInfo, const BYTE* hash, DWORD hashLength,
                               BYTE* signature, DWORD signatureLength, DWORD* result, DWORD flags) {
  if (const auto injected = fault("NCryptSignHash")) {
    return *injected;
  }
  std::shared_ptr<Key> k;
  if (const SECURITY_STATUS s = usableKey(key, k); s != ok) {
    return s;
  }
  if (hash == nullptr || result == nullptr) {
    return status(NTE_INVALID_PARAMETER);
  }
  std::lock_guard lock(k->mutex);
  EVP_PKEY* pkey = k->key.get();
  const Bytes input(hash, hash + hashLength);
  const DWORD padding = flags & (BCRYPT_PAD_PKCS1 | BCRYPT_PAD_PSS | BCRYPT_PAD_NONE);
  const bool rsa = algorithmOf(pkey) == KeyAlgorithm::rsa;
  // ECDSA signatures are r followed by s, each one unit wide; a unit of 32 gives 64 bytes. RSA
  // signatures are one unit.
  const DWORD size = static_cast<DWORD>(rsa ? signatureUnit(pkey) : 2 * signatureUnit(pkey));
  // The size query is answered before the padding is checked, so it succeeds even with flags that
  // signing would refuse.
  if (signature == nullptr) {
    *result = size;
    return ok;
  }
  if (signatureLength < size) {
    return status(NTE_BUFFER_TOO_SMALL);
  }
  std::optional<Bytes> sig;
  if (!rsa) {
    // ECDSA takes no padding flags at all.
    if (padding != 0) {
      return status(NTE_INVALID_PARAMETER);
    }
    sig = signEcdsa(pkey, input);
  } else if (padding == BCRYPT_PAD_PKCS1 && paddingInfo != nullptr) {
    // A null algorithm passes a null digest to signRsaPkcs1. A named one must exist and match the
    // hash length: SHA256 needs a 32-byte hash.
    const LPCWSTR algorithm = static_cast<const BCRYPT_PKCS1_PADDING_INFO*>(paddingInfo)->pszAlgId;
    const EVP_MD* digest = algorithm != nullptr ? digestNamed(wide(algorithm)) : nullptr;
    if (algorithm != nullptr && (digest == nullptr || EVP_MD_get_size(digest) != static_cast<int>(hashLength))) {
      return status(NTE_INVALID_PARAMETER);
    }
    sig = signRsaPkcs1(pkey, digest, input);
  } else if (padding == BCRYPT_PAD_PSS && paddingInfo != nullptr) {
    const auto* pss = static_cast<const BCRYPT_PSS_PADDING_INFO*>(paddingInfo);
    const EVP_MD* digest = pss->pszAlgId != nullptr ? digestNamed(wide(pss->pszAlgId)) : nullptr;
    // PSS always needs a named digest that matches the hash length. The salt length comes from
    // cbSalt.
    if (digest == nullptr || EVP_MD_get_size(digest) != static_cast<int>(hashLength)) {
      return status(NTE_INVALID_PARAMETER);
    }
    sig = signRsaPss(pkey, digest, input, static_cast<int>(pss->cbSalt));
  } else {
    return status(NTE_INVALID_PARAMETER);
  }
  if (!sig) {
    return status(NTE_INVALID_PARAMETER);
  }
  std::copy(sig->begin(), sig->end(), signature);
  *result = static_cast<DWORD>(sig->size());
  return ok;
}

// Only RSA keys decrypt. The padding info is ignored, so the flags alone choose the padding.
SECURITY_STATUS NCryptDecrypt(NCRYPT_KEY_HANDLE key, const BYTE* input, DWORD inputLength, void* /*paddingInfo*/,
                              BYTE* output, DWORD outputLength, DWORD* result, DWORD flags) {
  if (const auto injected = fault("NCryptDecrypt")) {
    return *injected;
  }
  std::shared_ptr<Key> k;
  if (const SECURITY_STATUS s = usableKey(key, k); s != ok) {
    return s;
  }
  if (input == nullptr || result == nullptr) {
    return status(NTE_INVALID_PARAMETER);
  }
  std::lock_guard lock(k->mutex);
  EVP_PKEY* pkey = k->key.get();
  if (algorithmOf(pkey) != KeyAlgorithm::rsa) {
    return status(NTE_NOT_SUPPORTED);
  }
  const DWORD padding = flags & (NCRYPT_PAD_PKCS1_FLAG | NCRYPT_NO_PADDING_FLAG);
  // Exactly one of the two flags must be set: both, neither or any other padding is a bad
  // parameter.
  if (padding != NCRYPT_PAD_PKCS1_FLAG && padding != NCRYPT_NO_PADDING_FLAG) {
    return status(NTE_INVALID_PARAMETER);
  }
  if (output == nullptr) {
    *result = static_cast<DWORD>(signatureUnit(pkey));
    return ok;
  }
  std::optional<Bytes> plain = decryptRsa(pkey, Bytes(input, input + inputLength),
                                          padding == NCRYPT_PAD_PKCS1_FLAG ? RSA_PKCS1_PADDING : RSA_NO_PADDING);
  if (!plain) {
    return status(NTE_INVALID_PARAMETER);
  }
  const SECURITY_STATUS answered = answer(plain->data(), plain->size(), output, outputLength, result);
  // The plaintext is wiped after copying, on success and on a too-small buffer alike.
  OPENSSL_cleanse(plain->data(), plain->size());
  return answered;
}

SECURITY_STATUS NCryptExportKey(NCRYPT_KEY_HANDLE key, NCRYPT_KEY_HANDLE exportKey, LPCWSTR blobType,
                                void* /*parameters*/, BYTE* output, DWORD outputLength, DWORD* result,
                                DWORD /*flags*/) {
  if (const auto injected = fault("NCryptExportKey")) {
    return *injected;
  }
  std::shared_ptr<Key> k;
  if (const SECURITY_STATUS s = usableKey(key, k); s != ok) {
    return s;
  }
  // Only public blobs are exported and no wrapping key is taken.
  if (exportKey != 0 || blobType == nullptr) {
    return status(NTE_INVALID_PARAMETER);
  }
  std::lock_guard lock(k->mutex);
  std::optional<Bytes> blob;
  if (wide(blobType) == BCRYPT_RSAPUBLIC_BLOB) {
    blob = rsaPublicBlob(k->key.get());
  } else if (wide(blobType) == BCRYPT_ECCPUBLIC_BLOB) {
    blob = eccPublicBlob(k->key.get());
  } else {
    return status(NTE_NOT_SUPPORTED);
  }
  // When the helper yields no blob for this key (for example a blob type that does not fit it),
  // the result is NTE_BAD_TYPE.
  return blob ? answer(blob->data(), blob->size(), output, outputLength, result) : status(NTE_BAD_TYPE);
}

SECURITY_STATUS NCryptFreeObject(NCRYPT_HANDLE object) {
  if (const auto injected = fault("NCryptFreeObject")) {
    return *injected;
  }
  // Key handles are tried first. Freeing a provider handle does not invalidate keys opened through
  // it, since each Key keeps its own reference.
  return keys().remove(object) || providers().remove(object) ? ok : status(NTE_INVALID_HANDLE);
}

SECURITY_STATUS NCryptFreeBuffer(void* buffer) {
  if (const auto injected = fault("NCryptFreeBuffer")) {
    return *injected;
  }
  // Null is accepted as a no-op. A pointer that is neither a live block nor a live enumeration
  // state is refused, so freeing twice fails the second time.
  return buffer == nullptr || buffers().free(buffer) ? ok : status(NTE_INVALID_PARAMETER);
}

// ---- The program's side: whom a thread acts for, and what the thread's last call said.

__attribute__((visibility("default"))) void QelNCryptUseProgramUser(CurrentUserSource source) {
  // Forwarded to setCurrentUserSource for the key storage to use.
  setCurrentUserSource(source);
}

// The error detail of the calling thread's last CNG call ("" when it said nothing more); valid
// until the thread's next call.
__attribute__((visibility("default"))) const char* QelNCryptLastErrorDetail() { return lastErrorDetail().c_str(); }

// ---- Controls for tests.

__attribute__((visibility("default"))) void QelNCryptInjectFault(const char* function, DWORD status, int count) {
  // Arms the table that fault() consults on entry to each exported function. The name must match
  // the string that function passes to fault(), e.g. "NCryptSignHash".
  FaultTable::instance().inject(function, status, count);
}

__attribute__((visibility("default"))) unsigned QelNCryptCallCount(const char* function) {
  // Reads the table's count for the name, as recorded when fault() is entered.
  return FaultTable::instance().calls(function);
}

// Clears the fault table's injections and counts.
__attribute__((visibility("default"))) void QelNCryptResetControls() { FaultTable::instance().reset(); }

}  // extern "C"
