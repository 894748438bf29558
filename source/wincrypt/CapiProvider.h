// The CryptoAPI side of the key storage: a provider context (HCRYPTPROV) opened on one key
// container of the RSA providers, or of the smart-card provider on a card (a key container
// or the reader container), with its key loaded when it is first used. The faces and
// CryptAcquireCertificatePrivateKey share these.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "wincrypt/KeyContainer.h"
#include "wincrypt/SmartCard.h"
#include "wincrypt/WinCrypt.h"

namespace qel::wincrypt {

struct CapiProvider {
  std::string providerName;
  DWORD providerType = PROV_RSA_FULL;
  std::optional<KeyContainer> container;  // none for a verify context and a reader container
  std::optional<SmartCard> card;          // the card of the smart-card provider's contexts
  std::mutex mutex;
  mivera::EvpPkeyPtr key;  // loaded on first use, replaced by an import
  std::vector<std::string> listedContainers;  // PP_ENUMCONTAINERS: taken at CRYPT_FIRST
  std::size_t nextListed = 0;

  // The container's key (loaded now when needed); null when it holds none.
  EVP_PKEY* loadKey();
};

// The provider of a handle, or null (with ERROR_INVALID_HANDLE as the last error).
std::shared_ptr<CapiProvider> findCapiProvider(HCRYPTPROV prov);

// What CryptAcquireContextA does, with the container named in UTF-8.
BOOL acquireCapiContext(HCRYPTPROV* prov, const char* containerUtf8, LPCSTR provider, DWORD type, DWORD flags);

// The providers the stand-in has, by name: the CNG key storage providers and the CryptoAPI
// RSA providers (which share one set of containers).
std::optional<KeyProviderKind> providerKindOf(std::u16string_view name);
bool isCapiProviderName(std::string_view name);
bool isSmartCardKeyStorageProvider(std::u16string_view name);

}  // namespace qel::wincrypt
