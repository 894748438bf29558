// A system store opened by CertOpenStore: its directory, the certificates read from it (in
// store order: file names in byte order; files .der, .cer, .crt and .pem holding one DER
// or PEM certificate), re-read by resync, and the events set on every change of it or of
// the key directories of its location and those above them up to the key storage's root (a
// key that comes or goes, or a directory whose mode changes whether its keys may be read,
// changes which certificate has a usable key as much as a certificate that comes or goes).
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "util/OsHandle.h"
#include "wincrypt/CertContextData.h"
#include "wincrypt/StoreWatch.h"

namespace qel::wincrypt {

class CertStoreData {
 public:
  // Empty until the first resync.
  CertStoreData(std::string directory, std::vector<std::string> keyDirectories);
  CertStoreData(const CertStoreData&) = delete;
  CertStoreData& operator=(const CertStoreData&) = delete;
  ~CertStoreData();

  // The handle that stands for the store in its contexts.
  void setHandle(HCERTSTORE handle) { handle_ = handle; }
  void resync();
  // The certificate after previous (null: the first), with a reference for the caller; null
  // at the end or when previous is no longer in the store.
  CertContextData* next(const CertContextData* previous);
  // Writes the certificate as "<SHA-1 in hex>.der" (replacing a file of that name) and
  // re-reads the store; the new context with a reference, or null with the error code.
  CertContextData* add(const BYTE* encoded, DWORD length, DWORD* error);
  // Errors as GetLastError codes (0: done).
  DWORD notify(OsHandle event);
  void cancel(OsHandle event);

 private:
  void signalEvents();
  void dropContexts();

  std::string directory_;
  std::vector<std::string> keyDirectories_;
  HCERTSTORE handle_ = nullptr;
  std::mutex mutex_;
  std::vector<CertContextData*> contexts_;
  std::set<OsHandle> events_;
  std::unique_ptr<StoreWatch> watch_;
};

}  // namespace qel::wincrypt
