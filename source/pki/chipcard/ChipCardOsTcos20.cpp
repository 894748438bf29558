/*
 * Carries out the card work that TCOS 2 drivers share, with ISO 7816 commands sent through
 * Exchange. File access is layered: SelectMasterFile and SelectFileById pick a file, ReadBinary
 * reads at most one short answer from it, and ReadCertFile and ReadSerialNr combine these into
 * whole reads. Each public operation opens a Connection first. Key use follows a fixed order:
 * connect, check the kept PIN (CheckStoredPin through the family's VerifyPin), select the
 * application, set the key, then send the command. Each family supplies the application selection,
 * the PIN presentation, its keys and its status-word reading through the virtual hooks.
 */
#include "pki/chipcard/ChipCardOsTcos20.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "pal/Text.h"
#include "pki/Iso7816Commands.h"
#include "pki/Iso7816StatusTable.h"
#include "pki/PkiErrors.h"
#include "pki/QelPkiInterface.h"
#include "x509/CertUtils.h"

namespace {

using namespace qel::pki;

// When ReadSerialNr fails and this is the card's last status word, no error is logged.
constexpr int statusNoSerial = 0x64A1;
// ATR byte 3 of cards that take the reader's fast speed.
constexpr std::uint8_t fastSpeedByte = 0x96;
constexpr std::uint8_t serialFile[] = {0x2F, 0x02};
constexpr int serialOffset = 2;
// Ten serial bytes make 20 hexadecimal digits, of which GetSerialNumber keeps serialTextLength.
constexpr int serialBytes = 10;
constexpr std::size_t serialTextLength = 19;
// Certificates are read in pieces of this size, each within one READ BINARY answer.
constexpr int certificatePiece = 250;
constexpr int pinBufferSize = ChipCardOs::maxPinLength + 2;
// 06 03 55: an attribute's OID right after the length, in the 9-byte header some cards
// put before the certificate.
constexpr std::uint8_t headerMark[] = {0x06, 0x03, 0x55};
constexpr int headerSize = 9;

// A null pointer or a negative length gives an empty span, so the command then carries no data.
std::span<const std::uint8_t> bytesOf(const std::uint8_t* bytes, int length) {
  return {bytes, bytes != nullptr ? static_cast<std::size_t>(std::max(length, 0)) : 0};
}

}  // namespace

ChipCardOsTcos20::~ChipCardOsTcos20() = default;

// The reader is kept only when PcScConnect returns nonzero, so a failed connect tests false and
// the destructor disconnects only what was connected.
ChipCardOsTcos20::Connection::Connection(QelPkiInterface* reader)
    : reader_(reader != nullptr && reader->PcScConnect() != 0 ? reader : nullptr) {}

ChipCardOsTcos20::Connection::~Connection() {
  if (reader_ != nullptr) {
    reader_->PcScDisconnect();
  }
}

// Only ever sets the flag: a short ATR, or any other value at index 3, leaves it as it was.
void ChipCardOsTcos20::SetSpeedFromAtr(const std::uint8_t* atr, int atrLength) {
  if (atr != nullptr && atrLength > 3 && atr[3] == fastSpeedByte) {
    speedFlag_ = 1;
  }
}

int ChipCardOsTcos20::GetCertFileId(int /*certNr*/, std::uint8_t* /*out*/) { return 0; }

// Returning 0 makes ReadCertFile fail unless the family overrides this.
int ChipCardOsTcos20::SelectApplication() { return 0; }

// ---- Files

int ChipCardOsTcos20::SelectMasterFile() {
  return Succeeds(iso7816::select(iso7816::byFileId, iso7816::returnFci, {}, Iso7816Apdu::maxShortNe));
}

int ChipCardOsTcos20::SelectFileById(const std::uint8_t* id, int idLength) {
  return Succeeds(iso7816::select(iso7816::childEf, iso7816::noResponseData, bytesOf(id, idLength)));
}

// A request outside 1 to maxShortNe bytes, or an offset beyond the 15 bits that READ BINARY
// carries in P1-P2, is refused without sending a command; *length is 0 on every failure.
int ChipCardOsTcos20::ReadBinary(int offset, std::uint8_t* buffer, int* length) {
  const int wanted = *length;
  *length = 0;
  if (wanted <= 0 || wanted > Iso7816Apdu::maxShortNe || offset < 0 || offset > 0x7FFF) {
    return 0;
  }
  const Iso7816Response response = Exchange(iso7816::readBinary(offset, wanted));
  if (!Accepted(response)) {
    return 0;
  }
  const int got = std::min(response.size(), wanted);  // a card that answers more than was asked for
  std::copy_n(response.data().begin(), got, buffer);
  *length = got;
  return 1;
}

int ChipCardOsTcos20::ReadCertFile(const std::uint8_t* id, int idLength, std::uint8_t* buffer, int* length) {
  const int capacity = *length;
  if (SelectApplication() == 0 || SelectFileById(id, idLength) == 0) {
    return 0;
  }
  std::uint8_t mark[3] = {};
  int got = sizeof mark;
  if (ReadBinary(4, mark, &got) == 0) {
    return 0;
  }
  // The certificate starts at 9 when bytes 4 to 6 are 06 03 55, and at 0 otherwise, including when
  // fewer than three bytes come back.
  const int start = got == sizeof mark && std::memcmp(mark, headerMark, sizeof mark) == 0 ? headerSize : 0;
  std::uint8_t head[4] = {};
  got = sizeof head;
  if (ReadBinary(start, head, &got) == 0 || got != sizeof head || head[0] != 0x30) {
    return 0;
  }
  // Reads the two length bytes after 30 82: 30 82 03 1A gives 0x031A + 4 = 798 bytes, taken as the
  // 4 head bytes and then pieces of 250, 250, 250 and 44.
  const int total = head[2] * 256 + head[3] + 4;
  if (total > maxCertificateSize || total > capacity || buffer == nullptr) {
    return 0;
  }
  std::memcpy(buffer, head, sizeof head);
  for (int position = sizeof head; position < total;) {
    got = std::min(certificatePiece, total - position);
    // An empty answer ends the read as a failure, so the loop cannot stall on a card that returns
    // nothing.
    if (ReadBinary(start + position, buffer + position, &got) == 0 || got == 0) {
      return 0;
    }
    position += got;
  }
  *length = total;
  return 1;
}

// ---- PIN

const Iso7816StatusTable& ChipCardOsTcos20::PinStatusTable() const { return Iso7816StatusTable::pinStatus(); }

void ChipCardOsTcos20::EvaluatePinStatus(int statusWord, int* err) { ReportRefusal(PinStatusTable(), statusWord, err); }

int ChipCardOsTcos20::SendVerify(const char* what, std::uint8_t reference, int certNr, const char* pin, int* err,
                                 bool forget) {
  setErr(err, 0);
  // strnlen stops after maxPinLength + 1 characters, which is enough to tell that a PIN is too
  // long without reading further; a null pin sends VERIFY with no data.
  const std::size_t length = pin != nullptr ? ::strnlen(pin, maxPinLength + 1) : 0;
  if (length > static_cast<std::size_t>(maxPinLength)) {
    setErr(err, errPinLength);
    return 0;
  }
  const int status = Exchange(iso7816::verify(reference).appendText({pin, length})).sw();
  if (status == Iso7816Response::statusOk) {
    Log(LogLevel::step, "%s ret=1", what);
    interface_->SetPinVerified();
    return 1;
  }
  Log(LogLevel::error, "%s ret=0 %04x", what, static_cast<unsigned>(status));
  EvaluatePinStatus(status, err);
  if (forget) {
    StorePin(certNr, "");
  }
  return 0;
}

int ChipCardOsTcos20::CheckStoredPin(int certNr, int* err) {
  char pin[pinBufferSize] = {};
  int result = 0;
  if (GetPin(certNr, pin, sizeof pin) != 0) {
    result = VerifyPin(certNr, pin, err);
  } else {
    Log(LogLevel::error, "%s: no PIN kept", LogTag());
    setErr(err, errWrongPin);
  }
  // The local copy is wiped on both paths, whether the PIN was right or not.
  OPENSSL_cleanse(pin, sizeof pin);
  return result;
}

bool ChipCardOsTcos20::ConnectedWithPin(const Connection& connection, int certNr, int* err) {
  if (!connection) {
    NoCardConnection(err);
    return false;
  }
  return CheckStoredPin(certNr, err) != 0;
}

int ChipCardOsTcos20::RefusePinLength(const char* tag, const PkiMessage& message, int* err) {
  Log(LogLevel::error, "%s: CheckPin PIN wrong len", tag);
  SetError(message.number, message.text, "");
  setErr(err, errPinLength);
  return 0;
}

int ChipCardOsTcos20::CheckPin(int certNr, const char* pin, int* err) {
  Log(LogLevel::step, "%s: CheckPin", LogTag());
  setErr(err, 0);
  const std::size_t length = pin != nullptr ? ::strnlen(pin, maxPinLength + 1) : 0;
  // A PIN longer than the kept one can be is refused as well.
  if (length < MinPinLength() || length > static_cast<std::size_t>(maxPinLength)) {
    return RefusePinLength(LogTag(), message::pinTooShort, err);
  }
  // Verifying needs the card to be connected; the PIN is kept only when VerifyPin accepts it, and
  // a refused PIN clears what was kept.
  const Connection connection(interface_);
  if (!connection) {
    return NoCardConnection(err);
  }
  const int result = VerifyPin(certNr, pin, err);
  StorePin(certNr, result != 0 ? pin : "");
  return result;
}

int ChipCardOsTcos20::SendNewPin(const char* tag, const Iso7816Apdu& command, int certNr, const char* newPin,
                                 int* err) {
  const int status = Exchange(command).sw();
  if (status == Iso7816Response::statusOk) {
    Log(LogLevel::step, "%s: ChangePin ret=1", tag);
    if (newPin != nullptr) {
      StorePin(certNr, newPin);
    }
    return 1;
  }
  // Read as every TCOS card's: a family's own reading (PinStatusTable) is that of its VERIFY.
  ReportRefusal(Iso7816StatusTable::pinStatus(), status, err);
  Log(LogLevel::error, "%s: ChangePin ret=0 %04x", tag, static_cast<unsigned>(status));
  return 0;
}

int ChipCardOsTcos20::UnblockPin(int /*certNr*/, const char* /*unblockCode*/, const char* /*newPin*/, int* err) {
  Log(LogLevel::error, "%s: UnblockPin not supported", LogTag());
  return NotSupported(err);
}

// ---- Private key

int ChipCardOsTcos20::RsaPrivateDecrypt(int certNr, const std::uint8_t* in, int inLength,
                                        const PaddingParams* /*params*/, std::uint8_t* out, int* outLength, int* err) {
  const char* tag = LogTag();
  Log(LogLevel::step, "%s: RsaPrivateDecrypt", tag);
  setErr(err, 0);
  if (out == nullptr || outLength == nullptr) {
    setErr(err, errBadParameter);
    return 0;
  }
  const int capacity = *outLength;
  *outLength = 0;
  // The padding indicator goes before the cryptogram under one Lc.
  if (in == nullptr || inLength <= 0 || inLength + 1 > Iso7816Apdu::maxShortData) {
    Log(LogLevel::error, "%s: RsaPrivateDecrypt ret=0 (inLen=%d)", tag, inLength);
    setErr(err, OversizeErr());
    return 0;
  }
  // The kept PIN is checked before the key is used; without a connection or a kept right PIN,
  // nothing is sent.
  const Connection connection(interface_);
  if (!ConnectedWithPin(connection, certNr, err)) {
    return 0;
  }
  // From here every failure reports errKeyOperation, except an answer that does not fit out, which
  // reports errBufferTooSmall; success clears err.
  setErr(err, errKeyOperation);
  if (SelectApplication() == 0) {
    return 0;
  }
  // Control reference template: 80 01 10 names algorithm 10, and 84 01 names the family's
  // deciphering key for certNr.
  const std::uint8_t crt[] = {0x80, 0x01, 0x10, 0x84, 0x01, DecipherKey(certNr)};
  if (!Succeeds(iso7816::manageSecurityEnvironment(iso7816::setForAll, iso7816::confidentialityTemplate, crt))) {
    Log(LogLevel::error, "%s: RsaPrivateDecrypt MSE failed (%04x)", tag, static_cast<unsigned>(GetLastStatusWord()));
    return 0;
  }
  constexpr std::uint8_t paddingIndicator[] = {0x81};
  const Iso7816Response response =
      Exchange(iso7816::decipher(paddingIndicator, 0x80).append({in, static_cast<std::size_t>(inLength)}));
  if (Accepted(response)) {
    if (response.copyTo(out, capacity, outLength)) {
      setErr(err, 0);
      Log(LogLevel::step, "%s: RsaPrivateDecrypt ret=1 len=%d", tag, *outLength);
      return 1;
    }
    setErr(err, errBufferTooSmall);
  }
  Log(LogLevel::error, "%s: RsaPrivateDecrypt ret=0 (%04x)", tag, static_cast<unsigned>(response.sw()));
  return 0;
}

// ---- Information, certificates, serial number

bool ChipCardOsTcos20::InfoValue(int type, int* value) {
  // Type 3 answers with the longest new PIN; other types go to the base class.
  if (type == 3) {
    *value = maxNewPinLength;
    return true;
  }
  return ChipCardOs::InfoValue(type, value);
}

// The index is unused; the connection is held while AnswerInfo builds the answer.
int ChipCardOsTcos20::GetInfo(int type, int /*index*/, void* buffer, int* length) {
  const Connection connection(interface_);
  if (!connection) {
    return NoCardConnection(nullptr);
  }
  return AnswerInfo(type, buffer, length);
}

int ChipCardOsTcos20::GetCert(int certNr, std::uint8_t* buffer, int* length) {
  Log(LogLevel::step, "%s: Get Cert %d", LogTag(), certNr);
  if (buffer == nullptr || length == nullptr) {
    return 0;
  }
  const Connection connection(interface_);
  if (!connection) {
    return NoCardConnection(nullptr);
  }
  // The family reads the certificate in its own way; ReportCertRead then checks that it decodes.
  const int result = ReadCertificateOf(certNr, buffer, length);
  ReportCertRead(result, buffer, length);
  return result;
}

void ChipCardOsTcos20::ReportCertRead(int result, std::uint8_t* buffer, int* length) {
  const char* tag = LogTag();
  if (result == 0) {
    *length = 0;
    Log(LogLevel::error, "%s: Get Cert ret=%d", tag, result);
    return;
  }
  // When the subject text cannot be read, the length becomes 0 while the result stays 1, so
  // callers see no certificate and a session error.
  char subject[256] = {};
  if (*length > 0 && GetCertSubjectText(buffer, *length, subject) != 0) {
    Log(LogLevel::step, "%s: Cert Issuer=%s", tag, qel::escapeControlCharacters(subject).c_str());
    Log(LogLevel::error, "%s: Get Cert ret=%d", tag, result);
  } else {
    *length = 0;  // callers take an empty certificate as none
    Log(LogLevel::step, "%s: Get Cert invalid Certificate", tag);
    SetError<message::invalidCertificateFormat>("");
  }
}

int ChipCardOsTcos20::GetSerialNumber(char* out) {
  if (out == nullptr) {
    return 0;
  }
  // out must hold serialTextLength + 1 characters; it is left as an empty string if the read
  // fails.
  out[0] = '\0';
  std::uint8_t serial[serialBytes] = {};
  if (ReadSerialNr(serial) == 0) {
    return 0;
  }
  char text[2 * serialBytes + 1] = {};
  for (int i = 0; i < serialBytes; ++i) {
    // Each byte writes two hex digits plus a terminator that the next byte overwrites; 01 02 ...
    // 09 0A gives 0102030405060708090a, cut to 0102030405060708090.
    std::snprintf(text + 2 * i, 3, "%02x", serial[i]);
  }
  text[serialTextLength] = '\0';  // cards and stored serial texts know 19 characters
  std::memcpy(out, text, serialTextLength + 1);
  return 1;
}

int ChipCardOsTcos20::ReadSerialNr(std::uint8_t* buffer) {
  if (interface_ == nullptr || buffer == nullptr) {
    return 0;
  }
  // The reader counts nested connects, so a connection the caller already holds stays open when
  // this one is released.
  const Connection connection(interface_);
  if (!connection) {
    return 0;
  }
  int got = serialBytes;
  // Selects the master file, then EF 2F02, then reads 10 bytes from offset 2; a shorter answer
  // fails the read.
  const int result = SelectMasterFile() != 0 && SelectFileById(serialFile, sizeof serialFile) != 0 &&
                     ReadBinary(serialOffset, buffer, &got) != 0 && got == serialBytes;
  if (result == 0 && GetLastStatusWord() != statusNoSerial) {
    Log(LogLevel::error, "%s: ReadSerialNr ret=0", LogTag());
  }
  return result;
}
