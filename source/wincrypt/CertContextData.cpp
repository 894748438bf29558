/*
 * Builds certificate contexts from DER bytes and records every live one in a process-wide set, so
 * that a handle passed in from outside can be checked before it is cast back. create decodes the
 * bytes once with OpenSSL and copies the encoding, subject and issuer into the object, so the
 * CERT_CONTEXT and CERT_INFO pointers refer to memory the object owns. It then hashes the encoding
 * with SHA-1 and reads the sidecar files before publishing the context. release takes the context
 * out of the set under the same lock that find takes. The provider information, friendly name and
 * cached key are guarded by the per-context mutex.
 */
#include "wincrypt/CertContextData.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <unordered_set>

#include "pal/FileSystem.h"
#include "pal/Text.h"
#include "util/CodePage.h"
#include "x509/OpenSslSupport.h"

namespace qel::wincrypt {
namespace {

// Seconds between the FILETIME epoch and the Unix epoch; with 10^7 units a second, Unix time 0
// becomes 116444736000000000 units.
constexpr std::int64_t fileTimeEpochOffset = 11644473600;  // seconds from 1601 to 1970
constexpr std::int64_t fileTimeUnitsPerSecond = 10000000;

std::mutex liveLock;
// Addresses of every context created and not yet freed; guarded by liveLock.
std::unordered_set<const CERT_CONTEXT*> live;

std::vector<BYTE> derOf(const X509_NAME* name) {
  const std::string der = x509::toDer<X509_NAME>(name, i2d_X509_NAME);
  return std::vector<BYTE>(der.begin(), der.end());
}

// A time OpenSSL cannot convert becomes a zero FILETIME, and the error queue is cleared so the
// failure is not picked up by a later OpenSSL call.
FILETIME fileTimeOfAsn1(const ASN1_TIME* time) {
  struct tm tm {};
  if (ASN1_TIME_to_tm(time, &tm) != 1) {
    ERR_clear_error();
    return {};
  }
  // ASN1_TIME_to_tm yields UTC fields, so timegm (not mktime) keeps the local time zone out of the
  // result.
  return fileTimeOf(timegm(&tm));
}

// Any exception while reading, such as a missing file, counts as no file.
std::optional<std::string> readText(const std::string& path) {
  try {
    return fs::readFile(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<DWORD> number(const std::string& text) {
  char* end = nullptr;
  errno = 0;
  // Base 0 accepts decimal, 0x hex and leading-zero octal, so the "0x4" that toText writes for
  // Flags reads back as 4, and "010" reads as 8.
  const unsigned long value = std::strtoul(text.c_str(), &end, 0);
  // Rejects empty text, trailing characters such as "12a", an out-of-range errno, and values over
  // 32 bits where unsigned long is wider.
  if (text.empty() || end == nullptr || *end != '\0' || errno != 0 || value > 0xFFFFFFFFUL) {
    return std::nullopt;
  }
  return static_cast<DWORD>(value);
}

}  // namespace

FILETIME fileTimeOf(std::int64_t unixTime) {
  // Example: unixTime 1 gives (1 + 11644473600) * 10^7 = 116444736010000000 units, which are then
  // split into their low and high 32-bit halves.
  const auto units = static_cast<std::uint64_t>((unixTime + fileTimeEpochOffset) * fileTimeUnitsPerSecond);
  return FILETIME{static_cast<DWORD>(units), static_cast<DWORD>(units >> 32)};
}

std::int64_t unixTimeOf(const FILETIME& time) {
  const std::uint64_t units = static_cast<std::uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime;
  // The division truncates, so the sub-second part is dropped before the epoch offset is removed.
  return static_cast<std::int64_t>(units / fileTimeUnitsPerSecond) - fileTimeEpochOffset;
}

std::string KeyProviderInfo::toText() const {
  std::ostringstream out;
  // Flags is written in hex with a 0x prefix, and std::dec is restored so that KeySpec comes out
  // in decimal; number() reads both forms.
  out << "ContainerName=" << Utf16ToUtf8(container) << "\nProvName=" << Utf16ToUtf8(provider)
      << "\nProvType=" << providerType << "\nFlags=0x" << std::hex << flags << std::dec << "\nKeySpec=" << keySpec
      << "\n";
  return out.str();
}

std::optional<KeyProviderInfo> KeyProviderInfo::fromText(const std::string& text) {
  KeyProviderInfo info;
  std::istringstream lines(text);
  // Each line is trimmed. Blank lines, lines starting with '#' and lines without '=' are skipped,
  // unknown keys are ignored, and a repeated key overwrites the earlier value.
  for (std::string line; std::getline(lines, line);) {
    trim(line);
    const auto equals = line.find('=');
    if (line.empty() || line.front() == '#' || equals == std::string::npos) {
      continue;
    }
    std::string key = line.substr(0, equals);
    std::string value = line.substr(equals + 1);
    trim(key);
    trim(value);
    if (key == "ContainerName") {
      info.container = Utf8ToUtf16(value);
    } else if (key == "ProvName") {
      info.provider = Utf8ToUtf16(value);
    } else if (key == "ProvType" || key == "Flags" || key == "KeySpec") {
      // A malformed number in any of the three numeric keys rejects the whole text, not just that
      // field.
      const std::optional<DWORD> n = number(value);
      if (!n) {
        return std::nullopt;
      }
      (key == "ProvType" ? info.providerType : key == "Flags" ? info.flags : info.keySpec) = *n;
    }
  }
  // Container and provider are required; a numeric key that does not appear stays 0.
  if (info.container.empty() || info.provider.empty()) {
    return std::nullopt;
  }
  return info;
}

CertContextData* CertContextData::create(const BYTE* encoded, std::size_t length, std::string sidecarBase,
                                         HCERTSTORE store) {
  // The upper bound keeps the length representable both as the long that d2i_X509 takes and as the
  // DWORD stored in cbCertEncoded.
  if (encoded == nullptr || length == 0 || length > 0x7FFFFFFF) {
    return nullptr;
  }
  const unsigned char* p = encoded;
  mivera::X509Ptr x509(d2i_X509(nullptr, &p, static_cast<long>(length)));
  // p must have advanced over exactly length bytes, so bytes left after the one certificate reject
  // the input.
  if (!x509 || p != encoded + length) {
    ERR_clear_error();
    return nullptr;
  }
  auto* context = new CertContextData();
  context->encoded_.assign(encoded, encoded + length);
  context->subject_ = derOf(X509_get_subject_name(x509.get()));
  context->issuer_ = derOf(X509_get_issuer_name(x509.get()));
  // These blobs point into subject_ and issuer_, which are never resized afterwards, so the
  // pointers stay valid for the context's whole life.
  context->info_.Subject = CERT_NAME_BLOB{static_cast<DWORD>(context->subject_.size()), context->subject_.data()};
  context->info_.Issuer = CERT_NAME_BLOB{static_cast<DWORD>(context->issuer_.size()), context->issuer_.data()};
  context->info_.NotBefore = fileTimeOfAsn1(X509_get0_notBefore(x509.get()));
  context->info_.NotAfter = fileTimeOfAsn1(X509_get0_notAfter(x509.get()));
  unsigned int hashLength = 0;
  // SHA-1 of the full encoding; CertStoreData also uses it as the certificate's file name.
  EVP_Digest(encoded, length, context->sha1_.data(), &hashLength, EVP_sha1(), nullptr);
  context->x509_ = std::move(x509);
  context->dwCertEncodingType = X509_ASN_ENCODING;
  context->pbCertEncoded = context->encoded_.data();
  context->cbCertEncoded = static_cast<DWORD>(length);
  context->pCertInfo = &context->info_;
  context->hCertStore = store;
  context->sidecarBase_ = std::move(sidecarBase);
  // Sidecars are read before the context is inserted into live, so no lookup through find can
  // reach it while it is half filled.
  context->loadSidecars();
  std::lock_guard lock(liveLock);
  live.insert(context);
  return context;
}

CertContextData* CertContextData::find(PCCERT_CONTEXT context) {
  std::lock_guard lock(liveLock);
  // The static_cast is applied only after the membership test; every member of live was created by
  // create as a CertContextData.
  return live.contains(context) ? static_cast<CertContextData*>(const_cast<CERT_CONTEXT*>(context)) : nullptr;
}

CertContextData::~CertContextData() {
  // The cached key's release callback frees its provider or key handle when the last reference
  // goes.
  if (cachedKey_ && cachedKey_->release) {
    cachedKey_->release();
  }
}

void CertContextData::addRef() { ++references_; }

void CertContextData::release() {
  {
    std::lock_guard lock(liveLock);
    // The count is decremented under liveLock, so reaching zero and leaving the live set happen
    // together as seen by find.
    if (--references_ > 0) {
      return;
    }
    live.erase(this);
  }
  // The delete happens outside the lock; the destructor may run a cached key's release callback.
  delete this;
}

void CertContextData::loadSidecars() {
  if (sidecarBase_.empty()) {
    return;
  }
  // A .prov file that fails to parse leaves providerInfo_ empty.
  if (const std::optional<std::string> text = readText(sidecarBase_ + ".prov")) {
    providerInfo_ = KeyProviderInfo::fromText(*text);
  }
  if (std::optional<std::string> text = readText(sidecarBase_ + ".friendly")) {
    // Trailing CR and LF are stripped, so a file ending in a newline yields the bare name; an
    // empty file gives an empty but present name.
    while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) {
      text->pop_back();
    }
    friendlyName_ = std::move(*text);
  }
}

std::optional<KeyProviderInfo> CertContextData::providerInfo() const {
  std::lock_guard lock(mutex_);
  return providerInfo_;
}

bool CertContextData::setProviderInfo(const std::optional<KeyProviderInfo>& info) {
  std::lock_guard lock(mutex_);
  // A context without a sidecar base keeps the information in memory only. Otherwise the file is
  // written or removed first (null info removes it), and a failed write returns false with
  // providerInfo_ unchanged.
  if (!sidecarBase_.empty()) {
    try {
      const std::string path = sidecarBase_ + ".prov";
      if (info) {
        const std::string text = info->toText();
        fs::replaceFile(path, text.data(), text.size());
      } else {
        fs::removeIfExists(path);
      }
    } catch (const std::exception&) {
      return false;
    }
  }
  providerInfo_ = info;
  return true;
}

std::optional<std::string> CertContextData::friendlyName() const {
  std::lock_guard lock(mutex_);
  return friendlyName_;
}

// The copy carries the release function as well; the handle stays owned by the context.
std::optional<CertContextData::CachedKey> CertContextData::cachedKey() const {
  std::lock_guard lock(mutex_);
  return cachedKey_;
}

void CertContextData::cacheKey(CachedKey key) {
  std::lock_guard lock(mutex_);
  // Replacing a cached key frees the earlier handle first.
  if (cachedKey_ && cachedKey_->release) {
    cachedKey_->release();
  }
  cachedKey_ = std::move(key);
}

}  // namespace qel::wincrypt
