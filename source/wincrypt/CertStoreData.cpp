/*
 * Keeps the contexts of a directory-backed certificate store in memory. resync lists the
 * certificate files, sorts them, decodes each one and swaps in the whole list under the mutex,
 * releasing the store's references to the old contexts. next hands out references by position in
 * that list. add writes a file named by the thumbprint and then resyncs to find the new context.
 * notify starts a single StoreWatch on its first call, and the watch's callback sets every
 * registered event; cancel unregisters an event.
 */
#include "wincrypt/CertStoreData.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <system_error>

#include "pal/FileSystem.h"
#include "pal/Text.h"
#include "util/OsSync.h"
#include "x509/OpenSslSupport.h"

namespace qel::wincrypt {
namespace {

bool isCertificateFile(const std::string& name) {
  const std::string extension = x509::fileExtension(name);
  // Names starting with '.' are skipped whatever their extension.
  return name.front() != '.' && (extension == "der" || extension == "cer" || extension == "crt" || extension == "pem");
}

// The DER of the file's certificate (DER or PEM); empty when it holds none.
std::string certificateDer(const std::string& path) {
  std::string content;
  try {
    content = fs::readFile(path);
  } catch (const std::exception&) {
    return {};
  }
  const unsigned char* p = reinterpret_cast<const unsigned char*>(content.data());
  mivera::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(content.size())));
  // DER is tried first, then PEM, which yields the first PEM certificate in the file.
  if (!cert) {
    const mivera::BioPtr bio(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    cert.reset(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  }
  // Clears the errors left by the failed attempts. A file holding neither form yields an empty
  // string, which CertContextData::create rejects.
  ERR_clear_error();
  return x509::toDer<X509>(cert.get(), i2d_X509);
}

std::string hexOf(const std::array<BYTE, 20>& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (const BYTE b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  return out;
}

}  // namespace

CertStoreData::CertStoreData(std::string directory, std::vector<std::string> keyDirectories)
    : directory_(std::move(directory)), keyDirectories_(std::move(keyDirectories)) {}

CertStoreData::~CertStoreData() {
  // The watch goes first, before the events and contexts its callback reaches.
  watch_.reset();
  dropContexts();
}

void CertStoreData::dropContexts() {
  for (CertContextData* context : contexts_) {
    context->release();
  }
  contexts_.clear();
}

void CertStoreData::resync() {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code overloads make a missing or unreadable directory give an empty store instead of
  // throwing.
  for (const auto& entry : std::filesystem::directory_iterator(directory_, ec)) {
    const std::string name = entry.path().filename().string();
    if (isCertificateFile(name) && entry.is_regular_file(ec)) {
      names.push_back(name);
    }
  }
  // Sorting gives a stable enumeration order across resyncs.
  std::sort(names.begin(), names.end());
  std::vector<CertContextData*> contexts;
  for (const std::string& name : names) {
    const std::string path = directory_ + '/' + name;
    const std::string der = certificateDer(path);
    // Reading and decoding happen outside the mutex. The sidecar base is the path without its
    // extension: "/s/ab.der" gives "/s/ab".
    CertContextData* context =
        CertContextData::create(reinterpret_cast<const BYTE*>(der.data()), der.size(),
                                path.substr(0, path.size() - x509::fileExtension(name).size() - 1), handle_);
    if (context != nullptr) {
      contexts.push_back(context);
    }
  }
  // Only the swap is locked. Callers still holding references from next keep the old contexts
  // alive after the store drops its own.
  std::lock_guard lock(mutex_);
  dropContexts();
  contexts_ = std::move(contexts);
}

CertContextData* CertStoreData::next(const CertContextData* previous) {
  std::lock_guard lock(mutex_);
  std::size_t index = 0;
  if (previous != nullptr) {
    const auto it = std::find(contexts_.begin(), contexts_.end(), previous);
    if (it == contexts_.end()) {
      return nullptr;
    }
    // The position is found by pointer, so after a resync a context from the old list is not found
    // and enumeration ends.
    index = static_cast<std::size_t>(it - contexts_.begin()) + 1;
  }
  if (index >= contexts_.size()) {
    return nullptr;
  }
  // This reference belongs to the caller and is released by CertFreeCertificateContext or by the
  // next CertEnumCertificatesInStore.
  contexts_[index]->addRef();
  return contexts_[index];
}

CertContextData* CertStoreData::add(const BYTE* encoded, DWORD length, DWORD* error) {
  // The bytes are decoded only to validate them and get the thumbprint; the temporary context is
  // released right away.
  CertContextData* decoded = CertContextData::create(encoded, length);
  if (decoded == nullptr) {
    *error = CRYPT_E_ASN1_BADTAG;
    return nullptr;
  }
  const std::string name = hexOf(decoded->sha1());
  decoded->release();
  try {
    std::filesystem::create_directories(directory_);
    // The same certificate always maps to the same name, so adding it again replaces its file
    // instead of creating a duplicate.
    fs::replaceFile(directory_ + '/' + name + ".der", encoded, length);
  } catch (const std::exception&) {
    *error = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  // After the re-read, the new context is found by thumbprint; CRYPT_E_NOT_FOUND results if the
  // written file does not come back as a certificate.
  resync();
  std::lock_guard lock(mutex_);
  for (CertContextData* context : contexts_) {
    if (hexOf(context->sha1()) == name) {
      context->addRef();
      return context;
    }
  }
  *error = CRYPT_E_NOT_FOUND;
  return nullptr;
}

DWORD CertStoreData::notify(OsHandle event) {
  std::lock_guard lock(mutex_);
  if (!watch_) {
    try {
      // The watch is created at most once, on the first notify. ENOENT and ENOTDIR map to
      // ERROR_FILE_NOT_FOUND, other failures to ERROR_ACCESS_DENIED, and the event is registered
      // only once a watch exists.
      watch_ = std::make_unique<StoreWatch>(directory_, keyDirectories_, [this] { signalEvents(); });
    } catch (const std::system_error& e) {
      return e.code().value() == ENOENT || e.code().value() == ENOTDIR ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
    }
  }
  // A set, so registering the same event twice leaves one entry.
  events_.insert(event);
  return ERROR_SUCCESS;
}

void CertStoreData::cancel(OsHandle event) {
  std::lock_guard lock(mutex_);
  events_.erase(event);
}

void CertStoreData::signalEvents() {
  std::lock_guard lock(mutex_);
  for (const OsHandle event : events_) {
    OsSetEvent(event);
  }
}

}  // namespace qel::wincrypt
