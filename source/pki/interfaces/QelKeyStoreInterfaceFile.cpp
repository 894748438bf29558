// The key store's file and its changes: reading and writing the store file, adding and
// removing entries (UpdateData, KeyGenerate) and saving (SaveToFile).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include "asn1/Mif.h"
#include "pal/FileSystem.h"
#include "pal/UniqueFd.h"
#include "pki/CallerBuffer.h"
#include "pki/PkiErrors.h"
#include "pki/PublicKeyDer.h"
#include "pki/SecretBuffer.h"
#include "pki/interfaces/KeyStoreCertEntry.h"
#include "pki/interfaces/KeyStoreFile.h"
#include "pki/interfaces/KeyStoreKeyEntry.h"
#include "pki/interfaces/KeyStoreProtection.h"
#include "pki/interfaces/KeyStoreRecords.h"
#include "pki/interfaces/KeyStoreRequestEntry.h"
#include "pki/interfaces/PinBuffer.h"
#include "pki/interfaces/QelKeyStoreInterface.h"

using qel::pki::KeyStoreCertEntry;
using qel::pki::KeyStoreFile;
using qel::pki::KeyStoreKeyEntry;
using qel::pki::KeyStoreProtection;
using qel::pki::KeyStoreRequestEntry;
using qel::pki::PinBuffer;
using qel::pki::SecretBuffer;

namespace message = qel::pki::message;

namespace {

// Put before the text of each error this file sets, except the wrong-PIN text, which carries the
// soft tokens' own prefix.
constexpr const char* prefix = "QEL Key Store: ";
// Far more than a store can hold (every record of the file is at most 64 KiB).
constexpr off_t maxFileSize = 1 << 20;
// Size of the buffer KeyGenerate hands to GetGeneratedKeyData for the DER of the new private key.
constexpr int generatedKeyRoom = 4000;

// The largest payload whose enciphered form fits one record: AES pads 1 to 16 bytes.
constexpr std::uint32_t maxPayloadLength = Mif::maxValueLength / 16 * 16 - 1;

// Entry numbers come from a counter that gives each number once, so at most one entry matches; a
// number that matches none changes nothing.
template <class Entry>
void eraseNumber(std::vector<std::shared_ptr<const Entry>>& entries, int number) {
  std::erase_if(entries, [&](const auto& e) { return e->number() == number; });
}

}  // namespace

// ---- Reading

int QelKeyStoreInterface::ReadKeyStoreFile(const std::string& path, int* err) {
  int ignored = 0;
  err = qel::pki::errOrIgnored(err, ignored);
  // Cleared first, so a missing or unreadable file leaves the store empty rather than holding the
  // entries of an earlier read. nextEntryNumber_ is not reset, so numbers keep growing across
  // reads.
  clearEntries();
  std::vector<std::uint8_t> image;
  // ReadFileImage sets the error text itself; *err is left untouched.
  if (!ReadFileImage(path, image)) {
    return 0;
  }
  PinBuffer pin;
  // Without a global PIN, open is given null as the PIN.
  const bool havePin = pin.fetch(globalPin_);
  std::unique_ptr<SecretBuffer> payload;
  std::int32_t iterations = 0;
  // Every status but ok returns 0. Only wrongPin writes *err; noPin sets no error text and logs
  // nothing.
  switch (KeyStoreFile::open(image.data(), image.size(), havePin ? pin.text() : nullptr, &payload, &iterations)) {
    case KeyStoreFile::Status::missingRecord:
      Log(LogLevel::error, "QEL Key Store: missing OID in store file");
      SetError<message::wrongFileFormat>(prefix);
      return 0;
    case KeyStoreFile::Status::tooManyIterations:
      Log(LogLevel::error, "QEL Key Store: iteration count %d in store file above %d", iterations,
          KeyStoreProtection::maxIterations);
      SetError<message::wrongFileFormat>(prefix);
      return 0;
    case KeyStoreFile::Status::invalidCipher:
      SetError<message::wrongFileFormat>(prefix);
      Log(LogLevel::error, "QEL Key Store: invalid cipher ");
      return 0;
    case KeyStoreFile::Status::noPin:
      return 0;
    case KeyStoreFile::Status::wrongPin:
      *err = qel::pki::errWrongPin;
      // The text the soft tokens give for a wrong PIN, prefix and all.
      SetError<message::wrongPin>("PKCS#12: ");
      Log(LogLevel::error, "QEL Key Store: wrong PIN");
      return 0;
    case KeyStoreFile::Status::undecipherable:
      Log(LogLevel::error, "QEL Key Store: decryption safe bags failed");
      SetError<message::wrongFileFormat>(prefix);
      return 0;
    case KeyStoreFile::Status::ok:
      break;
  }
  // ReadPayload can throw partway through. The entries read so far are then dropped, but the
  // counter keeps the numbers it has already advanced past.
  try {
    ReadPayload(*payload);
  } catch (const std::exception& e) {
    clearEntries();
    Log(LogLevel::error, "QEL Key Store: %s", e.what());
    SetError<message::wrongFileFormat>(prefix);
    return 0;
  }
  return 1;
}

// Reads the whole file into image. It fails, with a file-not-found text, when the file cannot be
// opened or stat'ed, is not a regular file, is larger than maxFileSize, or ends before its stat
// size.
bool QelKeyStoreInterface::ReadFileImage(const std::string& path, std::vector<std::uint8_t>& image) {
  const qel::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0) {
    SetError<message::fileNotFound>(prefix);
    Log(LogLevel::error, "QEL Key Store: Cant open key store file");
    return false;
  }
  bool read = S_ISREG(info.st_mode) && info.st_size <= maxFileSize;
  if (read) {
    image.resize(static_cast<std::size_t>(info.st_size));
    // Short reads are resumed where they stopped. With a 1000-byte file, a first read of 600 is
    // followed by a read of 400 at offset 600. EINTR retries the read; end of file or any other
    // error ends the loop with read false.
    for (std::size_t done = 0; read && done < image.size();) {
      const ssize_t n = ::read(fd.get(), image.data() + done, image.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n == 0 || errno != EINTR) {
        read = false;
      }
    }
  }
  if (!read) {
    SetError<message::fileNotFound>(prefix);
    Log(LogLevel::error, "QEL Key Store: Cant read key store file");
  }
  return read;
}

// Records of unknown oids are skipped, and records may come in any order.
void QelKeyStoreInterface::ReadPayload(const SecretBuffer& payload) {
  using namespace qel::pki::keystore;
  Mif view;
  // The const_cast is there because Attach takes a non-const pointer.
  view.Attach(const_cast<std::uint8_t*>(payload.data()), static_cast<std::uint32_t>(payload.size()),
              static_cast<std::uint32_t>(payload.size()));
  // An entry that cannot be read is left out; the others are read on.
  view.ForEachRecord([this](std::uint16_t oid, const std::uint8_t* value, std::uint32_t length) {
    // The counter advances only for a kept entry, so a rejected record's number goes to the next
    // record. With the counter at 5: a good certificate gets 5, a bad key tries 6 and is dropped,
    // and the following request gets 6.
    const auto keep = [&](auto& list, auto entry) {
      if (entry->readFrom(value, length)) {
        list.push_back(std::move(entry));
        ++nextEntryNumber_;
      }
    };
    switch (oid) {
      case payloadCertificate:
        keep(entries_.certs, std::make_shared<KeyStoreCertEntry>(nextEntryNumber_));
        break;
      case payloadKey:
        keep(entries_.keys, std::make_shared<KeyStoreKeyEntry>(nextEntryNumber_));
        break;
      case payloadRequest:
        keep(entries_.requests, std::make_shared<KeyStoreRequestEntry>(nextEntryNumber_));
        break;
      default:
        break;
    }
  });
}

// ---- Writing

int QelKeyStoreInterface::WriteKeyStoreFile(const std::string& path, const char* pin) {
  // A null pin means the global PIN, and saving fails without one. An empty pin returns 0 without
  // a log.
  PinBuffer global;
  if (pin == nullptr) {
    if (!global.fetch(globalPin_)) {
      Log(LogLevel::error, "QEL Key Store: cant save without global PIN");
      return 0;
    }
    pin = global.text();
  } else if (*pin == '\0') {
    return 0;
  }
  Mif payload;
  // The payload must leave room in one record for the 1 to 16 padding bytes of the cipher (see
  // maxPayloadLength).
  if (!WritePayload(payload) || payload.Length() > maxPayloadLength) {
    Log(LogLevel::error, "QEL Key Store: the store no longer fits its file");
    return 0;
  }
  // A missing result means sealing under pin failed.
  const std::optional<std::vector<std::uint8_t>> image = KeyStoreFile::seal(payload.Data(), payload.Length(), pin);
  if (!image) {
    Log(LogLevel::error, "QEL Key Store: cant encipher key store");
    return 0;
  }
  try {
    qel::fs::replaceFile(path, image->data(), image->size());
    return 1;
  } catch (const std::exception& e) {
    Log(LogLevel::error, "QEL Key Store: Cant write key store file: %s", e.what());
    return 0;
  }
}

// Keys are written before certificates and requests. On the next read, keys therefore take the
// lowest numbers. Any failed record makes the whole payload unusable.
bool QelKeyStoreInterface::WritePayload(Mif& payload) const {
  using namespace qel::pki::keystore;
  for (const auto& key : entries_.keys) {
    Mif block;
    if (!key->writeTo(block) || !payload.AddRecord(payloadKey, block.Data(), block.Length())) {
      return false;
    }
  }
  for (const auto& cert : entries_.certs) {
    if (!payload.AddRecord(payloadCertificate, cert->der().data(), static_cast<std::uint32_t>(cert->der().size()))) {
      return false;
    }
  }
  for (const auto& request : entries_.requests) {
    const std::vector<std::uint8_t>& block = request->block();
    if (!payload.AddRecord(payloadRequest, block.data(), static_cast<std::uint32_t>(block.size()))) {
      return false;
    }
  }
  return true;
}

// Neither the entries nor storePath_ change. A null pin uses the global PIN.
int QelKeyStoreInterface::SaveToFile(const char* path, const char* pin) {
  const InterfaceGuard lock(*this);
  if (!lock || path == nullptr) {
    return 0;
  }
  return WriteKeyStoreFile(path, pin);
}

// ---- Changes

int QelKeyStoreInterface::UpdateData(int type, int index, const std::uint8_t* data, int length, int* err) {
  int ignored = 0;
  err = qel::pki::errOrIgnored(err, ignored);
  const InterfaceGuard lock(*this);
  if (!lock) {
    return 0;
  }
  // The generated key bypasses the snapshot and the save below.
  if (type == dataGeneratedPrivateKey) {
    return SetGeneratedKeyData(type, index, data, length);
  }
  if (type != dataCertificate && type != dataPrivateKey && type != dataRequest) {
    return NotSupported(err);
  }
  // What the file holds: a change that cannot be saved is undone.
  const Entries saved = entries_;
  if (ApplyUpdate(type, index, data, length, err) == 0) {
    entries_ = saved;
    return 0;
  }
  // Always saved to the store path under the global PIN, not under the last PIN.
  if (WriteKeyStoreFile(storePath_, nullptr) == 0) {
    entries_ = saved;
    return 0;
  }
  return 1;
}

// A null data means remove entry number, and length is then ignored. The default branch handles
// requests, since UpdateData lets only three types through. An exception is logged and gives 0
// with *err unchanged.
int QelKeyStoreInterface::ApplyUpdate(int type, int number, const std::uint8_t* data, int length, int* err) {
  try {
    const bool remove = data == nullptr;
    if (!remove && length <= 0) {
      *err = qel::pki::errBadParameter;
      return 0;
    }
    switch (type) {
      case dataCertificate:
        return remove ? removeCertificate(number) : updateCertificate(data, length, err);
      case dataPrivateKey:
        return remove ? removePrivateKey(number, err) : updatePrivateKey(data, length, err);
      default:
        return remove ? removeRequest(number) : updateRequest(data, length, err);
    }
  } catch (const std::exception& e) {
    Log(LogLevel::error, "QEL Key Store: %s", e.what());
    return 0;
  }
}

// The new entry takes the current counter value, which advances only when the certificate is
// added. Its key must already be stored under the same key id, so a key is added before its
// certificate. A certificate whose key id is "none" never finds one.
int QelKeyStoreInterface::updateCertificate(const std::uint8_t* data, int length, int* err) {
  auto cert = std::make_shared<KeyStoreCertEntry>(nextEntryNumber_);
  if (!cert->readFrom(data, static_cast<std::size_t>(length))) {
    *err = qel::pki::errBadParameter;
    SetError<message::invalidCertificateFormat>(prefix);
    return 0;
  }
  if (std::any_of(entries_.certs.begin(), entries_.certs.end(),
                  [&](const auto& held) { return held->fingerprint() == cert->fingerprint(); })) {
    Log(LogLevel::error, "QEL Key Store: certificate in store already exists");
    *err = qel::pki::errAlreadyStored;
    return 0;
  }
  if (withKeyId(entries_.keys, cert->keyId()) == nullptr) {
    Log(LogLevel::error, "QEL Key Store: corresponding priv key not found");
    *err = qel::pki::errNoKeyEntry;
    return 0;
  }
  entries_.certs.push_back(std::move(cert));
  ++nextEntryNumber_;
  return 1;
}

// The id is copied before erasing, because cert points into the entry that eraseNumber destroys.
// The key goes too once nothing else carries its id.
int QelKeyStoreInterface::removeCertificate(int number) {
  const KeyStoreCertEntry* cert = numbered(entries_.certs, number);
  if (cert == nullptr) {
    return ReportMissingCert();
  }
  const qel::pki::KeyStoreKeyId id = cert->keyId();
  eraseNumber(entries_.certs, number);
  dropKeyIfUnused(id);
  return 1;
}

// The key is stored enciphered under the last PIN, else the global one; with neither, the error is
// errWrongPin. Any type that is not RSA is stored as EC.
int QelKeyStoreInterface::updatePrivateKey(const std::uint8_t* data, int length, int* err) {
  PinBuffer pin;
  if (!fetchKeyPin(pin)) {
    *err = qel::pki::errWrongPin;
    return 0;
  }
  const auto decoded = qel::pki::decodeTokenPrivateKey(data, length);
  if (!decoded) {
    Log(LogLevel::error, "QEL Key Store: updatePrivateKey wrong format");
    *err = qel::pki::errBadParameter;
    return 0;
  }
  const int type = EVP_PKEY_get_base_id(decoded.get()) == EVP_PKEY_RSA ? KeyStoreKeyEntry::rsa : KeyStoreKeyEntry::ec;
  auto key = std::make_shared<KeyStoreKeyEntry>(nextEntryNumber_);
  // A failing setKey returns 0 without setting *err.
  if (!key->setKey(type, EVP_PKEY_get_bits(decoded.get()), data, static_cast<std::size_t>(length), pin.text())) {
    return 0;
  }
  // Checked only after setKey, which is where the new entry gets its key id.
  if (withKeyId(entries_.keys, key->keyId()) != nullptr) {
    *err = qel::pki::errAlreadyStored;
    return 0;
  }
  entries_.keys.push_back(std::move(key));
  ++nextEntryNumber_;
  return 1;
}

// A key is refused removal while any certificate or request still carries its id.
int QelKeyStoreInterface::removePrivateKey(int number, int* err) {
  const KeyStoreKeyEntry* key = numbered(entries_.keys, number);
  if (key == nullptr) {
    *err = qel::pki::errNoKey;
    return 0;
  }
  if (isKeyIdInUse(key->keyId())) {
    *err = qel::pki::errKeyInUse;
    return 0;
  }
  eraseNumber(entries_.keys, number);
  return 1;
}

// Unlike certificates, requests are not checked for duplicates.
int QelKeyStoreInterface::updateRequest(const std::uint8_t* data, int length, int* err) {
  auto request = std::make_shared<KeyStoreRequestEntry>(nextEntryNumber_);
  if (!request->readFrom(data, static_cast<std::size_t>(length))) {
    *err = qel::pki::errBadParameter;
    return 0;
  }
  if (withKeyId(entries_.keys, request->keyId()) == nullptr) {
    Log(LogLevel::error, "QEL Key Store: corresponding priv key not found");
    *err = qel::pki::errNoKeyEntry;
    return 0;
  }
  entries_.requests.push_back(std::move(request));
  ++nextEntryNumber_;
  return 1;
}

int QelKeyStoreInterface::removeRequest(int number) {
  const KeyStoreRequestEntry* request = numbered(entries_.requests, number);
  if (request == nullptr) {
    // An unknown number gives 0 with no error text and *err unchanged.
    return 0;
  }
  const qel::pki::KeyStoreKeyId id = request->keyId();
  eraseNumber(entries_.requests, number);
  dropKeyIfUnused(id);
  return 1;
}

// Call only after the referring entry has been erased; otherwise isKeyIdInUse still sees it. Every
// key with the id is removed.
void QelKeyStoreInterface::dropKeyIfUnused(const qel::pki::KeyStoreKeyId& id) {
  if (!isKeyIdInUse(id)) {
    std::erase_if(entries_.keys, [&](const auto& key) { return key->keyId() == id; });
  }
}

// The pair is generated, its private key read back as DER and added through ApplyUpdate. Nothing
// is written to the file; the key is saved by the next UpdateData that succeeds.
int QelKeyStoreInterface::KeyGenerate(int /*certNr*/, const std::uint8_t* block, int blockLength, int /*reserved*/,
                                      int* err) {
  int ignored = 0;
  err = qel::pki::errOrIgnored(err, ignored);
  *err = 0;
  const InterfaceGuard lock(*this);
  if (!lock) {
    return 0;
  }
  if (GenerateKeyPair(block, blockLength, err) == 0) {
    Log(LogLevel::error, "QEL Key Store: KeyGenerateIntern failed");
    return 0;
  }
  SecretBuffer der(generatedKeyRoom);
  // Passed in as the room and returned as the length of the DER.
  int length = der.size();
  if (GetGeneratedKeyData(dataGeneratedPrivateKey, 0, der.data(), &length) == 0) {
    Log(LogLevel::error, "QEL Key Store: get key failed");
    return 0;
  }
  return ApplyUpdate(dataPrivateKey, 0, der.data(), length, err);
}
