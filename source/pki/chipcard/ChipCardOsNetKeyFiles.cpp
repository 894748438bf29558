// The NetKey driver's file commands and its write side: records, public keys, certificate,
// key and user-data files.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "mivera/OpenSslPtr.h"
#include "pal/Text.h"
#include "pki/Iso7816Commands.h"
#include "pki/PublicKeyDer.h"
#include "pki/SecretBuffer.h"
#include "pki/chipcard/ChipCardOsNetKey.h"

namespace {

using namespace qel::pki;

constexpr int writePiece = 128;
constexpr int maxBinaryOffset = 0x7FFF;  // P1 bit 8 of UPDATE BINARY would name a short EF identifier
constexpr int maxKeyComponent = 128;
constexpr int maxChallenge = 24;
constexpr int maxRecordData = 252;  // the record is tag, length, 00 and the data
constexpr std::uint8_t userDataPrefix = 0xCC;

constexpr std::uint8_t publicKeyFiles[4][2] = {{0x45, 0x31}, {0x45, 0xB1}, {0x45, 0xB1}, {0x46, 0xB1}};
constexpr std::uint8_t privateKeyFiles[4][2] = {{0x00, 0x00}, {0x00, 0x00}, {0x00, 0x00}, {0x61, 0x02}};
constexpr std::uint8_t creationCertFiles[4][2] = {{0xC0, 0x00}, {0xC2, 0x00}, {0x43, 0xB1}, {0x44, 0xB2}};

// CREATE FILE templates of the first card generation, by kind; S1 S2 and F1 F2 (the size
// and the file id) are filled in for kinds 3 and 4.
const std::vector<std::uint8_t> privateKeyTemplate{
    0x81, 0x02, 0x01, 0x92, 0x83, 0x02, 0x61, 0x02, 0x82, 0x03, 0x03, 0x41, 0x43, 0x85, 0x06, 0x05, 0xC4, 0x02, 0x90, 0x00, 0x00,
    0x86, 0x12, 0xEE, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xE4, 0x10, 0x00, 0x00, 0xFF, 0xFF, 0x2A, 0x10, 0x00, 0x00, 0xFF, 0xFF};
const std::vector<std::uint8_t> publicKeyTemplate{
    0x81, 0x02, 0x01, 0x06, 0x83, 0x02, 0x46, 0xB1, 0x82, 0x03, 0x05, 0x41, 0x83, 0x85, 0x06, 0x05,
    0xC4, 0x02, 0x10, 0x00, 0x00, 0x86, 0x18, 0xEE, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xB2, 0x00, 0x00,
    0x00, 0xFF, 0xFF, 0xE4, 0x10, 0x00, 0x00, 0xFF, 0xFF, 0x2A, 0x00, 0x00, 0x00, 0xFF, 0xFF};
// Size at 2, file id at 6, the read rule's byte at 24.
const std::vector<std::uint8_t> dataFileTemplate{
    0x81, 0x02, 0x00, 0x00, 0x83, 0x02, 0x00, 0x00, 0x82, 0x01, 0x01, 0x85, 0x02, 0x05, 0x00, 0x86, 0x12, 0xEE,
    0x00, 0x00, 0x00, 0xFF, 0xFF, 0xB0, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xE4, 0x10, 0x00, 0x00, 0xFF, 0xFF, 0x00};
// The second generation's certificate file: size at 4, file id at 11.
const std::vector<std::uint8_t> secondCertFileTemplate{
    0x62, 0x3D, 0x80, 0x02, 0x00, 0x00, 0x82, 0x01, 0x01, 0x83, 0x02, 0x00, 0x00, 0x88, 0x00, 0x8A,
    0x01, 0x05, 0xAB, 0x2B, 0x84, 0x01, 0xB0, 0x84, 0x01, 0xB1, 0x90, 0x00, 0x84, 0x01, 0xD6, 0x84,
    0x01, 0xD7, 0x84, 0x01, 0xE4, 0xA0, 0x18, 0xA4, 0x06, 0x95, 0x01, 0x08, 0x83, 0x01, 0x00, 0xA4,
    0x06, 0x95, 0x01, 0x08, 0x83, 0x01, 0x01, 0xA4, 0x06, 0x95, 0x01, 0x08, 0x83, 0x01, 0x82};

void putTwo(std::vector<std::uint8_t>& data, std::size_t at, int value) {
  data[at] = static_cast<std::uint8_t>(value >> 8);
  data[at + 1] = static_cast<std::uint8_t>(value);
}

// What CREATE FILE of kind (1 to 4 on the first card generation, 11 to 14 on the second)
// carries: its template and the id of the file it makes. None for a kind without a template
// (only the second generation's certificate file, 13, has one) or a certificate without a
// creation file id.
struct FileTemplate {
  std::vector<std::uint8_t> data;
  std::array<std::uint8_t, 2> id;
};
std::optional<FileTemplate> fileTemplate(int kind, int index, int size) {
  const bool certificateFile = kind == 3 || kind == 13;
  if (certificateFile && (index < 0 || index >= 4)) {
    return std::nullopt;
  }
  FileTemplate t;
  std::size_t idAt = 6;
  switch (kind) {
    case 1:
      t.data = privateKeyTemplate;
      break;
    case 2:
      t.data = publicKeyTemplate;
      break;
    case 3:
    case 4:
      t.data = dataFileTemplate;
      putTwo(t.data, 2, size);
      if (kind == 3) {
        std::memcpy(&t.data[6], creationCertFiles[index], 2);
      } else {
        t.data[6] = userDataPrefix;
        t.data[7] = static_cast<std::uint8_t>(index);
        t.data[24] = 0x10;
      }
      break;
    case 13:
      t.data = secondCertFileTemplate;
      putTwo(t.data, 4, size);
      std::memcpy(&t.data[11], creationCertFiles[index], 2);
      idAt = 11;
      break;
    default:
      return std::nullopt;
  }
  std::copy_n(t.data.begin() + static_cast<std::ptrdiff_t>(idAt), 2, t.id.begin());
  return t;
}

// Whether every piece of length bytes written from offset start on begins at an offset that
// UpdateBinary addresses.
bool piecesAddressable(int start, int length) {
  return length <= 0 || start + (length - 1) / writePiece * writePiece <= maxBinaryOffset;
}

// A key component as unsigned big-endian bytes, at least minimum bytes long (zero bytes
// ahead); empty when the key has no such component or it is longer than the files take.
std::vector<std::uint8_t> component(const EVP_PKEY* key, const char* name, int minimum = 0) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) {
    ERR_clear_error();
    return {};
  }
  const qel::mivera::OpenSslPtr<BIGNUM> number(raw);
  const int size = std::max(BN_num_bytes(number.get()), minimum);
  if (size > maxKeyComponent) {
    return {};
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  BN_bn2binpad(number.get(), bytes.data(), size);
  return bytes;
}

std::span<const std::uint8_t> bytesOf(const std::uint8_t* bytes, int length) {
  return {bytes, bytes != nullptr ? static_cast<std::size_t>(std::max(length, 0)) : 0};
}

}  // namespace

int ChipCardOsNetKey::ReadRecord(int record, std::uint8_t* buffer, int* length) {
  const int wanted = *length;
  *length = 0;
  if (wanted <= 0 || wanted > Iso7816Apdu::maxShortNe || record < 1 || record > 254) {
    return 0;
  }
  const Iso7816Response response =
      Exchange(iso7816::readRecord(static_cast<std::uint8_t>(record), iso7816::recordNumber, wanted));
  if (!Accepted(response)) {
    return 0;
  }
  const int got = std::min(response.size(), wanted);
  std::copy_n(response.data().begin(), got, buffer);
  *length = got;
  return 1;
}

int ChipCardOsNetKey::UpdateBinary(int offset, const std::uint8_t* data, int length) {
  if (offset < 0 || offset > maxBinaryOffset) {
    return 0;
  }
  return Succeeds(iso7816::updateBinary(offset, bytesOf(data, length)));
}

int ChipCardOsNetKey::AppendRecord(const std::uint8_t* data, int length, std::uint8_t tag) {
  Log(LogLevel::subStep, "NETKEY: append record");
  if (length < 0 || length > maxRecordData) {
    return 0;
  }
  // The record: a TLV whose value is a zero byte and the data.
  const std::uint8_t head[] = {tag, static_cast<std::uint8_t>(length + 1), 0x00};
  return Succeeds(iso7816::appendRecord(head).append(bytesOf(data, length)));
}

int ChipCardOsNetKey::SetPermanent() {
  Log(LogLevel::subStep, "NETKEY: set permanent");
  return Succeeds(Iso7816Apdu(0x80, 0xEE, 0x00, 0x00));
}

int ChipCardOsNetKey::DeleteCardFile(const std::uint8_t* id) {
  Log(LogLevel::subStep, "NETKEY: Delete File ");
  Iso7816Apdu command = IsFirstVariant() ? Iso7816Apdu(0x80, 0xE4, 0x00, 0x00) : Iso7816Apdu(0x00, 0xE4, 0x02, 0x00);
  if (!Succeeds(command.append(bytesOf(id, 2)))) {
    Log(LogLevel::error, "NETKEY: Cant delete File %02x %02x", id[0], id[1]);
    return 0;
  }
  return 1;
}

int ChipCardOsNetKey::CreateCardFile(int kind, int index, int size) {
  Log(LogLevel::subStep, "NETKEY: Create File %d", kind);
  std::uint8_t cla = 0x80;
  if (!IsFirstVariant()) {
    cla = 0x00;
    kind += 10;
  }
  if (size < 0 || size > 0xFFFF) {
    return 0;
  }
  if ((kind == 3 || kind == 13) && (index < 0 || index >= 4)) {
    return 0;  // no creation file id for this certificate
  }
  const std::optional<FileTemplate> found = fileTemplate(kind, index, size);
  Iso7816Apdu command(cla, 0xE0, 0x00, 0x00);
  if (found) {
    command.append(found->data);
  }
  if (!Succeeds(command)) {
    Log(LogLevel::error, "NETKEY: Cant create File ");
    return 0;
  }
  return 1;
}

bool ChipCardOsNetKey::CreatesFile(int kind, int index, const std::uint8_t* id) const {
  const std::optional<FileTemplate> found = fileTemplate(IsFirstVariant() ? kind : kind + 10, index, 0);
  return found && std::equal(found->id.begin(), found->id.end(), id);
}

int ChipCardOsNetKey::RefuseUncreatable(const std::string& what, int* err) {
  Log(LogLevel::error, "NETKEY: %s cannot be created on this card", what.c_str());
  return NotSupported(err);
}

int ChipCardOsNetKey::GetChallenge(std::uint8_t* buffer, int* length) {
  if (buffer == nullptr || length == nullptr || *length <= 0) {
    return 0;
  }
  const int wanted = std::min(*length, maxChallenge);
  *length = 0;
  const Iso7816Response response = Exchange(iso7816::getChallenge(wanted));
  return Accepted(response) && response.copyTo(buffer, wanted, length) ? 1 : 0;
}

int ChipCardOsNetKey::ReadPublicKey(int keyNr, std::uint8_t* buffer, int* length) {
  if (keyNr < 0 || keyNr >= 4 || length == nullptr) {
    return 0;
  }
  const int capacity = *length;
  *length = 0;
  if (SelectApplication() == 0 || SelectFileById(publicKeyFiles[keyNr], 2) == 0) {
    return 0;
  }
  // First generation: modulus from offset 3 of record 1 (128 bytes), exponent from offset
  // 3 of record 2; second: the whole of record 1 (256 bytes), exponent from offset 4.
  const bool first = IsFirstVariant();
  const int modulusSize = first ? 128 : 256;
  const int modulusAt = first ? 3 : 0;
  const int exponentAt = first ? 3 : 4;
  std::uint8_t record[256] = {};
  int got = modulusAt + modulusSize;
  if (ReadRecord(1, record, &got) == 0 || got < modulusAt + modulusSize) {
    return 0;
  }
  const std::vector<std::uint8_t> modulus(record + modulusAt, record + modulusAt + modulusSize);
  got = exponentAt + 4;
  if (ReadRecord(2, record, &got) == 0 || got < exponentAt + 4) {
    return 0;
  }
  const std::vector<std::uint8_t> exponent(record + exponentAt, record + exponentAt + 4);
  const std::string der = qel::pki::rsaPublicKeyDer(modulus, exponent);
  if (der.empty() || static_cast<int>(der.size()) > capacity || buffer == nullptr) {
    return 0;
  }
  std::memcpy(buffer, der.data(), der.size());
  *length = static_cast<int>(der.size());
  return 1;
}

int ChipCardOsNetKey::GetUserData(int certNr, std::uint8_t* buffer, int* length) {
  Log(LogLevel::subStep, "NETKEY: Get UserData");
  if (length == nullptr || certNr < 0 || certNr > 0xFF) {
    return 0;
  }
  const int capacity = *length;
  const std::uint8_t id[] = {userDataPrefix, static_cast<std::uint8_t>(certNr)};
  if (SelectApplication() == 0 || SelectFileById(id, sizeof id) == 0) {
    return 0;
  }
  std::uint8_t stored[2] = {};
  int got = sizeof stored;
  if (ReadBinary(0, stored, &got) == 0 || got != sizeof stored) {
    return 0;
  }
  const int size = stored[0] | stored[1] << 8;
  if (size > capacity || (size > 0 && buffer == nullptr)) {
    Log(LogLevel::error, "NETKEY: Get UserData %d bytes do not fit %d", size, capacity);
    return 0;
  }
  for (int position = 0; position < size;) {
    got = std::min(writePiece, size - position);
    if (ReadBinary(2 + position, buffer + position, &got) == 0 || got == 0) {
      return 0;
    }
    position += got;
  }
  *length = size;
  return 1;
}

int ChipCardOsNetKey::UpdateUserData(int certNr, const std::uint8_t* data, int length, int* err) {
  Log(LogLevel::subStep, "NETKEY: Update UserData");
  if (certNr < 0 || certNr > 0xFF || length < 0 || (length > 0 && data == nullptr)) {
    return 0;
  }
  const std::uint8_t id[] = {userDataPrefix, static_cast<std::uint8_t>(certNr)};
  // The old file goes before the new one is made: a file this card cannot create, or data
  // it cannot write, would leave none.
  if (!CreatesFile(4, certNr, id)) {
    return RefuseUncreatable("the user-data file", err);
  }
  if (!piecesAddressable(2, length)) {
    Log(LogLevel::error, "NETKEY: Update UserData %d bytes do not fit the file", length);
    setErr(err, errBadParameter);
    return 0;
  }
  if (SelectApplication() == 0) {
    return 0;  // never into whatever file is selected now
  }
  if (SelectFileById(id, sizeof id) != 0 && DeleteCardFile(id) == 0) {
    return 0;
  }
  if (CreateCardFile(4, certNr, length + 10) == 0 || SelectFileById(id, sizeof id) == 0) {
    return 0;
  }
  const std::uint8_t size[] = {static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8)};
  if (UpdateBinary(0, size, sizeof size) == 0) {
    return 0;
  }
  for (int position = 0; position < length; position += writePiece) {
    if (UpdateBinary(2 + position, data + position, std::min(writePiece, length - position)) == 0) {
      return 0;
    }
  }
  return SetPermanent();
}

int ChipCardOsNetKey::UpdateCertificate(int certNr, const std::uint8_t* der, int length, int* err) {
  Log(LogLevel::subStep, "NETKEY: Update Certififikate %d", certNr);
  currentCertNr_ = certNr;
  const NetKeyCertMapEntry* entry = GetCertMapEntry(certNr);
  const bool recreate = (certNr >= 3 || (certNr == 2 && !IsFirstVariant())) && variant_ < 32;
  // A file is re-created only where the card makes the very file the map names (4 to 9 have
  // no creation file id).
  if (entry == nullptr || (recreate && !CreatesFile(3, certNr, entry->certFile.data()))) {
    Log(LogLevel::error, "NETKEY: Upd Cert wrong nummer");
    SetError<message::certificateNotFound>("");
    return 0;
  }
  const auto tooLong = [&] {
    Log(LogLevel::error, "NETKEY: Certififikate to long (max 1014/2048 Bytes)");
    SetError<message::certificateTooLong>("");
    setErr(err, errBadParameter);
    return 0;
  };
  if (der == nullptr || length <= 0) {
    return 0;
  }
  if (recreate && !piecesAddressable(0, length)) {
    return tooLong();  // before the old file goes
  }
  if (SelectApplication() == 0) {
    return 0;
  }
  const std::uint8_t* file = entry->certFile.data();
  if (recreate) {
    if (SelectFileById(file, 2) != 0 && (SelectApplication() == 0 || DeleteCardFile(file) == 0)) {
      return 0;
    }
    if (CreateCardFile(3, certNr, length + 9) == 0 || SelectFileById(file, 2) == 0) {
      return 0;
    }
  } else {
    if (SelectFileById(file, 2) == 0) {
      return 0;
    }
    if (length > maxCertSize_) {
      return tooLong();
    }
  }
  for (int position = 0; position < length; position += writePiece) {
    if (UpdateBinary(position, der + position, std::min(writePiece, length - position)) == 0) {
      return 0;
    }
  }
  if (certNr >= 3 && IsFirstVariant() && SetPermanent() == 0) {
    return 0;
  }
  Log(LogLevel::subStep, "NETKEY: Update Certififikate ret=1");
  return 1;
}

int ChipCardOsNetKey::WriteKeyFile(int keyNr, bool privatePart) {
  const std::uint8_t* file = privatePart ? privateKeyFiles[keyNr] : publicKeyFiles[keyNr];
  if (SelectApplication() == 0) {
    return 0;  // never into whatever file is selected now
  }
  if (SelectFileById(file, 2) != 0 && DeleteCardFile(file) == 0) {
    return 0;
  }
  return CreateCardFile(privatePart ? 1 : 2, keyNr, 0) != 0 && SelectFileById(file, 2) != 0 ? 1 : 0;
}

int ChipCardOsNetKey::UpdateKey(int keyNr, const std::uint8_t* der, int length, int* err) {
  Log(LogLevel::subStep, "NETKEY: Update Key %d", keyNr);
  if (keyNr < 0 || keyNr >= 4) {
    return 0;
  }
  // Each key file goes before its new one is made: a key whose files this card cannot
  // create would be left without them.
  if (!CreatesFile(1, keyNr, privateKeyFiles[keyNr]) || !CreatesFile(2, keyNr, publicKeyFiles[keyNr])) {
    return RefuseUncreatable(qel::format("the key files of key %d", keyNr), err);
  }
  // The key is decoded before any file is touched: a key the files cannot take leaves the
  // card's key as it is.
  const auto key = qel::pki::decodeTokenPrivateKey(der, length);
  std::vector<std::uint8_t> dP;
  std::vector<std::uint8_t> parts[5];
  std::vector<std::uint8_t> exponent;
  std::vector<std::uint8_t> modulus;
  bool ok = key && EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA;
  if (ok) {
    parts[0] = component(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR2);       // q
    parts[1] = component(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR1);       // p
    parts[2] = component(key.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1);  // qInv
    parts[3] = component(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2);     // dQ
    parts[4] = component(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1);     // dP
    exponent = component(key.get(), OSSL_PKEY_PARAM_RSA_E, static_cast<int>(parts[4].size()));
    modulus = component(key.get(), OSSL_PKEY_PARAM_RSA_N);
    ok = std::none_of(std::begin(parts), std::end(parts), [](const auto& p) { return p.empty(); }) &&
         !exponent.empty() && !modulus.empty() && exponent.size() == parts[4].size();
  }
  if (!ok) {
    Log(LogLevel::error, "NETKEY: wrong key format");
    for (auto& p : parts) {
      wipe(p);
    }
    return 0;
  }
  int result = WriteKeyFile(keyNr, true);
  for (int i = 0; i < 5 && result != 0; ++i) {
    result = AppendRecord(parts[i].data(), static_cast<int>(parts[i].size()), static_cast<std::uint8_t>(i + 1));
  }
  if (result != 0) {
    result = AppendRecord(exponent.data(), static_cast<int>(exponent.size()), 6);
  }
  for (auto& p : parts) {
    wipe(p);
  }
  result = result != 0 && SetPermanent() != 0 && WriteKeyFile(keyNr, false) != 0 &&
           AppendRecord(modulus.data(), static_cast<int>(modulus.size()), 1) != 0;
  // The public exponent in the four bytes ReadPublicKey takes.
  const std::vector<std::uint8_t> e = component(key.get(), OSSL_PKEY_PARAM_RSA_E, 4);
  return result != 0 && AppendRecord(e.data(), static_cast<int>(e.size()), 2) != 0 && SetPermanent() != 0 ? 1 : 0;
}
