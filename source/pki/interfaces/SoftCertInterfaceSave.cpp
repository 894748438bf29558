// SoftCertInterface: writing the token, as a PKCS#12 blob or file or a PEM file.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "pal/Exception.h"
#include "pal/FileSystem.h"
#include "pki/SecretBuffer.h"
#include "pki/interfaces/SoftCertInterface.h"
#include "x509/CertUtils.h"
#include "x509/OpenSslSupport.h"

using qel::mivera::EvpPkeyPtr;
using qel::mivera::OpenSslPtr;
using qel::pki::SecretBuffer;
using qel::x509::BioPtr;
using qel::x509::X509Ptr;

namespace {

// Caps the friendly name at 64 bytes of the subject's common name.
constexpr std::size_t friendlyNameLength = 64;

}  // namespace

// Builds a DER PKCS#12 with the first certificate whose ca is 0, that certificate's key, and the
// other stored certificates as extra certificates, all under password. Every refusal or failure
// returns an empty string.
std::string SoftCertInterface::ExportPkcs12(const char* password) {
  const bool anyCert = certCount_ > 0;
  if (keyCount_ == 0 && !anyCert) {
    Log(LogLevel::error, "SoftCert: no Cert/Key found");
    return {};
  }
  const CertSlot* chosen = FirstCertWhere([](const CertSlot& c) { return c.ca == 0; });
  const unsigned char* p = chosen != nullptr ? chosen->der.data() : nullptr;
  const X509Ptr cert(p != nullptr ? d2i_X509(nullptr, &p, static_cast<long>(chosen->der.size())) : nullptr);
  if (!cert) {
    ERR_clear_error();
    Log(LogLevel::detail, "SoftCert: SaveP12File no cert found");
    return {};
  }
  // A keySlot below 0 means no key was matched to the chosen certificate.
  const int keySlot = chosen->keySlot;
  if (keySlot < 0) {
    Log(LogLevel::detail, "SoftCert: SaveP12File no key found");
    return {};
  }
  // A PKCS#12 file carries one key: refuse rather than drop the others.
  for (int k = 0; k < keyCount_; ++k) {
    if (k != keySlot && !keys_[static_cast<std::size_t>(k)].protectedKey.empty()) {
      Log(LogLevel::error, "SoftCert: SaveP12File more than one key held");
      return {};
    }
  }
  const OpenSslPtr<STACK_OF(X509)> cas(sk_X509_new_null());
  for (const CertSlot& other : certs_) {
    // Certificates tied to the same key slot as the chosen one are left out, and so are empty
    // slots.
    if (&other == chosen || other.der.empty() || other.keySlot == keySlot) {
      continue;
    }
    const unsigned char* q = other.der.data();
    X509Ptr ca(d2i_X509(nullptr, &q, static_cast<long>(other.der.size())));
    if (!cas || !ca || sk_X509_push(cas.get(), ca.get()) <= 0) {
      ERR_clear_error();
      Log(LogLevel::error, "SoftCert: Error PKCS12_create");
      return {};
    }
    // The stack now owns the certificate; release keeps X509Ptr from freeing it a second time.
    ca.release();
  }
  char commonName[pathSize] = {};
  GetDnEntryText(X509_get_subject_name(cert.get()), NID_commonName, commonName, 0);
  // strnlen stops at the terminator or at 64 bytes; an empty common name falls back to P12.
  std::string friendlyName(commonName, strnlen(commonName, friendlyNameLength));
  if (friendlyName.empty()) {
    friendlyName = "P12";
  }
  const KeySlot& slot = keys_[static_cast<std::size_t>(keySlot)];
  // The chosen slot's key comes from PlainKey; a null key skips PKCS12_create and ends in an empty
  // string.
  const EvpPkeyPtr key = PlainKey(slot);
  // Triple-DES encrypts both the key and the certificates; the zero iteration counts and key type
  // leave PKCS12_create's defaults in force.
  const OpenSslPtr<PKCS12> p12(key ? PKCS12_create(password, friendlyName.c_str(), key.get(), cert.get(), cas.get(),
                                          NID_pbe_WithSHA1And3_Key_TripleDES_CBC,
                                          NID_pbe_WithSHA1And3_Key_TripleDES_CBC, 0, 0, 0)
                          : nullptr);
  const std::string der = p12 ? qel::x509::toDer<PKCS12>(p12.get(), i2d_PKCS12) : std::string();
  if (der.empty()) {
    ERR_clear_error();
    Log(LogLevel::error, "SoftCert: Error PKCS12_create");
  }
  return der;
}

// With no PIN given, the stored PIN is used instead. The path becomes the token's file before
// writing, whether or not the write succeeds.
int SoftCertInterface::SaveToFile(const char* path, const char* pin) {
  return UnderLock([&] {
    if (path == nullptr) {
      return 0;
    }
    // stored owns the revealed PIN's bytes and must live until SaveWithPin returns, since pin
    // points into it.
    std::unique_ptr<SecretBuffer> stored;
    if (pin == nullptr || *pin == '\0') {
      stored = pin_.reveal();
      pin = stored ? reinterpret_cast<const char*>(stored->data()) : "";
    }
    filePath_ = path;
    return SaveWithPin(filePath_, pin);
  });
}

// Only pem and p12 are written here; a pfx path can be loaded but is refused for saving.
int SoftCertInterface::SaveWithPin(const std::string& path, const char* pin) {
  const std::string extension = qel::x509::fileExtension(path);
  if (extension == "pem") {
    return SavePemFile(path, pin);
  }
  if (extension == "p12") {
    return SaveP12File(path, pin);
  }
  return RefuseFileType(extension, nullptr);
}

int SoftCertInterface::SaveP12File(const std::string& path, const char* pin) {
  Log(LogLevel::detail, "SoftCert: SaveP12File");
  const std::string der = ExportPkcs12(pin);
  return !der.empty() && WriteTokenFile(path, der) ? 1 : 0;
}

// Writes the certificates, then each held key as a traditional PEM key encrypted with Triple-DES
// under the PIN. Everything goes into a memory BIO first, so the file is replaced only after every
// block has been written.
int SoftCertInterface::SavePemFile(const std::string& path, const char* pin) {
  const std::size_t pinLength = std::strlen(pin);
  // Keys are never written unencrypted: when keys are held, an empty PIN refuses the save, while
  // certificates alone need no PIN.
  if (keyCount_ > 0 && pinLength == 0) {
    Log(LogLevel::error, "SoftCert: no PIN to protect the keys");
    return 0;
  }
  const BioPtr pem(BIO_new(BIO_s_mem()));
  bool written = pem != nullptr;
  for (int i = 0; written && i < certCount_; ++i) {
    const CertSlot& cert = certs_[static_cast<std::size_t>(i)];
    // Empty certificate slots are skipped and do not count as failures.
    written = cert.der.empty() || PEM_write_bio(pem.get(), PEM_STRING_X509, "", cert.der.data(),
                                                static_cast<long>(cert.der.size())) > 0;
  }
  for (int k = 0; written && k < keyCount_; ++k) {
    const KeySlot& slot = keys_[static_cast<std::size_t>(k)];
    // An empty key slot holds no key and is skipped.
    if (slot.protectedKey.empty()) {
      continue;
    }
    const EvpPkeyPtr key = PlainKey(slot);
    written = key && PEM_write_bio_PrivateKey_traditional(
                         pem.get(), key.get(), EVP_des_ede3_cbc(),
                         reinterpret_cast<const unsigned char*>(pin), static_cast<int>(pinLength), nullptr,
                         nullptr) == 1;
  }
  ERR_clear_error();
  if (!written) {
    return 0;
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(pem.get(), &data);
  return WriteTokenFile(path, std::string_view(data, static_cast<std::size_t>(std::max(size, 0L)))) ? 1 : 0;
}

// replaceFile reports failure by throwing a qel::Exception, which becomes false here.
bool SoftCertInterface::WriteTokenFile(const std::string& path, std::string_view bytes) {
  try {
    qel::fs::replaceFile(path, bytes.data(), bytes.size());
    return true;
  } catch (const qel::Exception&) {
    Log(LogLevel::error, "SoftCert: Error opening file");
    return false;
  }
}
