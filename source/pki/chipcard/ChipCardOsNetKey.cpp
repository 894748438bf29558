#include "pki/chipcard/ChipCardOsNetKey.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "pal/Text.h"
#include "pki/PkiErrors.h"
#include "pki/QelPkiInterface.h"
#include "pki/QelPkiManager.h"
#include "util/IniFile.h"

namespace {

using namespace qel::pki;

constexpr int statusPinBlocked = 0x6983;
constexpr int statusTransportPin = 0x6985;
constexpr int pinBufferSize = 65;
constexpr int maxShortData = 255;
constexpr int certMapFileSize = 512;
constexpr int certMapRecordSize = 32;
constexpr int readPiece = 256;
constexpr int secondVariantMaxInput = 245;  // a PKCS#1 type 1 block of 256 bytes
constexpr int secondVariantBlock = 256;

constexpr std::uint8_t atrV1[] = {0x3B, 0xBA, 0x14, 0x00, 0x81, 0x31, 0x86, 0x5D, 0x00, 0x64,
                                  0x05, 0x14, 0x02, 0x02, 0x31, 0x80, 0x90, 0x00, 0x91};
constexpr std::uint8_t atrV2[] = {0x3B, 0xBA, 0x96, 0x00, 0x81, 0x31, 0x86, 0x5D, 0x00, 0x64,
                                  0x05, 0x60, 0x02, 0x03, 0x31, 0x80, 0x90, 0x00, 0x66};
constexpr std::uint8_t atrV3[] = {0x3B, 0xBA, 0x95, 0x00, 0x81, 0xB1, 0x86, 0x5D, 0x1F, 0x43,
                                  0x00, 0x64, 0x04, 0x5C, 0x02, 0x03, 0x31, 0x80, 0x90, 0x00};
constexpr std::uint8_t atrV4[] = {0x3B, 0xBA, 0x96, 0x00, 0x81, 0x31, 0x86, 0x5D, 0x00, 0x64,
                                  0x05, 0x7B, 0x02, 0x03, 0x31, 0x80, 0x90, 0x00, 0x7D};
constexpr std::uint8_t atrV5[] = {0x3B, 0xBF, 0x96, 0x00, 0x81, 0x31, 0xFE, 0x5D, 0x00, 0x64, 0x04, 0x11,
                                  0x03, 0x01, 0x31, 0xC0, 0x73, 0xF7, 0x01, 0xD0, 0x00, 0x90, 0x00, 0x7D};
constexpr std::uint8_t atrSimulated[] = {0x3B, 0xBD, 0x97, 0x00, 0x81, 0x31, 0xFE, 0x5D, 0x00, 0x64, 0x04, 0x11,
                                         0x03, 0x01, 0x31, 0xC0, 0x73, 0xF7, 0x01, 0xD0, 0x00, 0x90, 0x00, 0x7D};
// ATR byte 3 of cards that take the reader's fast speed.
constexpr std::uint8_t fastSpeedByte = 0x96;

constexpr std::uint8_t certMapApplication[] = {'M', 'S', 'C', 'P'};
constexpr std::uint8_t certMapFile[] = {0x80, 0xFF};
constexpr std::uint8_t fallbackApplication[] = {0xD2, 0x76, 0x00, 0x01, 0x05, 0x00, 0x02};

struct DefaultEntry {
  std::uint8_t certFile[2];
  std::uint8_t pubKeyFile[2];
  std::uint8_t keyId;
};
constexpr DefaultEntry defaultMap[] = {
    {{0xC0, 0x00}, {0x45, 0x31}, 0x80},
    {{0xC2, 0x00}, {0x45, 0xB1}, 0x81},
    {{0x43, 0xB1}, {0x45, 0xB1}, 0x81},
    {{0x44, 0xB2}, {0x46, 0xB1}, 0x83},
};
constexpr DefaultEntry fallbackMap[] = {
    {{0x43, 0x52}, {0x4E, 0x03}, 0x83},
    {{0x43, 0x53}, {0x4E, 0x04}, 0x84},
    {{0x43, 0x54}, {0x4E, 0x05}, 0x85},
};

bool equalsPattern(const std::uint8_t* atr, int atrLength, const std::uint8_t* pattern, int patternLength) {
  return atr != nullptr && atrLength >= patternLength && std::memcmp(atr, pattern, static_cast<std::size_t>(patternLength)) == 0;
}

}  // namespace

// ---- Factory and ATR patterns

ChipCardOs* CreateNetKeyOs(const std::uint8_t* atr, int atrLength) {
  auto* os = new ChipCardOsNetKey();
  if (atr != nullptr && atrLength > 3 && atr[3] == fastSpeedByte) {
    os->SetSpeedFlag(1);
  }
  if (equalsPattern(atr, atrLength, atrV5, sizeof atrV5)) {
    os->SetVariant(ChipCardOsNetKey::secondVariant);
  }
  if (equalsPattern(atr, atrLength, atrSimulated, sizeof atrSimulated)) {
    os->SetMinPinLen(4);
  }
  return os;
}

const std::uint8_t* GetNetKeyAtrV1() { return atrV1; }
int GetNetKeyAtrV1Len() { return sizeof atrV1; }
const std::uint8_t* GetNetKeyAtrV2() { return atrV2; }
int GetNetKeyAtrV2Len() { return sizeof atrV2; }
const std::uint8_t* GetNetKeyAtrV3() { return atrV3; }
int GetNetKeyAtrV3Len() { return sizeof atrV3; }
const std::uint8_t* GetNetKeyAtrV4() { return atrV4; }
int GetNetKeyAtrV4Len() { return sizeof atrV4; }
const std::uint8_t* GetNetKeyAtrV5() { return atrV5; }
int GetNetKeyAtrV5Len() { return sizeof atrV5; }
const std::uint8_t* GetNetKeySimulatedAtr() { return atrSimulated; }
int GetNetKeySimulatedAtrLen() { return sizeof atrSimulated; }

// ---- Life

ChipCardOsNetKey::ChipCardOsNetKey() {
  Log(6, "NETKEY: create os");
  SetName("NetKey Card");
}

ChipCardOsNetKey::~ChipCardOsNetKey() { Log(6, "NETKEY: free"); }

int ChipCardOsNetKey::OpenCard() { return SelectApplication(); }

int ChipCardOsNetKey::SelectApplication() {
  const std::uint8_t* aid = applicationId;
  int aidLength = sizeof applicationId;
  if (currentCertNr_ != 0) {
    const NetKeyCertMapEntry* entry = GetCertMapEntry(currentCertNr_);
    if (entry == nullptr) {
      return 0;
    }
    aid = entry->aid.data();
    aidLength = std::min<int>(entry->aidLen, static_cast<int>(entry->aid.size()));
  }
  return Succeeded(Transmit({0x00, 0xA4, 0x04, 0x0C}, aid, aidLength, 0));
}

int ChipCardOsNetKey::GetInfo(int type, int /*index*/, void* buffer, int* length) {
  const Connection connection(interface_);
  if (!connection) {
    return NoCardConnection(nullptr);
  }
  if (buffer == nullptr || length == nullptr || *length != 4) {
    return 0;
  }
  int value = 0;
  switch (type) {
    case 1:
      value = 0;
      break;
    case 2:
      value = static_cast<int>(minPinLen_);
      break;
    case 3:
      value = 16;
      break;
    case 6:
      value = pinRetries_;
      break;
    case 8:
      value = 2;
      break;
    case QelPkiInterface::infoKeyBits:
      value = 1024;
      break;
    case QelPkiInterface::infoKeyType:
      value = QelPkiInterface::keyTypeRsa;
      break;
    default:
      return NotSupported(nullptr);
  }
  std::memcpy(buffer, &value, sizeof value);
  return 1;
}

// ---- PIN

std::string ChipCardOsNetKey::ConfiguredTransportPin(const char* section) {
  std::string pin;
  if (const QelPkiManager* manager = QelPkiManager::Instance()) {
    const IniFile conf(manager->GetConfigPath());
    conf.GetString(section, "TransportPin", pin);
  }
  return pin;
}

int ChipCardOsNetKey::CheckStoredPin(int certNr, int* err) {
  char pin[pinBufferSize] = {};
  int result = 0;
  if (GetPin(certNr, pin, sizeof pin) != 0) {
    result = checkPin(certNr, pin, err);
  } else {
    Log(1, "NETKEY: no PIN kept");
    setErr(err, errWrongPin);
  }
  OPENSSL_cleanse(pin, sizeof pin);
  return result;
}

int ChipCardOsNetKey::VerifyPin(const char* what, std::uint8_t reference, int certNr, const char* pin, int* err,
                                bool forget) {
  setErr(err, 0);
  const std::size_t length = pin != nullptr ? ::strnlen(pin, maxPinLength + 1) : 0;
  if (length > static_cast<std::size_t>(maxPinLength)) {
    setErr(err, errPinLength);
    return 0;
  }
  const int status = Transmit({0x00, 0x20, 0x00, reference}, reinterpret_cast<const std::uint8_t*>(pin),
                              static_cast<int>(length), 0, pinCommandLogBytes);
  if (status == statusOk) {
    Log(6, "%s ret=1", what);
    interface_->SetPinVerified();
    return 1;
  }
  Log(1, "%s ret=0 %04x", what, static_cast<unsigned>(status));
  EvaluatePinStatus(status, err);
  if (forget) {
    StorePin(certNr, "");
  }
  return 0;
}

int ChipCardOsNetKey::checkPin(int certNr, const char* pin, int* err) {
  Log(6, "NETKEY: CheckPin");
  return VerifyPin("NETKEY: CheckPin", PinReference(), certNr, pin, err, true);
}

int ChipCardOsNetKey::CheckPin(int certNr, const char* pin, int* err) {
  currentCertNr_ = certNr;
  Log(6, "NETKEY: CheckPin");
  setErr(err, 0);
  const std::size_t length = pin != nullptr ? ::strnlen(pin, maxPinLength + 1) : 0;
  if (length < minPinLen_ || length > static_cast<std::size_t>(maxPinLength)) {
    Log(1, "NETKEY: CheckPin PIN wrong len");
    setErr(err, errPinLength);
    SetError(2, "%sPIN to short! ", "");
    return 0;
  }
  const Connection connection(interface_);
  if (!connection) {
    return NoCardConnection(err);
  }
  const int result = checkPin(certNr, pin, err);
  StorePin(certNr, result != 0 ? pin : "");
  return result;
}

int ChipCardOsNetKey::IsNullPin(int certNr, int* isNull, int* locked) {
  if (isNull != nullptr) {
    *isNull = 0;
  }
  currentCertNr_ = certNr;
  Log(6, "NETKEY: IsNullPin");
  const Connection connection(interface_);
  if (!connection) {
    return NoCardConnection(nullptr);
  }
  const int status = Transmit({0x00, 0x20, 0x00, PinReference()}, nullptr, 0, 0);
  if (locked != nullptr) {
    *locked = status == statusPinBlocked;
  }
  if (status == statusTransportPin) {
    if (isNull != nullptr) {
      *isNull = 1;
    }
    Log(6, "NETKEY: IsNullPin activ");
    return 1;
  }
  if ((status & 0x63C0) == 0x63C0 || status == statusPinBlocked) {
    Log(6, "NETKEY: IsNullPin activ=0");
    return 1;
  }
  lastStatusWord_ = status;
  Log(1, "NETKEY: IsNullPin ret=0, %04x", static_cast<unsigned>(status));
  return 0;
}

int ChipCardOsNetKey::ChangePin(int certNr, const char* oldPin, const char* newPin, int* err) {
  const char* tag = PinTag();
  setErr(err, 0);
  currentCertNr_ = certNr;
  Log(6, "%s: ChangePin", tag);
  const std::size_t newLength = newPin != nullptr ? ::strnlen(newPin, maxNewPinLength + 1) : 0;
  if (newLength < minPinLen_ || newLength > static_cast<std::size_t>(maxNewPinLength)) {
    Log(1, "%s: CheckPin PIN wrong len", tag);
    SetError(3, "%sWrong PIN to lenght!", "");
    setErr(err, errPinLength);
    return 0;
  }
  const Connection connection(interface_);
  if (!connection) {
    return NoCardConnection(err);
  }
  int isNull = 0;
  if (PinState(certNr, &isNull) == 0) {
    return 0;
  }
  const std::uint8_t reference = PinReference();
  const auto* newBytes = reinterpret_cast<const std::uint8_t*>(newPin);
  std::vector<std::uint8_t> data;
  int status = 0;
  if (isNull != 0) {
    std::string transportPin = ConfiguredTransportPin(TransportPinSection());
    if (transportPin.empty() || transportPin.size() + newLength > maxShortData) {
      OPENSSL_cleanse(transportPin.data(), transportPin.size());
      Log(1, "%s: ChangePin no transport PIN configured", tag);
      SetError(1, "%sNot supported!", "");
      setErr(err, errPinFailed);
      return 0;
    }
    data.assign(transportPin.begin(), transportPin.end());
    OPENSSL_cleanse(transportPin.data(), transportPin.size());
    data.insert(data.end(), newBytes, newBytes + newLength);
    status = Transmit({0x00, 0x24, 0x00, reference}, data.data(), static_cast<int>(data.size()), 0,
                      pinCommandLogBytes);
    OPENSSL_cleanse(data.data(), data.size());
    if (status == statusOk) {
      Log(6, "%s: ChangePin ret=1", tag);
      return 1;
    }
  } else {
    const std::size_t oldLength = oldPin != nullptr ? ::strnlen(oldPin, maxPinLength + 1) : 0;
    if (oldLength == 0) {
      SetError(3, "%sWrong PIN to lenght!", "");
      setErr(err, errPinLength);
    }
    if (oldLength == 0 || checkPin(certNr, oldPin, err) == 0) {
      Log(1, "NETKEY: ChangePin ret=0 %04x", 0u);
      return 0;
    }
    if (ChangesNewPinAlone()) {
      status = Transmit({0x00, 0x24, 0x01, reference}, newBytes, static_cast<int>(newLength), 0, pinCommandLogBytes);
    } else {
      data.assign(oldPin, oldPin + oldLength);
      data.insert(data.end(), newBytes, newBytes + newLength);
      status = Transmit({0x00, 0x24, 0x00, reference}, data.data(), static_cast<int>(data.size()), 0,
                        pinCommandLogBytes);
      OPENSSL_cleanse(data.data(), data.size());
    }
    if (status == statusOk) {
      Log(6, "%s: ChangePin ret=1", tag);
      StorePin(certNr, newPin);
      return 1;
    }
  }
  EvaluatePinStatus(status, err);
  Log(1, "NETKEY: ChangePin ret=0 %04x", static_cast<unsigned>(status));
  return 0;
}

int ChipCardOsNetKey::UnblockPin(int /*certNr*/, const char* /*unblockCode*/, const char* /*newPin*/, int* err) {
  Log(1, "NETKEY: UnblockPin not supported");
  return NotSupported(err);
}

// ---- Certificates

int ChipCardOsNetKey::GetCert(int certNr, std::uint8_t* buffer, int* length) {
  Log(6, "NETKEY: Get Cert %d", certNr);
  if (length == nullptr) {
    return 0;
  }
  const Connection connection(interface_);
  if (!connection) {
    return NoCardConnection(nullptr);
  }
  currentCertNr_ = certNr;
  const NetKeyCertMapEntry* entry = GetCertMapEntry(certNr);
  if (entry == nullptr) {
    Log(1, "NETKEY: Get Cert wrong nummer");
    return UnknownCertificate(nullptr);
  }
  const int result = ReadCertFile(entry->certFile.data(), 2, buffer, length);
  ReportCertRead("NETKEY", result, buffer, length);
  return result;
}

int ChipCardOsNetKey::GetIssuerCert(const std::uint8_t* /*cert*/, int /*certLength*/, std::uint8_t* /*buffer*/,
                                    int* length) {
  if (length != nullptr) {
    *length = 0;
  }
  Log(1, "NETKEY: Get Issuer Cert ret=0");
  return 0;
}

// ---- Certificate map

int ChipCardOsNetKey::InitCertMap() {
  for (const DefaultEntry& e : defaultMap) {
    AddCertMapEntry(e.certFile, e.pubKeyFile, e.keyId, applicationId, sizeof applicationId);
  }
  return 1;
}

int ChipCardOsNetKey::AddCertMapEntry(const std::uint8_t* certFile, const std::uint8_t* pubKeyFile,
                                      std::uint8_t keyId, const std::uint8_t* aid, int aidLen) {
  for (int nr = 0; nr < certMapSize; ++nr) {
    const NetKeyCertMapEntry& e = certMap_[static_cast<std::size_t>(nr)];
    if (e.used != 0 && std::memcmp(e.certFile.data(), certFile, 2) == 0) {
      Log(4, "NETKEY: (exists) certNr=%d, certFile=%02x %02x, kid=%d", nr, certFile[0], certFile[1], keyId);
      return 1;
    }
  }
  for (int nr = 0; nr < certMapSize; ++nr) {
    NetKeyCertMapEntry& e = certMap_[static_cast<std::size_t>(nr)];
    if (e.used != 0) {
      continue;
    }
    e.used = 1;
    std::memcpy(e.certFile.data(), certFile, 2);
    std::memcpy(e.pubKeyFile.data(), pubKeyFile, 2);
    e.keyId = keyId;
    e.aidLen = static_cast<std::uint8_t>(std::clamp(aidLen, 0, 255));
    e.aid.fill(0);
    std::memcpy(e.aid.data(), aid, static_cast<std::size_t>(std::min<int>(e.aidLen, static_cast<int>(e.aid.size()))));
    Log(4, "NETKEY: certNr=%d, certFile=%02x %02x, kid=%d", nr, certFile[0], certFile[1], keyId);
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
  InitCertMap();
  if (Succeeded(Transmit({0x00, 0xA4, 0x04, 0x0C}, certMapApplication, sizeof certMapApplication, 0)) == 0) {
    for (const DefaultEntry& e : fallbackMap) {
      AddCertMapEntry(e.certFile, e.pubKeyFile, e.keyId, fallbackApplication, sizeof fallbackApplication);
    }
    return 1;
  }
  if (SelectFileById(certMapFile, sizeof certMapFile) == 0) {
    return 0;
  }
  std::uint8_t file[certMapFileSize];
  std::memset(file, 0xFF, sizeof file);
  int read = 0;
  while (read < certMapFileSize) {
    int got = std::min(readPiece, certMapFileSize - read);
    if (ReadBinary(read, file + read, &got) == 0 || got == 0) {
      break;  // the end of the file, or a card that answers without data
    }
    read += got;
  }
  for (int at = 0; at + certMapRecordSize <= read; at += certMapRecordSize) {
    const std::uint8_t* record = file + at;
    if (record[2] == 0xFF) {
      continue;
    }
    constexpr int aidOffset = 18;
    const int aidLen = std::min<int>(record[17], certMapRecordSize - aidOffset);
    if (AddCertMapEntry(record + 10, record + 3, record[5], record + aidOffset, aidLen) == 0) {
      break;
    }
  }
  return 1;
}

const NetKeyCertMapEntry* ChipCardOsNetKey::GetCertMapEntry(int certNr) {
  if (certNr < 0 || certNr >= certMapSize) {
    return nullptr;
  }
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
  Log(6, "NETKEY: RsaPrivateEncrypt CertNr=%d", certNr);
  setErr(err, 0);
  if (outLength == nullptr) {
    setErr(err, errBadParameter);
    return 0;
  }
  const int capacity = *outLength;
  *outLength = 0;
  currentCertNr_ = certNr;
  const NetKeyCertMapEntry* entry = GetCertMapEntry(certNr);
  if (entry == nullptr) {
    Log(1, "NETKEY: RsaPrivateEncrypt wrong nummer");
    return UnknownCertificate(err);
  }
  if (in == nullptr || inLength <= 0 || inLength > maxShortData) {
    setErr(err, errPinLength);
    return 0;
  }
  const Connection connection(interface_);
  if (!connection) {
    return NoCardConnection(err);
  }
  if (SelectApplication() == 0) {
    Log(1, "NETKEY: RsaPrivateEncrypt ret=0 (%04x)", static_cast<unsigned>(GetLastStatusWord()));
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
  setErr(err, errKeyOperation);
  int status = 0;
  int skip = 0;  // the padding indicator ahead of the result
  if (certNr == 0) {
    status = Transmit({0x00, 0x2A, 0x9E, 0x9A}, in, inLength, IsFirstVariant() ? 0x80 : 256);
  } else {
    const std::uint8_t k = entry.keyId;
    if (IsFirstVariant()) {
      const std::uint8_t crt[] = {0x80, 0x01, 0x10, 0x84, 0x01, k};
      status = Transmit({0x00, 0x22, 0xC1, 0xB8}, crt, sizeof crt, 0);
    } else if (k < 0x83) {
      const std::uint8_t crt[] = {0x80, 0x01, 0x0A, 0x84, 0x01, k};
      status = Transmit({0x00, 0x22, 0x41, 0xB8}, crt, sizeof crt, 0);
    } else {
      const std::uint8_t crt[] = {0x84, 0x01, k};
      status = Transmit({0x00, 0x22, 0x41, 0xB8}, crt, sizeof crt, 0);
    }
    if (status != statusOk) {
      lastStatusWord_ = status;
      Log(1, "NETKEY: RsaPrivateEncrypt MSE failed (%04x)", static_cast<unsigned>(status));
      return 0;
    }
    if (IsFirstVariant()) {
      status = Transmit({0x00, 0x2A, 0x86, 0x80}, in, inLength, 0x81);
      skip = 1;
    } else {
      if (inLength > secondVariantMaxInput) {
        Log(1, "NETKEY: data to encrypt is too long (inLen=%d)", inLength);
        setErr(err, errBadParameter);
        return 0;
      }
      // Extended length: Lc 00 01 01, padding indicator 00, PKCS#1 type 1 block; Le 00 00.
      ClearApdu();
      const std::uint8_t header[] = {0x00, 0x2A, 0x80, 0x86, 0x00, 0x01, 0x01, 0x00, 0x00, 0x01};
      PutBytes(header, sizeof header);
      for (int i = 0; i < secondVariantBlock - 3 - inLength; ++i) {
        PutByte(0xFF);
      }
      PutByte(0x00);
      PutBytes(in, inLength);
      PutByte(0x00);
      PutByte(0x00);
      status = SendIsoCmd(logLimit);
    }
  }
  int length = 0;
  const std::uint8_t* data = ResponseData(&length);
  if (status == statusOk && length >= skip && length - skip <= capacity && out != nullptr) {
    std::memcpy(out, data + skip, static_cast<std::size_t>(length - skip));
    *outLength = length - skip;
    setErr(err, 0);
    Log(6, "NETKEY: RsaPrivateEncrypt ret=1");
    return 1;
  }
  if (status != statusOk) {
    lastStatusWord_ = status;
  } else if (length >= skip) {
    setErr(err, errBufferTooSmall);
  }
  Log(1, "NETKEY: RsaPrivateEncrypt ret=0 (%04x)", static_cast<unsigned>(status));
  return 0;
}

int ChipCardOsNetKey::RsaPrivateDecrypt(int certNr, const std::uint8_t* in, int inLength,
                                        const PaddingParams* /*params*/, std::uint8_t* out, int* outLength,
                                        int* err) {
  Log(6, "NETKEY: RsaPrivateDecrypt");
  setErr(err, 0);
  if (outLength == nullptr) {
    setErr(err, errBadParameter);
    return 0;
  }
  const int capacity = *outLength;
  *outLength = 0;
  if (in == nullptr || inLength <= 0 || inLength + 1 > maxShortData) {
    setErr(err, errPinLength);
    return 0;
  }
  const Connection connection(interface_);
  if (!connection) {
    return NoCardConnection(err);
  }
  if (CheckStoredPin(certNr, err) == 0) {
    return 0;
  }
  setErr(err, errKeyOperation);
  if (SelectApplication() == 0) {
    return 0;
  }
  const std::uint8_t k = certNr == 3 ? 0x82 : 0x81;
  const std::uint8_t crt[] = {0x80, 0x01, 0x10, 0x84, 0x01, k};
  int status = Transmit({0x00, 0x22, 0xC1, 0xB8}, crt, sizeof crt, 0);
  if (status != statusOk) {
    lastStatusWord_ = status;
    Log(1, "NETKEY: RsaPrivateDecrypt MSE failed (%04x)", static_cast<unsigned>(status));
    return 0;
  }
  std::vector<std::uint8_t> data{0x81};
  data.insert(data.end(), in, in + inLength);
  status = Transmit({0x00, 0x2A, 0x80, 0x86}, data.data(), static_cast<int>(data.size()), 0x80);
  if (status == statusOk && CopyResponse(out, capacity, outLength)) {
    setErr(err, 0);
    Log(6, "NETKEY: RsaPrivateDecrypt ret=1 len=%d", *outLength);
    return 1;
  }
  if (status != statusOk) {
    lastStatusWord_ = status;
  } else {
    setErr(err, errBufferTooSmall);
  }
  Log(1, "NETKEY: RsaPrivateDecrypt ret=0 (%04x)", static_cast<unsigned>(status));
  return 0;
}

// ---- Typed data

int ChipCardOsNetKey::GetData(int type, int index, std::uint8_t* buffer, int* length, int* err) {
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
        return ChipCardOs::GetData(type, index, buffer, length, err);
      case dataChallenge:
        return GetChallenge(buffer, length);
      default:
        return NotSupported(err);
    }
  });
}

int ChipCardOsNetKey::UpdateData(int type, int index, const std::uint8_t* data, int length, int* err) {
  return WithCard(index, true, err, [&] {
    switch (type) {
      case QelPkiInterface::dataCertificate:
        return UpdateCertificate(index, data, length);
      case QelPkiInterface::dataPrivateKey:
        return UpdateKey(index, data, length);
      case dataUserData:
        return UpdateUserData(index, data, length);
      case QelPkiInterface::dataGeneratedPublicKey:
      case QelPkiInterface::dataGeneratedPrivateKey:
        return ChipCardOs::UpdateData(type, index, data, length, err);
      default:
        return NotSupported(err);
    }
  });
}
