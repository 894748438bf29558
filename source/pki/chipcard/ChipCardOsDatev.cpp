/*
 * Drives two generations of a signature card through ISO 7816 commands. ChipCardOsDatev keeps
 * certificate 0 and its key at fixed files. For any other certificate number, LoadDatevConfig
 * reads the directory, files and key from a per-number configuration section and sets
 * useConfiguredPath_; SelectApplication honours that flag and callers clear it after one use.
 * ChipCardOsDatev2 scans the records of its reference file once for the certificate's key
 * reference and location, then reads the certificate from there in pieces. Both sign by selecting
 * the application, verifying the PIN, setting the key with MANAGE SECURITY ENVIRONMENT and sending
 * the data.
 */
#include "pki/chipcard/ChipCardOsDatev.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "pal/Text.h"
#include "pki/Iso7816Commands.h"
#include "pki/Iso7816StatusTable.h"
#include "pki/PkiErrors.h"
#include "pki/QelPkiInterface.h"
#include "pki/QelPkiManager.h"
#include "util/IniFile.h"
#include "x509/CertUtils.h"

namespace {

using namespace qel::pki;

// ReadRefCertificate takes this status as the end of the certificate's record, not as a failure.
constexpr int statusEndOfData = 0x6B00;
// Leaves room past the longest PIN, so a PIN of full length still ends in a NUL.
constexpr int pinBufferSize = ChipCardOs::maxPinLength + 2;
constexpr int maxShortData = Iso7816Apdu::maxShortData;
constexpr int subjectTextSize = 512;

// Two-byte identifiers used in SELECT: the application path, the certificate file of certificate
// 0, the issuer certificate file and the reference file in which the newer card lists its objects.
constexpr std::uint8_t applicationPath[] = {0xDF, 0x02};
constexpr std::uint8_t certFileId[] = {0xC5, 0x00};
constexpr std::uint8_t caCertFileId[] = {0xC0, 0x08};
constexpr std::uint8_t efRefId[] = {0x00, 0x01};

// The key of certificate 0.
constexpr int defaultKey = 0x82;
constexpr int defaultTcos3Key = 0x81;
// A configured KeyNr n gives key reference 0x80 + n, e.g. KeyNr 3 gives 0x83.
constexpr int configuredKeyBase = 0x80;
constexpr std::uint8_t tcos3PinRef = 3;

// EF_REF items.
constexpr std::uint8_t itemObjectClass = 0x11;
constexpr std::uint8_t itemObjectType = 0x12;
constexpr std::uint8_t itemKeyRef = 0x14;
constexpr std::uint8_t itemLocation = 0x19;
// The class and type values that together mark a certificate entry. The location item holds a
// two-byte DF path, a two-byte EF id and a record number, so it needs five bytes.
constexpr std::uint8_t certificateClass = 0x03;
constexpr std::uint8_t certificateType = 0x02;
constexpr int locationSize = 5;
// A card whose EF_REF never ends is not read past this many records.
constexpr int maxEfRefRecords = 254;

// The single ATR that selects ChipCardOsDatev2 through the table below.
constexpr std::uint8_t atrTcos3[] = {0x3B, 0xBF, 0x96, 0x00, 0x81, 0x31, 0xFE, 0x5D, 0x00, 0x64, 0x04, 0x11,
                                     0x34, 0x00, 0x31, 0xC0, 0x73, 0xF7, 0x01, 0xD0, 0x00, 0x90, 0x00, 0x4B};
constexpr TcosCardType datev2Cards[] = {
    {"Datev Card (TCOS3) EF_REF", CreateDatev2Os, atrTcos3},
};

// The TCOS 2 generations: the patterns of the NetKey and Telesec PKS cards, which this
// driver is tried before (and kept only where DF 02 holds C5 00).
constexpr TcosCardType datevCards[] = {
    {"Datev Card (V1)", CreateDatevOs, ChipCardOsTcos20::atrV1},
    {"Datev Card (V2)", CreateDatevOs, ChipCardOsTcos20::atrV2},
    {"Datev Card (V3)", CreateDatevOs, ChipCardOsTcos20::atrV3},
    {"Datev Card (V4)", CreateDatevOs, ChipCardOsTcos20::atrV4},
};

// Views the PIN text without its NUL; a null PIN gives an empty view.
std::span<const std::uint8_t> pinBytes(const char* pin) {
  return {reinterpret_cast<const std::uint8_t*>(pin), pin != nullptr ? std::strlen(pin) : 0};
}

// Hexadecimal text (other characters skipped) into a field of fixed room.
template <std::size_t size>
void hexField(const IniFile& conf, const std::string& section, const char* key, std::array<std::uint8_t, size>& out,
              int& outLength) {
  // A missing key leaves text empty. out is zeroed first so unused room reads 0; length goes in as
  // the room, and whatever HexTextToBytes leaves in it becomes outLength.
  std::string text;
  conf.GetString(section, key, text);
  out.fill(0);
  int length = static_cast<int>(size);
  HexTextToBytes(text.c_str(), out.data(), &length);
  outLength = length;
}

}  // namespace

const std::span<const TcosCardType> ChipCardOsDatev::cardTypes{datevCards};
const std::span<const TcosCardType> ChipCardOsDatev2::cardTypes{datev2Cards};

// Both factories ignore the ATR; the matched table entry alone decides the class.
ChipCardOs* CreateDatevOs(const std::uint8_t* /*atr*/, int /*atrLength*/) { return new ChipCardOsDatev(); }
ChipCardOs* CreateDatev2Os(const std::uint8_t* /*atr*/, int /*atrLength*/) { return new ChipCardOsDatev2(); }

// ---- Life

ChipCardOsDatev::ChipCardOsDatev() {
  Log(LogLevel::step, "DATEV: create os");
  SetName("Datev Card");
}

ChipCardOsDatev::~ChipCardOsDatev() { Log(LogLevel::step, "DATEV: free"); }

// Succeeds only when both the application (the configured path if one was just loaded) and the
// certificate file can be selected.
int ChipCardOsDatev::OpenCard() {
  return SelectApplication() != 0 && SelectFileById(certFileId, sizeof certFileId) != 0 ? 1 : 0;
}

int ChipCardOsDatev::SelectApplication() {
  std::span<const std::uint8_t> path = applicationPath;
  if (useConfiguredPath_ != 0) {
    // The configured length is clamped to the array's size, so a bad value cannot read past
    // certDir_; e.g. certDirLen_ -1 sends an empty path.
    path = std::span(certDir_).first(static_cast<std::size_t>(std::clamp<int>(certDirLen_, 0, certDir_.size())));
  }
  Iso7816Apdu select = iso7816::select(iso7816::pathFromMf, iso7816::noResponseData, path);
  if (path.empty()) {
    // An empty configured path is sent with its length byte 00 as it always was: on the wire
    // the form of a SELECT that expects 256 bytes.
    select.expect(Iso7816Apdu::maxShortNe);
  }
  return Succeeds(select);
}

// path must point at two bytes, sent as a path from the MF.
int ChipCardOsDatev::SelectByPath(const std::uint8_t* path) {
  return Succeeds(iso7816::select(iso7816::pathFromMf, iso7816::noResponseData, {path, 2}));
}

// Only certificate 0 has a fixed file; other numbers come from configuration.
int ChipCardOsDatev::GetCertFileId(int certNr, std::uint8_t* out) {
  if (certNr != 0 || out == nullptr) {
    return 0;
  }
  std::memcpy(out, certFileId, sizeof certFileId);
  return 1;
}

bool ChipCardOsDatev::InfoValue(int type, int* value) {
  switch (type) {
    case 2:
      *value = minNewPinLength;  // reported so, though CheckPin takes 6
      return true;
    default:
      return ChipCardOsTcos20::InfoValue(type, value);
  }
}

// ---- Configuration

int ChipCardOsDatev::LoadDatevConfig(int certNr) {
  // Reads section DatevCert-<certNr + 1> (certificate 1 reads DatevCert-2) into the directory,
  // file, CA-file and key-number fields and sets useConfiguredPath_ for the next
  // SelectApplication. Without a manager or a loadable file it returns 0 and changes no field;
  // missing hex keys give empty fields.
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

int ChipCardOsDatev::VerifyPin(int certNr, const char* pin, int* err) {
  return SendVerify("DATEV: checkPin", pinRef_, certNr, pin, err, true);
}

int ChipCardOsDatev::ChangePin(int certNr, const char* oldPin, const char* newPin, int* err) {
  Log(LogLevel::step, "DATEV: ChangePin");
  setErr(err, 0);
  // strnlen stops at maxNewPinLength + 1 characters, which is enough to flag an overlong PIN
  // without scanning all of it.
  const std::size_t newLength = newPin != nullptr ? ::strnlen(newPin, maxNewPinLength + 1) : 0;
  if (newLength < static_cast<std::size_t>(minNewPinLength) || newLength > static_cast<std::size_t>(maxNewPinLength)) {
    return RefusePinLength("DATEV", message::pinTooShort, err);
  }
  if (oldPin == nullptr || oldPin[0] == '\0') {
    SetError<message::wrongPinLength>("");
    setErr(err, errPinLength);
    return 0;
  }
  const Connection connection(interface_);
  if (!connection) {
    return NoCardConnection(err);
  }
  // The old PIN is checked on the same connection, so the change command that follows carries only
  // the new PIN.
  if (CheckPin(certNr, oldPin, err) == 0) {
    return 0;
  }
  return SendNewPin("DATEV", iso7816::changeReferenceData(iso7816::newOnly, pinRef_, pinBytes(newPin)), certNr, newPin,
                    err);
}

// ---- Certificates

int ChipCardOsDatev::ReadCertificateOf(int certNr, std::uint8_t* buffer, int* length) {
  // Certificate 0 reads the fixed file. Another number loads its configuration and reads CertFile
  // under CertDir, then clears useConfiguredPath_ so later selections use the fixed path.
  // configLoaded_ and lastCertNr_ tell GetIssuerCert which CA file belongs to the certificate
  // read.
  int result = 0;
  if (certNr != 0) {
    configLoaded_ = LoadDatevConfig(certNr);
    if (useConfiguredPath_ != 0) {
      result = ReadCertFile(certFile_.data(), certFileLen_, buffer, length);
    } else {
      Log(LogLevel::error, "DATEV: Get Cert %d not configured", certNr);
      UnknownCertificate(nullptr);
    }
    useConfiguredPath_ = 0;
  } else {
    std::uint8_t fileId[2] = {};
    if (GetCertFileId(certNr, fileId) == 0) {
      Log(LogLevel::error, "DATEV: Get Cert wrong nummer");
      return UnknownCertificate(nullptr);
    }
    result = ReadCertFile(fileId, sizeof fileId, buffer, length);
  }
  // Recorded even when the read failed.
  lastCertNr_ = certNr;
  return result;
}

// Equal subject and issuer texts mean a self-signed certificate with nothing to read. Otherwise it
// reads the configured CaCertFile when the last certificate read was a configured one, else the
// fixed CA file, so it relies on ReadCertificateOf having read that certificate just before.
int ChipCardOsDatev::GetIssuerCert(const std::uint8_t* cert, int certLength, std::uint8_t* buffer, int* length) {
  char subject[subjectTextSize] = {};
  char issuer[subjectTextSize] = {};
  if (cert == nullptr || buffer == nullptr || length == nullptr ||
      GetCertSubjectIssuerText(cert, certLength, subject, sizeof subject, issuer, sizeof issuer) == 0) {
    return 0;
  }
  Log(LogLevel::step, "DATEV: Get Issuer Cert [%s]", qel::escapeControlCharacters(issuer).c_str());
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
  Log(LogLevel::error, "DATEV: Get Issuer Cert ret=%d", result);
  return result;
}

int ChipCardOsDatev::GetData(int type, int index, std::uint8_t* buffer, int* length, int* err) {
  const Connection connection(interface_);
  if (!connection) {
    return NoCardConnection(err);
  }
  // Only certificates can be read, by index, and only after the connection check; every other type
  // is refused.
  return type == QelPkiInterface::dataCertificate ? GetCert(index, buffer, length) : NotSupported(err);
}

int ChipCardOsDatev::UpdateData(int /*type*/, int /*index*/, const std::uint8_t* /*data*/, int /*length*/, int* err) {
  return NotSupported(err);
}

// ---- Private-key operations

bool ChipCardOsDatev::SetSigningKey(std::uint8_t p1, std::uint8_t algorithm, int key) {
  // The key goes into the template as its last byte; a key outside 0..255 fails before anything is
  // sent, and only after that check is the truncated byte used.
  const std::uint8_t crt[] = {0x80, 0x01, algorithm, 0x84, 0x01, static_cast<std::uint8_t>(key)};
  if (key < 0 || key > 0xFF ||
      !Succeeds(iso7816::manageSecurityEnvironment(p1, iso7816::confidentialityTemplate, crt))) {
    Log(LogLevel::error, "DATEV: RsaPrivateEncrypt MSE failed (%04x)", static_cast<unsigned>(GetLastStatusWord()));
    return false;
  }
  return true;
}

// *outLength enters as the room of out and reads 0 until success. Input is capped at the
// short-APDU data size before the card is touched; a connection with a verified PIN comes next.
int ChipCardOsDatev::RsaPrivateEncrypt(int certNr, const std::uint8_t* in, int inLength,
                                       const PaddingParams* /*params*/, std::uint8_t* out, int* outLength, int* err) {
  Log(LogLevel::step, "DATEV: RsaPrivateEncrypt CertNr=%d", certNr);
  setErr(err, 0);
  if (in == nullptr || inLength < 0 || out == nullptr || outLength == nullptr) {
    setErr(err, errBadParameter);
    return 0;
  }
  const int capacity = *outLength;
  *outLength = 0;
  if (inLength > maxShortData) {
    Log(LogLevel::error, "DATEV: data to encrypt is too long (inLen=%d)", inLength);
    setErr(err, errBadParameter);
    return 0;
  }
  const Connection connection(interface_);
  if (!ConnectedWithPin(connection, certNr, err)) {
    return 0;
  }
  // The key and application of the certificate signed for, not of the one read last.
  if (certNr != 0 && LoadDatevConfig(certNr) == 0) {
    Log(LogLevel::error, "DATEV: RsaPrivateEncrypt ret=0 (no configuration)");
    return UnknownCertificate(err);
  }
  // From here on, every failure return carries the key-operation error; only success resets it.
  setErr(err, errKeyOperation);
  const int selected = SelectApplication();
  // Cleared right after the selection, so the configured path serves this one SELECT only.
  useConfiguredPath_ = 0;
  if (selected == 0) {
    Log(LogLevel::error, "DATEV: RsaPrivateEncrypt ret=0 (%04x)", static_cast<unsigned>(GetLastStatusWord()));
    return 0;
  }
  // For certificate 0, the older variant (variant_ below tcos3Variant) uses defaultKey and the
  // newer one defaultTcos3Key; a configured certificate uses KeyNr + 0x80.
  const int key = certNr != 0 ? keyNr_ + configuredKeyBase : (variant_ < tcos3Variant ? defaultKey : defaultTcos3Key);
  const bool tcos2 = variant_ < tcos3Variant;
  if (!SetSigningKey(tcos2 ? iso7816::setForAll : iso7816::setForComputing, tcos2 ? 0x10 : 0x0A, key)) {
    return 0;
  }
  // The answer starts with the padding indicator.
  const Iso7816Response response = Exchange(iso7816::encipher({in, static_cast<std::size_t>(inLength)}, 0x81));
  // copyTo starting at 1 leaves the indicator byte out of out; a false from copyTo fails the call
  // like a refused status.
  if (!Accepted(response) || !response.copyTo(out, capacity, outLength, 1)) {
    Log(LogLevel::error, "DATEV: RsaPrivateEncrypt ret=0 (%04x)", static_cast<unsigned>(GetLastStatusWord()));
    return 0;
  }
  setErr(err, 0);
  Log(LogLevel::step, "DATEV: RsaPrivateEncrypt ret=1");
  return 1;
}

// ---- The TCOS 3 card

ChipCardOsDatev2::ChipCardOsDatev2() {
  Log(LogLevel::step, "DATEV: create os");
  SetName("Datev Card (TCOS3.0) EF_REF");
  // Sets the variant and PIN reference that the shared PIN and key code read.
  variant_ = tcos3Variant;
  pinRef_ = tcos3PinRef;
}

ChipCardOsDatev2::~ChipCardOsDatev2() = default;

// Opening only selects the reference file; its records are parsed on the first certificate read.
int ChipCardOsDatev2::OpenCard() { return SelectFileById(efRefId, sizeof efRefId); }

const Iso7816StatusTable& ChipCardOsDatev2::PinStatusTable() const {
  // Built once. It adds to the usual PIN table that status 6985 reports a wrong PIN with the
  // transport-PIN message.
  static const Iso7816StatusTable table = Iso7816StatusTable::pinStatus().extendedBy(
      {{0x6985, 0xFFFF, errWrongPin, message::transportPinActive, Iso7816StatusTable::Detail::none}});
  return table;
}

// Reads records first, then next, until one describes a certificate, keeping any key reference and
// location met on the way. refRead_ is cleared first so a failed scan forces a new one. Example
// record 11 01 03 12 01 02 14 01 05 gives class 3, type 2 and key reference 5, and ends the scan
// with 1.
int ChipCardOsDatev2::ReadEfRef() {
  refRead_ = 0;
  if (SelectFileById(efRefId, sizeof efRefId) == 0) {
    return 0;
  }
  for (int record = 0; record < maxEfRefRecords; ++record) {
    const Iso7816Response response = Exchange(
        iso7816::readRecord(0x00, record == 0 ? iso7816::firstRecord : iso7816::nextRecord, Iso7816Apdu::maxShortNe));
    if (!Accepted(response)) {
      return 0;
    }
    const int size = response.size();
    const std::uint8_t* data = response.data().data();
    int objectClass = -1;
    int objectType = -1;
    // Each item is a tag, a one-byte length and its value; the loop needs both header bytes inside
    // the record.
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
        // Later records overwrite these fields, so values from earlier records stay unless the
        // certificate record carries its own.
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

// Selects the DF and then the EF and reads the record from growing offsets, appending each piece,
// until the card answers statusEndOfData; the offset reached then is the length. An answer whose
// second byte is 81 carries its length one byte later, e.g. x 81 C8 gives a 200-byte piece.
int ChipCardOsDatev2::ReadRefCertificate(const std::uint8_t* dfPath, const std::uint8_t* efId, std::uint8_t record,
                                         std::uint8_t* buffer, int* length) {
  const int capacity = *length;
  if (SelectByPath(dfPath) == 0 || SelectFileById(efId, 2) == 0) {
    return 0;
  }
  // Going past maxRefCertOffset without the end status fails.
  for (int offset = 0; offset <= maxRefCertOffset;) {
    const Iso7816Response response = Exchange(iso7816::readRecordFrom(record, offset, Iso7816Apdu::maxShortNe));
    if (response.sw() == statusEndOfData) {
      *length = offset;
      return 1;
    }
    if (!Accepted(response)) {
      return 0;
    }
    const int size = response.size();
    const std::uint8_t* data = response.data().data();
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

// EF_REF is scanned only until it has been read once; certNr does not change which certificate is
// read.
int ChipCardOsDatev2::ReadCertificateOf(int certNr, std::uint8_t* buffer, int* length) {
  int result = 0;
  if (refRead_ != 0 || ReadEfRef() != 0) {
    result = ReadRefCertificate(refDfPath_.data(), refEfId_.data(), refRecord_, buffer, length);
  }
  lastCertNr_ = certNr;
  return result;
}

// The issuer certificate cannot be read from this card.
int ChipCardOsDatev2::GetIssuerCert(const std::uint8_t* /*cert*/, int /*certLength*/, std::uint8_t* /*buffer*/,
                                    int* /*length*/) {
  return NotSupported(nullptr);
}

// Uses the DF path and key reference from the last EF_REF scan, so a certificate read must come
// first. It needs a connection and a PIN kept for certNr, verifies the PIN inside the selected DF
// and sends a PKCS#1 type 1 decipher command.
int ChipCardOsDatev2::RsaPrivateEncrypt(int certNr, const std::uint8_t* in, int inLength,
                                        const PaddingParams* /*params*/, std::uint8_t* out, int* outLength, int* err) {
  Log(LogLevel::step, "DATEV: RsaPrivateEncrypt CertNr=%d", certNr);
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
    Log(LogLevel::error, "DATEV: no PIN kept");
    setErr(err, errWrongPin);
    return 0;
  }
  int result = 0;
  if (SelectByPath(refDfPath_.data()) == 0) {
    Log(LogLevel::error, "DATEV: RsaPrivateEncrypt ret=0 (%04x)", static_cast<unsigned>(GetLastStatusWord()));
    setErr(err, errKeyOperation);
  } else if (VerifyPin(certNr, pin, err) != 0) {
    setErr(err, errKeyOperation);
    // Built before the key is set, but a too-long input is reported only once the key setting has
    // succeeded.
    const std::optional<Iso7816Apdu> sign =
        Pkcs1Type1Decipher({in, static_cast<std::size_t>(inLength)}, Iso7816Apdu::maxExtendedNe);
    if (!SetSigningKey(iso7816::setForComputing, 0x1D, refKeyRef_)) {
      // logged; err stays that of the key operation
    } else if (!sign) {
      Log(LogLevel::error, "DATEV: data to encrypt is too long (inLen=%d)", inLength);
      setErr(err, errBadParameter);
    } else {
      const Iso7816Response response = Exchange(*sign);
      if (Accepted(response) && response.copyTo(out, capacity, outLength)) {
        Log(LogLevel::step, "DATEV: RsaPrivateEncrypt ret=1");
        setErr(err, 0);
        result = 1;
      } else {
        Log(LogLevel::error, "DATEV: RsaPrivateEncrypt ret=0 (%04x)", static_cast<unsigned>(GetLastStatusWord()));
      }
    }
  }
  // Wipes the stack copy of the PIN on every path that reaches here.
  OPENSSL_cleanse(pin, sizeof pin);
  return result;
}
