#include "pki/chipcard/ChipCardOsDatev.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "pal/Text.h"
#include "pki/PkiErrors.h"
#include "pki/QelPkiInterface.h"
#include "pki/QelPkiManager.h"
#include "util/IniFile.h"
#include "x509/CertUtils.h"

namespace {

using namespace qel::pki;

constexpr int statusConditionsOfUse = 0x6985;
constexpr int statusEndOfData = 0x6B00;
constexpr int pinBufferSize = ChipCardOs::maxPinLength + 2;
constexpr int maxShortData = 255;
constexpr int subjectTextSize = 512;

constexpr std::uint8_t applicationPath[] = {0xDF, 0x02};
constexpr std::uint8_t certFileId[] = {0xC5, 0x00};
constexpr std::uint8_t caCertFileId[] = {0xC0, 0x08};
constexpr std::uint8_t efRefId[] = {0x00, 0x01};

// The key of certificate 0.
constexpr int defaultKey = 0x82;
constexpr int defaultTcos3Key = 0x81;
constexpr int configuredKeyBase = 0x80;

// EF_REF items.
constexpr std::uint8_t itemObjectClass = 0x11;
constexpr std::uint8_t itemObjectType = 0x12;
constexpr std::uint8_t itemKeyRef = 0x14;
constexpr std::uint8_t itemLocation = 0x19;
constexpr std::uint8_t certificateClass = 0x03;
constexpr std::uint8_t certificateType = 0x02;
constexpr int locationSize = 5;
// A card whose EF_REF never ends is not read past this many records.
constexpr int maxEfRefRecords = 254;

// The TCOS 3 card signs a PKCS#1 type 1 block of 256 bytes, sent whole in one extended
// command.
constexpr int tcos3Block = 256;
constexpr int tcos3MaxInput = 245;

constexpr std::uint8_t atrV1[] = {0x3B, 0xBA, 0x14, 0x00, 0x81, 0x31, 0x86, 0x5D, 0x00, 0x64,
                                  0x05, 0x14, 0x02, 0x02, 0x31, 0x80, 0x90, 0x00, 0x91};
constexpr std::uint8_t atrV2[] = {0x3B, 0xBA, 0x96, 0x00, 0x81, 0x31, 0x86, 0x5D, 0x00, 0x64,
                                  0x05, 0x60, 0x02, 0x03, 0x31, 0x80, 0x90, 0x00, 0x66};
constexpr std::uint8_t atrV3[] = {0x3B, 0xBA, 0x95, 0x00, 0x81, 0xB1, 0x86, 0x5D, 0x1F, 0x43,
                                  0x00, 0x64, 0x04, 0x5C, 0x02, 0x03, 0x31, 0x80, 0x90, 0x00};
constexpr std::uint8_t atrV4[] = {0x3B, 0xBA, 0x96, 0x00, 0x81, 0x31, 0x86, 0x5D, 0x00, 0x64,
                                  0x05, 0x7B, 0x02, 0x03, 0x31, 0x80, 0x90, 0x00, 0x7D};
constexpr std::uint8_t atrTcos3[] = {0x3B, 0xBF, 0x96, 0x00, 0x81, 0x31, 0xFE, 0x5D, 0x00, 0x64, 0x04, 0x11,
                                     0x34, 0x00, 0x31, 0xC0, 0x73, 0xF7, 0x01, 0xD0, 0x00, 0x90, 0x00, 0x4B};

const std::uint8_t* pinBytes(const char* pin) { return reinterpret_cast<const std::uint8_t*>(pin); }

// Hexadecimal text (other characters skipped) into a field of fixed room.
template <std::size_t size>
void hexField(const IniFile& conf, const std::string& section, const char* key, std::array<std::uint8_t, size>& out,
              int& outLength) {
  std::string text;
  conf.GetString(section, key, text);
  out.fill(0);
  int length = static_cast<int>(size);
  HexTextToBytes(text.c_str(), out.data(), &length);
  outLength = length;
}

}  // namespace

ChipCardOs* CreateDatevOs(const std::uint8_t* /*atr*/, int /*atrLength*/) { return new ChipCardOsDatev(); }
ChipCardOs* CreateDatev2Os(const std::uint8_t* /*atr*/, int /*atrLength*/) { return new ChipCardOsDatev2(); }

const std::uint8_t* GetDatevAtrV1() { return atrV1; }
int GetDatevAtrV1Len() { return sizeof atrV1; }
const std::uint8_t* GetDatevAtrV2() { return atrV2; }
int GetDatevAtrV2Len() { return sizeof atrV2; }
const std::uint8_t* GetDatevAtrV3() { return atrV3; }
int GetDatevAtrV3Len() { return sizeof atrV3; }
const std::uint8_t* GetDatevAtrV4() { return atrV4; }
int GetDatevAtrV4Len() { return sizeof atrV4; }
const std::uint8_t* GetDatevTcos3Atr() { return atrTcos3; }
int GetDatevTcos3AtrLen() { return sizeof atrTcos3; }

// ---- Life

ChipCardOsDatev::ChipCardOsDatev() {
  Log(6, "DATEV: create os");
  SetName("Datev Card");
}

ChipCardOsDatev::~ChipCardOsDatev() { Log(6, "DATEV: free"); }

int ChipCardOsDatev::OpenCard() {
  return SelectApplication() != 0 && SelectFileById(certFileId, sizeof certFileId) != 0 ? 1 : 0;
}

int ChipCardOsDatev::SelectApplication() {
  const std::uint8_t* path = applicationPath;
  int pathLength = sizeof applicationPath;
  if (useConfiguredPath_ != 0) {
    path = certDir_.data();
    pathLength = certDirLen_;
  }
  // Lc is sent also for an empty path.
  ClearApdu();
  for (const std::uint8_t b : {0x00, 0xA4, 0x08, 0x0C}) {
    PutByte(b);
  }
  PutByte(pathLength);
  PutBytes(path, pathLength);
  return Succeeded(SendIsoCmd(logLimit));
}

int ChipCardOsDatev::SelectByPath(const std::uint8_t* path) {
  return Succeeded(Transmit({0x00, 0xA4, 0x08, 0x0C}, path, 2, 0));
}

int ChipCardOsDatev::GetCertFileId(int certNr, std::uint8_t* out) {
  if (certNr != 0 || out == nullptr) {
    return 0;
  }
  std::memcpy(out, certFileId, sizeof certFileId);
  return 1;
}

int ChipCardOsDatev::GetInfo(int type, int /*index*/, void* buffer, int* length) {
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
      value = 8;  // reported so, though CheckPin takes 6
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
    default:
      return NotSupported(nullptr);
  }
  std::memcpy(buffer, &value, sizeof value);
  return 1;
}

// ---- Configuration

int ChipCardOsDatev::LoadDatevConfig(int certNr) {
  const QelPkiManager* manager = QelPkiManager::Instance();
  IniFile conf;
  if (manager == nullptr || !conf.Load(manager->GetConfigPath())) {
    return 0;
  }
  char section[32] = {};
  std::snprintf(section, sizeof section, "DatevCert-%u", static_cast<unsigned>(certNr) + 1U);
  hexField(conf, section, "CertDir", certDir_, certDirLen_);
  hexField(conf, section, "CertFile", certFile_, certFileLen_);
  hexField(conf, section, "CaCertFile", caCertFile_, caCertFileLen_);
  conf.GetInt(section, "KeyNr", keyNr_, 0);
  useConfiguredPath_ = 1;
  return 1;
}

// ---- PIN

int ChipCardOsDatev::checkPin(int certNr, const char* pin, int* err) {
  setErr(err, 0);
  const int length = pin != nullptr ? static_cast<int>(::strnlen(pin, maxShortData + 1)) : 0;
  const int status =
      length <= maxShortData ? Transmit({0x00, 0x20, 0x00, pinRef_}, pinBytes(pin), length, 0, pinCommandLogBytes) : 0;
  if (status == statusOk) {
    Log(6, "DATEV: checkPin ret=1");
    interface_->SetPinVerified();
    return 1;
  }
  Log(1, "DATEV: checkPin ret=0 %04x", static_cast<unsigned>(status));
  if (status == statusConditionsOfUse && pinRef_ == 3) {
    SetError(37, "%sTransport PIN is activ!", "");
    setErr(err, errWrongPin);
    lastStatusWord_ = status;
  } else {
    EvaluatePinStatus(status, err);
  }
  StorePin(certNr, "");
  return 0;
}

int ChipCardOsDatev::CheckStoredPin(int certNr, int* err) {
  char pin[pinBufferSize] = {};
  int result = 0;
  if (GetPin(certNr, pin, sizeof pin) != 0) {
    result = checkPin(certNr, pin, err);
  } else {
    Log(1, "DATEV: no PIN kept");
    setErr(err, errWrongPin);
  }
  OPENSSL_cleanse(pin, sizeof pin);
  return result;
}

int ChipCardOsDatev::CheckPin(int certNr, const char* pin, int* err) {
  Log(6, "DATEV: CheckPin");
  setErr(err, 0);
  const std::size_t length = pin != nullptr ? ::strnlen(pin, maxPinLength + 1) : 0;
  // A PIN longer than the kept one can be is refused as well.
  if (length < static_cast<std::size_t>(minPinLength) || length > static_cast<std::size_t>(maxPinLength)) {
    Log(1, "DATEV: CheckPin PIN wrong len");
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

int ChipCardOsDatev::ChangePin(int certNr, const char* oldPin, const char* newPin, int* err) {
  Log(6, "DATEV: ChangePin");
  setErr(err, 0);
  const std::size_t newLength = newPin != nullptr ? ::strnlen(newPin, maxNewPinLength + 1) : 0;
  if (newLength < static_cast<std::size_t>(minNewPinLength) || newLength > static_cast<std::size_t>(maxNewPinLength)) {
    Log(1, "DATEV: CheckPin PIN wrong len");
    SetError(2, "%sPIN to short! ", "");
    setErr(err, errPinLength);
    return 0;
  }
  if (oldPin == nullptr || oldPin[0] == '\0') {
    SetError(3, "%sWrong PIN to lenght!", "");
    setErr(err, errPinLength);
    return 0;
  }
  const Connection connection(interface_);
  if (!connection) {
    return NoCardConnection(err);
  }
  if (CheckPin(certNr, oldPin, err) == 0) {
    return 0;
  }
  const int status =
      Transmit({0x00, 0x24, 0x01, pinRef_}, pinBytes(newPin), static_cast<int>(newLength), 0, pinCommandLogBytes);
  if (status == statusOk) {
    Log(6, "DATEV: ChangePin ret=1");
    StorePin(certNr, newPin);
    return 1;
  }
  EvaluatePinStatus(status, err);
  Log(1, "DATEV: ChangePin ret=0 %04x", static_cast<unsigned>(status));
  return 0;
}

int ChipCardOsDatev::UnblockPin(int /*certNr*/, const char* /*unblockCode*/, const char* /*newPin*/, int* err) {
  Log(1, "DATEV: UnblockPin not supported");
  return NotSupported(err);
}

// ---- Certificates

int ChipCardOsDatev::GetCert(int certNr, std::uint8_t* buffer, int* length) {
  Log(6, "DATEV: Get Cert %d", certNr);
  if (buffer == nullptr || length == nullptr) {
    return 0;
  }
  const Connection connection(interface_);
  if (!connection) {
    return NoCardConnection(nullptr);
  }
  int result = 0;
  if (certNr != 0) {
    configLoaded_ = LoadDatevConfig(certNr);
    if (useConfiguredPath_ != 0) {
      result = ReadCertFile(certFile_.data(), certFileLen_, buffer, length);
    } else {
      Log(1, "DATEV: Get Cert %d not configured", certNr);
      UnknownCertificate(nullptr);
    }
    useConfiguredPath_ = 0;
  } else {
    std::uint8_t fileId[2] = {};
    if (GetCertFileId(certNr, fileId) == 0) {
      Log(1, "DATEV: Get Cert wrong nummer");
      *length = 0;
      return UnknownCertificate(nullptr);
    }
    result = ReadCertFile(fileId, sizeof fileId, buffer, length);
  }
  ReportCertRead("DATEV", result, buffer, length);
  lastCertNr_ = certNr;
  return result;
}

int ChipCardOsDatev::GetIssuerCert(const std::uint8_t* cert, int certLength, std::uint8_t* buffer, int* length) {
  char subject[subjectTextSize] = {};
  char issuer[subjectTextSize] = {};
  if (cert == nullptr || buffer == nullptr || length == nullptr ||
      GetCertSubjectIssuerText(cert, certLength, subject, sizeof subject, issuer, sizeof issuer) == 0) {
    return 0;
  }
  Log(6, "DATEV: Get Issuer Cert [%s]", qel::escapeControlCharacters(issuer).c_str());
  if (std::strcmp(subject, issuer) == 0) {
    return UnknownCertificate(nullptr);  // self-signed: no issuer to read
  }
  const Connection connection(interface_);
  if (!connection) {
    return NoCardConnection(nullptr);
  }
  int result = 0;
  if (lastCertNr_ != 0 && configLoaded_ != 0) {
    useConfiguredPath_ = 1;
    result = ReadCertFile(caCertFile_.data(), caCertFileLen_, buffer, length);
    useConfiguredPath_ = 0;
  } else {
    result = ReadCertFile(caCertFileId, sizeof caCertFileId, buffer, length);
  }
  Log(1, "DATEV: Get Issuer Cert ret=%d", result);
  return result;
}

int ChipCardOsDatev::GetData(int type, int index, std::uint8_t* buffer, int* length, int* err) {
  const Connection connection(interface_);
  if (!connection) {
    return NoCardConnection(err);
  }
  return type == QelPkiInterface::dataCertificate ? GetCert(index, buffer, length) : NotSupported(err);
}

int ChipCardOsDatev::UpdateData(int /*type*/, int /*index*/, const std::uint8_t* /*data*/, int /*length*/, int* err) {
  return NotSupported(err);
}

// ---- Private-key operations

bool ChipCardOsDatev::TakeResponse(int skip, std::uint8_t* out, int capacity, int* outLength) const {
  int length = 0;
  const std::uint8_t* data = ResponseData(&length);
  if (out == nullptr || length < skip || length - skip > capacity) {
    return false;
  }
  std::memcpy(out, data + skip, static_cast<std::size_t>(length - skip));
  *outLength = length - skip;
  return true;
}

int ChipCardOsDatev::RsaPrivateEncrypt(int certNr, const std::uint8_t* in, int inLength,
                                       const PaddingParams* /*params*/, std::uint8_t* out, int* outLength, int* err) {
  Log(6, "DATEV: RsaPrivateEncrypt CertNr=%d", certNr);
  setErr(err, 0);
  if (in == nullptr || inLength < 0 || out == nullptr || outLength == nullptr) {
    setErr(err, errBadParameter);
    return 0;
  }
  const int capacity = *outLength;
  *outLength = 0;
  if (inLength > maxShortData) {
    Log(1, "DATEV: data to encrypt is too long (inLen=%d)", inLength);
    setErr(err, errBadParameter);
    return 0;
  }
  const Connection connection(interface_);
  if (!connection) {
    return NoCardConnection(err);
  }
  if (CheckStoredPin(certNr, err) == 0) {
    return 0;
  }
  // The key and application of the certificate signed for, not of the one read last.
  if (certNr != 0 && LoadDatevConfig(certNr) == 0) {
    Log(1, "DATEV: RsaPrivateEncrypt ret=0 (no configuration)");
    return UnknownCertificate(err);
  }
  setErr(err, errKeyOperation);
  const int selected = SelectApplication();
  useConfiguredPath_ = 0;
  if (selected == 0) {
    Log(1, "DATEV: RsaPrivateEncrypt ret=0 (%04x)", static_cast<unsigned>(GetLastStatusWord()));
    return 0;
  }
  const int key = certNr != 0 ? keyNr_ + configuredKeyBase : (variant_ < tcos3Variant ? defaultKey : defaultTcos3Key);
  const std::uint8_t mse[] = {0x80, 0x01, static_cast<std::uint8_t>(variant_ < tcos3Variant ? 0x10 : 0x0A), 0x84,
                              0x01, static_cast<std::uint8_t>(key)};
  const std::uint8_t p1 = variant_ < tcos3Variant ? 0xC1 : 0x41;
  if (key > 0xFF || Succeeded(Transmit({0x00, 0x22, p1, 0xB8}, mse, sizeof mse, 0)) == 0) {
    Log(1, "DATEV: RsaPrivateEncrypt MSE failed (%04x)", static_cast<unsigned>(GetLastStatusWord()));
    return 0;
  }
  if (Succeeded(Transmit({0x00, 0x2A, 0x86, 0x80}, in, inLength, 0x81)) == 0 ||
      !TakeResponse(1, out, capacity, outLength)) {
    Log(1, "DATEV: RsaPrivateEncrypt ret=0 (%04x)", static_cast<unsigned>(GetLastStatusWord()));
    return 0;
  }
  setErr(err, 0);
  Log(6, "DATEV: RsaPrivateEncrypt ret=1");
  return 1;
}

int ChipCardOsDatev::RsaPrivateDecrypt(int certNr, const std::uint8_t* in, int inLength,
                                       const PaddingParams* /*params*/, std::uint8_t* out, int* outLength, int* err) {
  Log(6, "DATEV: RsaPrivateDecrypt");
  setErr(err, 0);
  if (in == nullptr || inLength < 0 || out == nullptr || outLength == nullptr) {
    setErr(err, errBadParameter);
    return 0;
  }
  const int capacity = *outLength;
  *outLength = 0;
  // The padding indicator byte goes before the cryptogram under one Lc.
  if (inLength + 1 > maxShortData) {
    Log(1, "DATEV: RsaPrivateDecrypt ret=0 (inLen=%d)", inLength);
    setErr(err, errBadParameter);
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
  const std::uint8_t mse[] = {0x80, 0x01, 0x10, 0x84, 0x01, defaultKey};
  if (Succeeded(Transmit({0x00, 0x22, 0xC1, 0xB8}, mse, sizeof mse, 0)) == 0) {
    Log(1, "DATEV: RsaPrivateDecrypt MSE failed (%04x)", static_cast<unsigned>(GetLastStatusWord()));
    return 0;
  }
  std::array<std::uint8_t, maxShortData> data{};
  data[0] = 0x81;
  std::memcpy(data.data() + 1, in, static_cast<std::size_t>(inLength));
  const int status = Transmit({0x00, 0x2A, 0x80, 0x86}, data.data(), inLength + 1, 0x80);
  if (Succeeded(status) == 0 || !TakeResponse(0, out, capacity, outLength)) {
    Log(1, "DATEV: RsaPrivateDecrypt ret=0 (%04x)", static_cast<unsigned>(GetLastStatusWord()));
    OPENSSL_cleanse(response_.data(), response_.size());
    return 0;
  }
  Log(6, "DATEV: RsaPrivateDecrypt ret=1 len=%5d", *outLength);
  OPENSSL_cleanse(response_.data(), response_.size());
  setErr(err, 0);
  return 1;
}

// ---- The TCOS 3 card

ChipCardOsDatev2::ChipCardOsDatev2() {
  Log(6, "DATEV: create os");
  SetName("Datev Card (TCOS3.0) EF_REF");
  variant_ = tcos3Variant;
  pinRef_ = 3;
}

ChipCardOsDatev2::~ChipCardOsDatev2() = default;

int ChipCardOsDatev2::OpenCard() { return SelectFileById(efRefId, sizeof efRefId); }

int ChipCardOsDatev2::ReadEfRef() {
  refRead_ = 0;
  if (SelectFileById(efRefId, sizeof efRefId) == 0) {
    return 0;
  }
  for (int record = 0; record < maxEfRefRecords; ++record) {
    const int status = Transmit({0x00, 0xB2, 0x00, static_cast<std::uint8_t>(record == 0 ? 0x00 : 0x02)}, nullptr,
                                0, 256);
    if (Succeeded(status) == 0) {
      return 0;
    }
    int size = 0;
    const std::uint8_t* data = ResponseData(&size);
    int objectClass = -1;
    int objectType = -1;
    for (int at = 0; at + 2 <= size;) {
      const std::uint8_t tag = data[at];
      const int length = data[at + 1];
      const std::uint8_t* value = data + at + 2;
      if (at + 2 + length > size) {
        break;  // an item that runs past the record
      }
      if (tag == itemObjectClass && length >= 1) {
        objectClass = value[0];
      } else if (tag == itemObjectType && length >= 1) {
        objectType = value[0];
      } else if (tag == itemKeyRef && length >= 1) {
        refKeyRef_ = value[0];
      } else if (tag == itemLocation && length >= locationSize) {
        std::memcpy(refDfPath_.data(), value, 2);
        std::memcpy(refEfId_.data(), value + 2, 2);
        refRecord_ = value[4];
      }
      at += 2 + length;
    }
    if (objectClass == certificateClass && objectType == certificateType) {
      refRead_ = 1;
      return 1;
    }
  }
  return 0;
}

int ChipCardOsDatev2::ReadRefCertificate(const std::uint8_t* dfPath, const std::uint8_t* efId, std::uint8_t record,
                                         std::uint8_t* buffer, int* length) {
  const int capacity = *length;
  if (SelectByPath(dfPath) == 0 || SelectFileById(efId, 2) == 0) {
    return 0;
  }
  for (int offset = 0; offset <= maxRefCertOffset;) {
    const std::uint8_t offsetObject[] = {0x54, 0x02, static_cast<std::uint8_t>(offset >> 8),
                                         static_cast<std::uint8_t>(offset)};
    const int status = Transmit({0x00, 0xB3, record, 0x04}, offsetObject, sizeof offsetObject, 256);
    if (status == statusEndOfData) {
      *length = offset;
      return 1;
    }
    if (Succeeded(status) == 0) {
      return 0;
    }
    int size = 0;
    const std::uint8_t* data = ResponseData(&size);
    int lengthAt = 1;
    if (size >= 2 && data[1] == 0x81) {
      lengthAt = 2;
    }
    if (size <= lengthAt) {
      return 0;
    }
    const int piece = data[lengthAt];
    // The piece must lie inside the answer, fit the caller's buffer and move the read on.
    if (piece == 0 || lengthAt + 1 + piece > size || offset + piece > capacity) {
      return 0;
    }
    std::memcpy(buffer + offset, data + lengthAt + 1, static_cast<std::size_t>(piece));
    offset += piece;
  }
  return 0;
}

int ChipCardOsDatev2::GetCert(int certNr, std::uint8_t* buffer, int* length) {
  Log(6, "DATEV: Get Cert %d", certNr);
  if (buffer == nullptr || length == nullptr) {
    return 0;
  }
  const Connection connection(interface_);
  if (!connection) {
    return NoCardConnection(nullptr);
  }
  int result = 0;
  if (refRead_ != 0 || ReadEfRef() != 0) {
    result = ReadRefCertificate(refDfPath_.data(), refEfId_.data(), refRecord_, buffer, length);
  }
  ReportCertRead("DATEV", result, buffer, length);
  lastCertNr_ = certNr;
  return result;
}

int ChipCardOsDatev2::GetIssuerCert(const std::uint8_t* /*cert*/, int /*certLength*/, std::uint8_t* /*buffer*/,
                                    int* /*length*/) {
  return NotSupported(nullptr);
}

int ChipCardOsDatev2::RsaPrivateEncrypt(int certNr, const std::uint8_t* in, int inLength,
                                        const PaddingParams* /*params*/, std::uint8_t* out, int* outLength, int* err) {
  Log(6, "DATEV: RsaPrivateEncrypt CertNr=%d", certNr);
  setErr(err, 0);
  if (in == nullptr || inLength < 0 || out == nullptr || outLength == nullptr) {
    setErr(err, errBadParameter);
    return 0;
  }
  const int capacity = *outLength;
  *outLength = 0;
  const Connection connection(interface_);
  if (!connection) {
    return NoCardConnection(err);
  }
  char pin[pinBufferSize] = {};
  if (GetPin(certNr, pin, sizeof pin) == 0) {
    Log(1, "DATEV: no PIN kept");
    setErr(err, errWrongPin);
    return 0;
  }
  int result = 0;
  if (SelectByPath(refDfPath_.data()) == 0) {
    Log(1, "DATEV: RsaPrivateEncrypt ret=0 (%04x)", static_cast<unsigned>(GetLastStatusWord()));
    setErr(err, errKeyOperation);
  } else if (checkPin(certNr, pin, err) != 0) {
    setErr(err, errKeyOperation);
    const std::uint8_t mse[] = {0x80, 0x01, 0x1D, 0x84, 0x01, refKeyRef_};
    if (Succeeded(Transmit({0x00, 0x22, 0x41, 0xB8}, mse, sizeof mse, 0)) == 0) {
      Log(1, "DATEV: RsaPrivateEncrypt MSE failed (%04x)", static_cast<unsigned>(GetLastStatusWord()));
    } else if (inLength > tcos3MaxInput) {
      Log(1, "DATEV: data to encrypt is too long (inLen=%d)", inLength);
      setErr(err, errBadParameter);
    } else {
      // 00 2A 80 86, extended Lc 00 01 01, the indicator byte 00 and the PKCS#1 type 1
      // block, extended Le 00 00.
      ClearApdu();
      for (const std::uint8_t b : {0x00, 0x2A, 0x80, 0x86, 0x00, 0x01, 0x01, 0x00, 0x00, 0x01}) {
        PutByte(b);
      }
      for (int i = 0; i < tcos3Block - 3 - inLength; ++i) {
        PutByte(0xFF);
      }
      PutByte(0x00);
      PutBytes(in, inLength);
      PutByte(0x00);
      PutByte(0x00);
      if (Succeeded(SendIsoCmd(logLimit)) != 0 && TakeResponse(0, out, capacity, outLength)) {
        Log(6, "DATEV: RsaPrivateEncrypt ret=1");
        setErr(err, 0);
        result = 1;
      } else {
        Log(1, "DATEV: RsaPrivateEncrypt ret=0 (%04x)", static_cast<unsigned>(GetLastStatusWord()));
      }
    }
  }
  OPENSSL_cleanse(pin, sizeof pin);
  return result;
}
