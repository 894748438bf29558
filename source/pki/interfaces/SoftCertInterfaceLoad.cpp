// SoftCertInterface: opening the token, from a PKCS#12 file or blob or a PEM file.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "mivera/Mivera.h"
#include "pki/PkiErrors.h"
#include "pki/PkiMessages.h"
#include "pki/QelPkiManager.h"
#include "pki/SecretBuffer.h"
#include "pki/interfaces/SoftCertInterface.h"
#include "util/IniFile.h"
#include "util/OsFile.h"
#include "x509/CertUtils.h"
#include "x509/OpenSslSupport.h"

using qel::mivera::EvpPkeyPtr;
using qel::mivera::OpenSslPtr;
using qel::pki::errFileNotFound;
using qel::pki::errFileType;
using qel::pki::errNotFipsConform;
using qel::pki::errPkcs12Unreadable;
using qel::pki::errWrongPin;
using qel::pki::wipe;
namespace message = qel::pki::message;
using qel::x509::BioPtr;
using qel::x509::X509Ptr;

namespace {

// filePath_ equal to this exact name makes CheckPin read the PKCS#12 from memoryBlob_ instead of a
// file; it has no dot, so Init returns before any file handling for it.
constexpr const char* memoryName = "MEM";

// Matches every PEM label that ends in PRIVATE KEY, e.g. PRIVATE KEY, ENCRYPTED PRIVATE KEY, RSA
// PRIVATE KEY and EC PRIVATE KEY.
bool isPrivateKeyBlock(const char* name) { return std::string_view(name).ends_with("PRIVATE KEY"); }

}  // namespace

// Both names are reset first, so a null name leaves the interface with no path and returns 1.
// Otherwise path variables are expanded into filePath_, the configuration may turn off the status
// thread, and the extension decides the result: pem reads the certificates at once and returns 1,
// p12 and pfx return 0 and wait for CheckPin, and any other extension is refused.
int SoftCertInterface::Init(const char* name, int p2, int p3, int* err) {
  return UnderLock([&] {
    readerName_.clear();
    filePath_.clear();
    if (name == nullptr) {
      return 1;
    }
    // Cut to pathSize - 1 characters, so a longer name is kept only in part.
    readerName_.assign(name, std::min(std::strlen(name), pathSize - 1));
    char expanded[pathSize] = {};
    ExpandPathVariables(name, expanded, sizeof expanded);
    filePath_ = expanded;
    Log(LogLevel::tokenInfo, "SoftCert: File [%s]", filePath_.c_str());
    // A name without any dot, such as MEM, skips the base Init and the polling set up below.
    if (filePath_.find('.') == std::string::npos) {
      return 0;  // "MEM": no file to watch
    }
    if (const QelPkiManager* manager = QelPkiManager::Instance()) {
      const IniFile conf(manager->GetConfigPath());
      int check = 1;
      // checkP12File defaults to 1; only an explicit 0 in the SoftCert section disables the status
      // thread.
      conf.GetInt("SoftCert", "checkP12File", check, 1);
      if (check == 0) {
        statusThreadEnabled_ = 0;
        Log(LogLevel::step, "SoftCert: status thread disabled");
      }
    }
    // The base Init and pollingActive_ come before the extension test, so pollingActive_ is 1 even
    // for an extension that is refused below.
    QelPkiInterface::Init(name, p2, p3, err);
    pollingActive_ = 1;
    const std::string extension = qel::x509::fileExtension(filePath_);
    if (extension == "pem") {
      // PEM certificates are read without a PIN, so they are loaded now; the keys wait for
      // CheckPin.
      ReadPemCerts();
      return 1;
    }
    if (extension == "p12" || extension == "pfx") {
      return 0;
    }
    return RefuseFileType(extension, err);
  });
}

// Sets errFileType and the error text and returns 0, so callers can return its result directly.
int SoftCertInterface::RefuseFileType(const std::string& extension, int* err) {
  qel::pki::setErr(err, errFileType);
  Log(LogLevel::error, "SoftCert: File Typ not supported [%s]", extension.c_str());
  SetError<message::fileTypeNotSupported>(errorPrefix);
  return 0;
}

int SoftCertInterface::ReportMissingFile(int* err) {
  qel::pki::setErr(err, errFileNotFound);
  SetError<message::fileNotFound>(errorPrefix);
  return 0;
}

// Dispatches on filePath_: the exact name MEM reads the in-memory blob; otherwise the file must
// have an extension and exist, and pem or p12/pfx picks the loader. The certificate number is not
// used, because the loaders read every key of the token with the one PIN.
int SoftCertInterface::CheckPin(int /*certNr*/, const char* pin, int* err) {
  qel::pki::setErr(err, 0);
  return UnderLock(err, [&](int* err) {
    // A null PIN is treated as the empty PIN, which LoadPkcs12 may also accept for a file made
    // without a password.
    if (pin == nullptr) {
      pin = "";
    }
    if (filePath_ == memoryName) {
      return LoadPkcs12(Source::memory, pin, err);
    }
    const std::string extension = qel::x509::fileExtension(filePath_);
    if (extension.empty()) {
      return RefuseFileType(extension, err);
    }
    // Existence is checked before the extension is matched, so a missing file with an unknown
    // extension reports file-not-found rather than an unsupported type.
    if (OsFileExists(filePath_.c_str()) == 0) {
      Log(LogLevel::error, "SoftCert: File not found [%s]", filePath_.c_str());
      return ReportMissingFile(err);
    }
    if (extension == "pem") {
      return LoadPemKeys(pin, err);
    }
    if (extension == "p12" || extension == "pfx") {
      return LoadPkcs12(Source::file, pin, err);
    }
    return RefuseFileType(extension, err);
  });
}

// Parses the DER PKCS#12 from the file or from memoryBlob_, verifies the MAC with the PIN, then
// fills the emptied slots from its bags. Success also stores the PIN and marks the card present. A
// parse failure is reported as unreadable for a file but as a missing file for a memory blob.
int SoftCertInterface::LoadPkcs12(Source source, const char* pin, int* err) {
  Log(LogLevel::step, "SoftCert: CheckPin P12");
  OpenSslPtr<PKCS12> p12;
  if (source == Source::file) {
    const BioPtr bio = qel::x509::openFileBio(filePath_, false);
    if (!bio) {
      return ReportMissingFile(err);
    }
    p12.reset(d2i_PKCS12_bio(bio.get(), nullptr));
    if (!p12) {
      ERR_clear_error();
      *err = errPkcs12Unreadable;
      SetError<message::cantOpenPkcs12>(errorPrefix);
      return 0;
    }
  } else {
    if (memoryBlob_.empty()) {
      Log(LogLevel::error, "SoftCert: no P12 Buffer");
      return ReportMissingFile(err);
    }
    const unsigned char* p = memoryBlob_.data();
    p12.reset(d2i_PKCS12(nullptr, &p, static_cast<long>(memoryBlob_.size())));
    if (!p12) {
      ERR_clear_error();
      Log(LogLevel::error, "SoftCert: Cant open P12 Buffer");
      return ReportMissingFile(err);
    }
  }
  // A blob opens once: the slots now hold what it gives.
  ClearSlots();
  // After this wipe the blob is gone whatever the MAC check below decides, so a later CheckPin on
  // MEM takes the missing-file path.
  wipe(memoryBlob_);

  const char* pass = pin;
  // The PIN's length without its terminator, which is the form the PKCS#12 password calls take.
  const int passLength = static_cast<int>(std::strlen(pin));
  if (PKCS12_verify_mac(p12.get(), pass, passLength) != 1) {
    // An empty PIN may also stand for a file made without any password.
    if (passLength == 0 && PKCS12_verify_mac(p12.get(), nullptr, 0) == 1) {
      // A null pass with passLength 0 is then used for every decryption in this file.
      pass = nullptr;
    } else {
      ERR_clear_error();
      *err = errWrongPin;
      SetError<message::wrongPin>(errorPrefix);
      Log(LogLevel::error, "SoftCert: wrong PIN");
      return 0;
    }
  }
  // Drops entries left by the first, failed MAC attempt, so the bag reader's error log shows only
  // its own failures.
  ERR_clear_error();
  if (ReadPkcs12Bags(p12.get(), pass, passLength, err) == 0) {
    return 0;
  }
  // Classification and key matching need every certificate and key in place, so they come after
  // the whole read.
  ClassifyCerts();
  MatchKeys(true);
  pin_.store(pin);
  cardPresent_ = 1;
  return 1;
}

// Walks every authenticated safe and each bag inside it, adding keys and X.509 certificates to the
// slots. It returns 0 only when a safe or its bag list cannot be unpacked; a single unreadable bag
// ends the walk but still returns 1.
int SoftCertInterface::ReadPkcs12Bags(PKCS12* p12, const char* pass, int passLength, int* err) {
  // Drains the whole OpenSSL error queue into the log. *err stays errPkcs12Unreadable, with its
  // message, unless one entry is an unsupported-EVP error in FIPS mode, which turns *err into
  // errNotFipsConform.
  const auto unpackFailed = [&] {
    *err = errPkcs12Unreadable;
    unsigned long code = 0;
    while ((code = ERR_get_error()) != 0) {
      char text[256];
      ERR_error_string_n(code, text, sizeof text);
      Log(LogLevel::always, "SoftCert: %s", text);
      // In FIPS mode the providers refuse the old PKCS#12 algorithms.
      if (ERR_GET_LIB(code) == ERR_LIB_EVP && ERR_GET_REASON(code) == ERR_R_UNSUPPORTED &&
          qel::mivera::isFipsMode()) {
        *err = errNotFipsConform;
        SetError<message::notFipsConform>();
      }
    }
    if (*err == errPkcs12Unreadable) {
      SetError<message::cantOpenPkcs12>(errorPrefix);
    }
    return 0;
  };
  const OpenSslPtr<STACK_OF(PKCS7)> safes(PKCS12_unpack_authsafes(p12));
  if (!safes) {
    return unpackFailed();
  }
  for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
    PKCS7* safe = sk_PKCS7_value(safes.get(), i);
    const int nid = OBJ_obj2nid(safe->type);
    OpenSslPtr<STACK_OF(PKCS12_SAFEBAG)> bags;
    // Plain data safes need no password; encrypted-data safes are decrypted with the same pass
    // that passed the MAC check.
    if (nid == NID_pkcs7_data) {
      bags.reset(PKCS12_unpack_p7data(safe));
    } else if (nid == NID_pkcs7_encrypted) {
      bags.reset(PKCS12_unpack_p7encdata(safe, pass, passLength));
    } else {
      // Other content types, e.g. enveloped data, are skipped without an error.
      continue;
    }
    if (!bags) {
      return unpackFailed();
    }
    for (int j = 0; j < sk_PKCS12_SAFEBAG_num(bags.get()); ++j) {
      const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags.get(), j);
      bool read = true;
      switch (PKCS12_SAFEBAG_get_nid(bag)) {
        case NID_keyBag: {
          const PKCS8_PRIV_KEY_INFO* info = PKCS12_SAFEBAG_get0_p8inf(bag);
          // A missing or unparsable key info leaves key null and read false.
          const EvpPkeyPtr key(info != nullptr ? EVP_PKCS82PKEY(info) : nullptr);
          read = key != nullptr;
          AddKey(key.get(), -1);
          break;
        }
        case NID_pkcs8ShroudedKeyBag: {
          const OpenSslPtr<PKCS8_PRIV_KEY_INFO> info(PKCS12_decrypt_skey(bag, pass, passLength));
          const EvpPkeyPtr key(info ? EVP_PKCS82PKEY(info.get()) : nullptr);
          read = key != nullptr;
          AddKey(key.get(), -1);
          break;
        }
        case NID_certBag: {
          // Only certificate bags of the X.509 type are read; a bag with any other certificate
          // type counts as unreadable.
          const X509Ptr cert(PKCS12_SAFEBAG_get_bag_nid(bag) == NID_x509Certificate ? PKCS12_SAFEBAG_get1_cert(bag)
                                                                                     : nullptr);
          read = cert != nullptr;
          AddCert(cert.get());
          break;
        }
        // CRL and secret bags are passed over without stopping the walk.
        case NID_crlBag:
        case NID_secretBag:
          break;
        default:
          // An unknown bag type stops the walk just like an unreadable bag.
          read = false;
      }
      if (!read) {
        // What was read so far stays; the rest of the file is left.
        ERR_clear_error();
        return 1;
      }
    }
  }
  return 1;
}

// Adds the PEM file's certificates to the slots and classifies them without any PIN; keys are left
// to LoadPemKeys.
void SoftCertInterface::ReadPemCerts() {
  Log(LogLevel::step, "SoftCert: Read PEM File %s", filePath_.c_str());
  const BioPtr bio = qel::x509::openFileBio(filePath_, false);
  if (!bio) {
    ReportMissingFile(nullptr);
    return;
  }
  // The loop ends at the first read that yields no certificate.
  while (const X509Ptr cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
    AddCert(cert.get());
  }
  // The read that ends the loop leaves an entry on the error queue.
  ERR_clear_error();
  ClassifyCerts();
}

// Reloads every key slot from the PEM file's private-key blocks, passing the PIN to the
// pemPassword callback, then reclassifies the certificates and matches the keys. Returns 1 when at
// least one key is held; otherwise it sets errWrongPin if key blocks were found and errNoKey if
// there were none.
int SoftCertInterface::LoadPemKeys(const char* pin, int* err) {
  Log(LogLevel::step, "SoftCert: loadPemFileKey");
  int keyBlocks = 0;
  for (int k = 0; k < maxKeys; ++k) {
    ClearKeySlot(k);  // a second CheckPin reads the keys anew
  }
  UpdateCounts();
  if (const BioPtr bio = qel::x509::openFileBio(filePath_, false)) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    // Block by block, so that certificates between the keys do not end the reading.
    while (PEM_read_bio(bio.get(), &name, &header, &data, &length) == 1) {
      if (isPrivateKeyBlock(name)) {
        ++keyBlocks;
        // Each block is written back with its headers, so the Proc-Type and DEK-Info of a legacy
        // encrypted key reach PEM_read_bio_PrivateKey.
        const BioPtr block(BIO_new(BIO_s_mem()));
        if (block && PEM_write_bio(block.get(), name, header, data, length) > 0) {
          const EvpPkeyPtr key(PEM_read_bio_PrivateKey(block.get(), nullptr, qel::x509::pemPassword, const_cast<char*>(pin)));
          if (key && AddKey(key.get(), -1)) {
            // The PIN is stored only when it opened a key that the slots accepted.
            pin_.store(pin);
          }
        }
      }
      // PEM_read_bio allocates all three buffers for each block, and the key bytes are zeroed
      // before they are released.
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_clear_free(data, static_cast<std::size_t>(std::max(length, 0L)));
    }
  }
  ERR_clear_error();
  // The certificates were classified before any key was known: a self-signed certificate
  // whose key is in the file is an end-entity certificate.
  for (CertSlot& cert : certs_) {
    cert.ca = 0;
  }
  ClassifyCerts();
  MatchKeys(true);
  cardPresent_ = 1;
  if (keyCount_ > 0) {
    return 1;
  }
  // Key blocks that none of opens: the PIN does not fit them.
  if (keyBlocks > 0) {
    *err = errWrongPin;
    SetError<message::wrongPin>(errorPrefix);
  } else {
    *err = qel::pki::errNoKey;
    SetError<message::privateKeyNotFound>(errorPrefix);
  }
  return 0;
}
