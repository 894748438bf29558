/*
 * Implements the NetKey card driver. The factory picks the card generation and the shortest PIN
 * length from the ATR. PIN, certificate and signing calls first store their certificate number in
 * currentCertNr_, which SelectApplication reads to choose between the NetKey application and the
 * one in that number's map entry. The certificate map is built on the first GetCertMapEntry that
 * needs it: the built-in entries first, then the records of EF 80 FF, or the fallback entries when
 * "MSCP" cannot be selected. RsaPrivateEncrypt connects, selects the application and checks the
 * kept PIN, then hands the command to SignBlock.
 */
#include "pki/chipcard/ChipCardOsNetKey.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "pki/Iso7816Commands.h"
#include "pki/PkiErrors.h"
#include "pki/QelPkiInterface.h"
#include "pki/QelPkiManager.h"
#include "pki/SecretBuffer.h"
#include "util/IniFile.h"

namespace {

using namespace qel::pki;

constexpr int statusPinBlocked = 0x6983;
constexpr int statusTransportPin = 0x6985;
constexpr int maxShortData = Iso7816Apdu::maxShortData;
// The map file is read as 512 bytes in pieces of 256 and parsed as 32-byte records, so it holds at
// most 16 records.
constexpr int certMapFileSize = 512;
constexpr int certMapRecordSize = 32;
constexpr int readPiece = 256;

constexpr std::uint8_t atrV5[] = {0x3B, 0xBF, 0x96, 0x00, 0x81, 0x31, 0xFE, 0x5D, 0x00, 0x64, 0x04, 0x11,
                                  0x03, 0x01, 0x31, 0xC0, 0x73, 0xF7, 0x01, 0xD0, 0x00, 0x90, 0x00, 0x7D};
constexpr std::uint8_t atrSimulated[] = {0x3B, 0xBD, 0x97, 0x00, 0x81, 0x31, 0xFE, 0x5D, 0x00, 0x64, 0x04, 0x11,
                                         0x03, 0x01, 0x31, 0xC0, 0x73, 0xF7, 0x01, 0xD0, 0x00, 0x90, 0x00, 0x7D};

constexpr TcosCardType netKeyCards[] = {
    {"NetKey Card (V1)", CreateNetKeyOs, ChipCardOsTcos20::atrV1},
    {"NetKey Card (V2)", CreateNetKeyOs, ChipCardOsTcos20::atrV2},
    {"NetKey Card (V3)", CreateNetKeyOs, ChipCardOsTcos20::atrV3},
    {"NetKey Card (V4)", CreateNetKeyOs, ChipCardOsTcos20::atrV4},
    {"NetKey Card (V5)", CreateNetKeyOs, atrV5},
    {"NetKey Simulated Card", CreateNetKeyOs, atrSimulated},
};

constexpr std::uint8_t certMapApplication[] = {'M', 'S', 'C', 'P'};
constexpr std::uint8_t certMapFile[] = {0x80, 0xFF};
constexpr std::uint8_t fallbackApplication[] = {0xD2, 0x76, 0x00, 0x01, 0x05, 0x00, 0x02};

// A built-in map entry: the certificate file, the public-key file and the key reference.
struct DefaultEntry {
  std::uint8_t certFile[2];
  std::uint8_t pubKeyFile[2];
  std::uint8_t keyId;
};
// InitCertMap adds these before anything else, so on an empty map they take certificate numbers 0
// to 3 in this order.
constexpr DefaultEntry defaultMap[] = {
    {{0xC0, 0x00}, {0x45, 0x31}, 0x80},
    {{0xC2, 0x00}, {0x45, 0xB1}, 0x81},
    {{0x43, 0xB1}, {0x45, 0xB1}, 0x81},
    {{0x44, 0xB2}, {0x46, 0xB1}, 0x83},
};
// Added only when the "MSCP" application cannot be selected, always with fallbackApplication as
// the application to select.
constexpr DefaultEntry fallbackMap[] = {
    {{0x43, 0x52}, {0x4E, 0x03}, 0x83},
    {{0x43, 0x53}, {0x4E, 0x04}, 0x84},
    {{0x43, 0x54}, {0x4E, 0x05}, 0x85},
};

// A prefix compare: the ATR may be longer than the pattern. A null or shorter ATR never matches.
bool equalsPattern(const std::uint8_t* atr, int atrLength, std::span<const std::uint8_t> pattern) {
  return atr != nullptr && atrLength >= static_cast<int>(pattern.size()) &&
         std::equal(pattern.begin(), pattern.end(), atr);
}

}  // namespace

// ---- Factory and card types

const std::span<const TcosCardType> ChipCardOsNetKey::cardTypes{netKeyCards};

// Other ATRs keep the defaults: the first generation and a shortest PIN of 6.
ChipCardOs* CreateNetKeyOs(const std::uint8_t* atr, int atrLength) {
  auto* os = new ChipCardOsNetKey();
  os->SetSpeedFromAtr(atr, atrLength);
  if (equalsPattern(atr, atrLength, atrV5)) {
    os->SetVariant(ChipCardOsNetKey::secondVariant);
  }
  if (equalsPattern(atr, atrLength, atrSimulated)) {
    os->SetMinPinLen(4);
  }
  return os;
}

// ---- Life

ChipCardOsNetKey::ChipCardOsNetKey() {
  Log(LogLevel::step, "NETKEY: create os");
  SetName("NetKey Card");
}

ChipCardOsNetKey::~ChipCardOsNetKey() { Log(LogLevel::step, "NETKEY: free"); }

int ChipCardOsNetKey::OpenCard() { return SelectApplication(); }

int ChipCardOsNetKey::SelectApplication() {
  // Certificate 0 always uses the NetKey application, whatever its map entry names.
  std::span<const std::uint8_t> aid = applicationId;
  if (currentCertNr_ != 0) {
    const NetKeyCertMapEntry* entry = GetCertMapEntry(currentCertNr_);
    // With no entry for the current number, nothing is sent and the result is 0.
    if (entry == nullptr) {
      return 0;
    }
    // aidLen may exceed the 16 stored bytes, so it is cut to the array size here.
    aid = std::span(entry->aid).first(std::min<std::size_t>(entry->aidLen, entry->aid.size()));
  }
  return Succeeds(iso7816::select(iso7816::byName, iso7816::noResponseData, aid));
}

bool ChipCardOsNetKey::InfoValue(int type, int* value) {
  switch (type) {
    // For example 4 on the simulated card, the value that CreateNetKeyOs sets.
    case 2:
      *value = static_cast<int>(minPinLen_);
      return true;
    case QelPkiInterface::infoKeyType:
      *value = QelPkiInterface::keyTypeRsa;
      return true;
    default:
      return ChipCardOsTcos20::InfoValue(type, value);
  }
}

// ---- PIN

std::string ChipCardOsNetKey::ConfiguredTransportPin(const char* section) {
  std::string pin;
  // Without a manager instance, or without the key in the section, the string stays empty.
  if (const QelPkiManager* manager = QelPkiManager::Instance()) {
    const IniFile conf(manager->GetConfigPath());
    conf.GetString(section, "TransportPin", pin);
  }
  return pin;
}

int ChipCardOsNetKey::VerifyPin(int certNr, const char* pin, int* err) {
  Log(LogLevel::step, "NETKEY: CheckPin");
  return SendVerify("NETKEY: CheckPin", PinReference(), certNr, pin, err, true);
}

int ChipCardOsNetKey::CheckPin(int certNr, const char* pin, int* err) {
  currentCertNr_ = certNr;
  return ChipCardOsTcos20::CheckPin(certNr, pin, err);
}

int ChipCardOsNetKey::IsNullPin(int certNr, int* isNull, int* locked) {
  if (isNull != nullptr) {
    *isNull = 0;
  }
  // IsNullPin opens its own connection. ChangePin calls QueryPinState directly because it already
  // holds one.
  currentCertNr_ = certNr;
  Log(LogLevel::step, "%s: IsNullPin", PinTag());
  const Connection connection(interface_);
  if (!connection) {
    return NoCardConnection(nullptr);
  }
  return QueryPinState(certNr, isNull, locked);
}

int ChipCardOsNetKey::QueryPinState(int certNr, int* isNull, int* locked) {
  const char* tag = PinTag();
  if (isNull != nullptr) {
    *isNull = 0;
  }
  currentCertNr_ = certNr;
  // A VERIFY with no PIN data only asks for the PIN state.
  const int status = Exchange(iso7816::verify(PinReference())).sw();
  if (locked != nullptr) {
    *locked = status == statusPinBlocked;
  }
  if (status == statusTransportPin) {
    if (isNull != nullptr) {
      *isNull = 1;
    }
    Log(LogLevel::step, "%s: IsNullPin activ", tag);
    return 1;
  }
  // A retry counter such as 63 C2 passes the mask: 0x63C2 & 0x63C0 is 0x63C0.
  if ((status & 0x63C0) == 0x63C0 || status == statusPinBlocked) {
    Log(LogLevel::step, "%s: IsNullPin activ=0", tag);
    return 1;
  }
  // lastStatusWord_ is set only on this path, the unexpected answer.
  lastStatusWord_ = status;
  Log(LogLevel::error, "%s: IsNullPin ret=0, %04x", tag, static_cast<unsigned>(status));
  return 0;
}

int ChipCardOsNetKey::ChangePin(int certNr, const char* oldPin, const char* newPin, int* err) {
  const char* tag = PinTag();
  setErr(err, 0);
  currentCertNr_ = certNr;
  Log(LogLevel::step, "%s: ChangePin", tag);
  // strnlen stops at 17 characters, so a longer PIN reads as 17 and is refused without scanning
  // the rest. A null PIN reads as 0 and is refused while minPinLen_ is above 0.
  const std::size_t newLength = newPin != nullptr ? ::strnlen(newPin, maxNewPinLength + 1) : 0;
  if (newLength < minPinLen_ || newLength > static_cast<std::size_t>(maxNewPinLength)) {
    return RefusePinLength(tag, message::wrongPinLength, err);
  }
  const Connection connection(interface_);
  if (!connection) {
    return NoCardConnection(err);
  }
  int isNull = 0;
  // An unexpected answer ends ChangePin with 0 and leaves err at 0.
  if (QueryPinState(certNr, &isNull, nullptr) == 0) {
    return 0;
  }
  const std::uint8_t reference = PinReference();
  const std::string_view newText(newPin, newLength);
  if (isNull != 0) {
    std::string transportPin = ConfiguredTransportPin(TransportPinSection());
    // The transport PIN and the new PIN travel in one command, so together they must fit the short
    // data field. An unset value is refused as not supported, with errPinFailed.
    if (transportPin.empty() || transportPin.size() + newLength > maxShortData) {
      // The copy of the transport PIN is wiped on every path before the string goes out of scope.
      wipe(transportPin);
      Log(LogLevel::error, "%s: ChangePin no transport PIN configured", tag);
      SetError<message::notSupported>("");
      setErr(err, errPinFailed);
      return 0;
    }
    Iso7816Apdu command = iso7816::changeReferenceData(iso7816::oldAndNew, reference, {});
    command.appendText(transportPin).appendText(newText);
    wipe(transportPin);
    return SendNewPin(tag, command, certNr, nullptr, err);  // the kept PIN stays as it is
  }
  const std::size_t oldLength = oldPin != nullptr ? ::strnlen(oldPin, maxPinLength + 1) : 0;
  // An empty or null old PIN sets the length error, and the next condition then returns before any
  // VERIFY is sent.
  if (oldLength == 0) {
    SetError<message::wrongPinLength>("");
    setErr(err, errPinLength);
  }
  // The old PIN is verified on both generations before the change. If the card refuses it,
  // VerifyPin has already forgotten the kept PIN.
  if (oldLength == 0 || VerifyPin(certNr, oldPin, err) == 0) {
    Log(LogLevel::error, "%s: ChangePin ret=0 %04x", tag, 0u);
    return 0;
  }
  Iso7816Apdu command = iso7816::changeReferenceData(iso7816::newOnly, reference, {});
  if (!ChangesNewPinAlone()) {
    command = iso7816::changeReferenceData(iso7816::oldAndNew, reference, {});
    command.appendText({oldPin, oldLength});
  }
  command.appendText(newText);
  // Unlike the transport case, newPin is handed on here.
  return SendNewPin(tag, command, certNr, newPin, err);
}

// ---- Certificates

int ChipCardOsNetKey::ReadCertificateOf(int certNr, std::uint8_t* buffer, int* length) {
  // Stored so that a later SelectApplication uses this entry's application.
  currentCertNr_ = certNr;
  const NetKeyCertMapEntry* entry = GetCertMapEntry(certNr);
  if (entry == nullptr) {
    Log(LogLevel::error, "NETKEY: Get Cert wrong nummer");
    return UnknownCertificate(nullptr);
  }
  return ReadCertFile(entry->certFile.data(), 2, buffer, length);
}

int ChipCardOsNetKey::GetIssuerCert(const std::uint8_t* /*cert*/, int /*certLength*/, std::uint8_t* /*buffer*/,
                                    int* length) {
  if (length != nullptr) {
    *length = 0;
  }
  Log(LogLevel::error, "NETKEY: Get Issuer Cert ret=0");
  return 0;
}

// ---- Certificate map

int ChipCardOsNetKey::InitCertMap() {
  // Duplicates count as added, so calling this again adds nothing. It returns 1 even when the map
  // is full.
  for (const DefaultEntry& e : defaultMap) {
    AddCertMapEntry(e.certFile, e.pubKeyFile, e.keyId, applicationId, sizeof applicationId);
  }
  return 1;
}

int ChipCardOsNetKey::AddCertMapEntry(const std::uint8_t* certFile, const std::uint8_t* pubKeyFile,
                                      std::uint8_t keyId, const std::uint8_t* aid, int aidLen) {
  // The duplicate check runs over all slots first. An existing certFile keeps its old key,
  // public-key file and application.
  for (int nr = 0; nr < certMapSize; ++nr) {
    const NetKeyCertMapEntry& e = certMap_[static_cast<std::size_t>(nr)];
    if (e.used != 0 && std::memcmp(e.certFile.data(), certFile, 2) == 0) {
      Log(LogLevel::tokenInfo, "NETKEY: (exists) certNr=%d, certFile=%02x %02x, kid=%d", nr, certFile[0], certFile[1], keyId);
      return 1;
    }
  }
  // The new entry takes the first free slot. With the four default entries in slots 0 to 3, the
  // first card record becomes certificate 4.
  for (int nr = 0; nr < certMapSize; ++nr) {
    NetKeyCertMapEntry& e = certMap_[static_cast<std::size_t>(nr)];
    if (e.used != 0) {
      continue;
    }
    e.used = 1;
    std::memcpy(e.certFile.data(), certFile, 2);
    std::memcpy(e.pubKeyFile.data(), pubKeyFile, 2);
    e.keyId = keyId;
    // The given length is kept (clamped to 0..255) but at most 16 bytes are copied. For aidLen 20,
    // aidLen stays 20 and 16 bytes are stored.
    e.aidLen = static_cast<std::uint8_t>(std::clamp(aidLen, 0, 255));
    e.aid.fill(0);
    std::memcpy(e.aid.data(), aid, static_cast<std::size_t>(std::min<int>(e.aidLen, static_cast<int>(e.aid.size()))));
    Log(LogLevel::tokenInfo, "NETKEY: certNr=%d, certFile=%02x %02x, kid=%d", nr, certFile[0], certFile[1], keyId);
    return 1;
  }
  return 0;
}

int ChipCardOsNetKey::ReadCertMap() {
  // Also when called outside an operation: without a connection the card would seem to
  // lack the map application, and the fallback map would stick.
  const Connection connection(interface_);
  if (!connection) {
    return 0;
  }
  // The defaults go in first so that they keep numbers 0 to 3 ahead of the card's records.
  InitCertMap();
  if (!Succeeds(iso7816::select(iso7816::byName, iso7816::noResponseData, certMapApplication))) {
    for (const DefaultEntry& e : fallbackMap) {
      AddCertMapEntry(e.certFile, e.pubKeyFile, e.keyId, fallbackApplication, sizeof fallbackApplication);
    }
    // Returning 1 marks the map as read, so the fallback entries stay for the life of the driver.
    return 1;
  }
  // Returning 0 leaves certMapRead_ at 0, so the next lookup tries again. The defaults already
  // added are kept and are not duplicated on the retry.
  if (SelectFileById(certMapFile, sizeof certMapFile) == 0) {
    return 0;
  }
  std::uint8_t file[certMapFileSize];
  // The unread part of the buffer is FF, the value that marks a record as empty.
  std::memset(file, 0xFF, sizeof file);
  int read = 0;
  while (read < certMapFileSize) {
    // A short piece is not an error: the next read continues at the offset reached so far.
    int got = std::min(readPiece, certMapFileSize - read);
    if (ReadBinary(read, file + read, &got) == 0 || got == 0) {
      break;  // the end of the file, or a card that answers without data
    }
    read += got;
  }
  // Only whole records are parsed. For example, after reading 300 bytes the records at 0 to 256
  // are used (nine of them) and the partial one at 288 is ignored.
  for (int at = 0; at + certMapRecordSize <= read; at += certMapRecordSize) {
    const std::uint8_t* record = file + at;
    // Records whose byte 2 is FF are skipped, which includes the FF filler.
    if (record[2] == 0xFF) {
      continue;
    }
    constexpr int aidOffset = 18;
    // The record's layout: public-key file at 3, key reference at 5, certificate file at 10,
    // application length at 17, application from 18. The length is capped at the 14 bytes left in
    // the record.
    const int aidLen = std::min<int>(record[17], certMapRecordSize - aidOffset);
    // A full map ends the walk; the remaining records are dropped.
    if (AddCertMapEntry(record + 10, record + 3, record[5], record + aidOffset, aidLen) == 0) {
      break;
    }
  }
  return 1;
}

const NetKeyCertMapEntry* ChipCardOsNetKey::GetCertMapEntry(int certNr) {
  // Out-of-range numbers are refused before any card access.
  if (certNr < 0 || certNr >= certMapSize) {
    return nullptr;
  }
  // The map is read lazily. A failed read leaves the flag at 0, so the read is retried on later
  // lookups.
  if (certMapRead_ == 0 && ReadCertMap() != 0) {
    certMapRead_ = 1;
  }
  const NetKeyCertMapEntry& entry = certMap_[static_cast<std::size_t>(certNr)];
  return entry.used != 0 ? &entry : nullptr;
}

// ---- Private-key operations

int ChipCardOsNetKey::RsaPrivateEncrypt(int certNr, const std::uint8_t* in, int inLength,
                                        const PaddingParams* /*params*/, std::uint8_t* out, int* outLength,
                                        int* err) {
  Log(LogLevel::step, "NETKEY: RsaPrivateEncrypt CertNr=%d", certNr);
  setErr(err, 0);
  if (outLength == nullptr) {
    setErr(err, errBadParameter);
    return 0;
  }
  // The caller's capacity is taken before *outLength is zeroed, so every failure reports length 0.
  const int capacity = *outLength;
  *outLength = 0;
  currentCertNr_ = certNr;
  const NetKeyCertMapEntry* entry = GetCertMapEntry(certNr);
  if (entry == nullptr) {
    Log(LogLevel::error, "NETKEY: RsaPrivateEncrypt wrong nummer");
    return UnknownCertificate(err);
  }
  // An empty or over-long input reports errPinLength, the same code that OversizeErr gives for
  // NetKey cards.
  if (in == nullptr || inLength <= 0 || inLength > maxShortData) {
    setErr(err, errPinLength);
    return 0;
  }
  const Connection connection(interface_);
  if (!connection) {
    return NoCardConnection(err);
  }
  // Selects the application of certNr's entry, since currentCertNr_ was set just above.
  if (SelectApplication() == 0) {
    Log(LogLevel::error, "NETKEY: RsaPrivateEncrypt ret=0 (%04x)", static_cast<unsigned>(GetLastStatusWord()));
    setErr(err, errKeyOperation);
    return 0;
  }
  if (CheckStoredPin(certNr, err) == 0) {
    return 0;
  }
  return SignBlock(*entry, certNr, in, inLength, out, capacity, outLength, err);
}

int ChipCardOsNetKey::SignBlock(const NetKeyCertMapEntry& entry, int certNr, const std::uint8_t* in, int inLength,
                                std::uint8_t* out, int capacity, int* outLength, int* err) {
  // Preset so that each early return below reports errKeyOperation.
  setErr(err, errKeyOperation);
  const std::span<const std::uint8_t> input(in, static_cast<std::size_t>(inLength));
  std::optional<Iso7816Apdu> command;
  int skip = 0;  // the padding indicator ahead of the result
  if (certNr == 0) {
    // The expected answer length is 0x80 bytes on the first generation and the maximum short Ne on
    // the later one.
    command = iso7816::computeDigitalSignature(input, IsFirstVariant() ? 0x80 : Iso7816Apdu::maxShortNe);
  } else {
    const std::uint8_t k = entry.keyId;
    const std::uint8_t algorithm = IsFirstVariant() ? 0x10 : 0x0A;
    Iso7816Apdu mse = iso7816::manageSecurityEnvironment(
        IsFirstVariant() ? iso7816::setForAll : iso7816::setForComputing, iso7816::confidentialityTemplate, {});
    // On the later generation the algorithm tag is sent only for keys below 83. For key 84 the
    // environment carries just 84 01 84.
    if (IsFirstVariant() || k < 0x83) {
      mse.append({0x80, 0x01, algorithm});
    }
    if (!Succeeds(mse.append({0x84, 0x01, k}))) {
      Log(LogLevel::error, "NETKEY: RsaPrivateEncrypt MSE failed (%04x)", static_cast<unsigned>(GetLastStatusWord()));
      return 0;
    }
    if (IsFirstVariant()) {
      command = iso7816::encipher(input, 0x81);
      // The ENCIPHER answer begins with one indicator byte, which copyTo leaves out of the result.
      skip = 1;
    } else {
      command = Pkcs1Type1Decipher(input, Iso7816Apdu::maxExtendedNe);
      // The input cannot be built into a type-1 block of the key's size, so it is refused before
      // anything is sent.
      if (!command) {
        Log(LogLevel::error, "NETKEY: data to encrypt is too long (inLen=%d)", inLength);
        setErr(err, errBadParameter);
        return 0;
      }
    }
  }
  const Iso7816Response response = Exchange(*command);
  if (Accepted(response)) {
    if (response.copyTo(out, capacity, outLength, skip)) {
      setErr(err, 0);
      Log(LogLevel::step, "NETKEY: RsaPrivateEncrypt ret=1");
      return 1;
    }
    // A result too large for the capacity becomes errBufferTooSmall. An answer shorter than the
    // indicator byte keeps errKeyOperation.
    if (response.size() >= skip) {
      setErr(err, errBufferTooSmall);
    }
  }
  Log(LogLevel::error, "NETKEY: RsaPrivateEncrypt ret=0 (%04x)", static_cast<unsigned>(response.sw()));
  return 0;
}

// ---- Typed data

int ChipCardOsNetKey::GetData(int type, int index, std::uint8_t* buffer, int* length, int* err) {
  // index doubles as the certificate number whose kept PIN is checked. Reading a certificate needs
  // no PIN.
  return WithCard(index, type != QelPkiInterface::dataCertificate, err, [&] {
    switch (type) {
      case QelPkiInterface::dataCertificate:
        return GetCert(index, buffer, length);
      case QelPkiInterface::dataPublicKey:
        return ReadPublicKey(index, buffer, length);
      case dataUserData:
        return GetUserData(index, buffer, length);
      case QelPkiInterface::dataGeneratedPublicKey:
      case QelPkiInterface::dataGeneratedPrivateKey:
        // The generated keys are left to the base class, which receives the caller's err.
        return ChipCardOs::GetData(type, index, buffer, length, err);
      case dataChallenge:
        return GetChallenge(buffer, length);
      default:
        return NotSupported(err);
    }
  });
}

int ChipCardOsNetKey::UpdateData(int type, int index, const std::uint8_t* data, int length, int* err) {
  // Every update type, including unsupported ones, needs a connection and the kept PIN before the
  // type is looked at.
  return WithCard(index, true, err, [&] {
    switch (type) {
      case QelPkiInterface::dataCertificate:
        return UpdateCertificate(index, data, length, err);
      case QelPkiInterface::dataPrivateKey:
        return UpdateKey(index, data, length, err);
      case dataUserData:
        return UpdateUserData(index, data, length, err);
      case QelPkiInterface::dataGeneratedPublicKey:
      case QelPkiInterface::dataGeneratedPrivateKey:
        return ChipCardOs::UpdateData(type, index, data, length, err);
      default:
        return NotSupported(err);
    }
  });
}
