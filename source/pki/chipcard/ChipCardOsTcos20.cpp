#include "pki/chipcard/ChipCardOsTcos20.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "pal/Text.h"
#include "pki/PkiErrors.h"
#include "pki/QelPkiInterface.h"
#include "x509/CertUtils.h"

namespace {

using namespace qel::pki;

constexpr int statusPinBlocked = 0x6983;
constexpr int statusConditionsOfUse = 0x6985;
constexpr int statusNoSerial = 0x64A1;
constexpr std::uint8_t serialFile[] = {0x2F, 0x02};
constexpr int serialOffset = 2;
constexpr int serialBytes = 10;
constexpr std::size_t serialTextLength = 19;
constexpr int certificatePiece = 250;
// 06 03 55: an attribute's OID right after the length, in the 9-byte header some cards
// put before the certificate.
constexpr std::uint8_t headerMark[] = {0x06, 0x03, 0x55};
constexpr int headerSize = 9;

}  // namespace

ChipCardOsTcos20::~ChipCardOsTcos20() = default;

ChipCardOsTcos20::Connection::Connection(QelPkiInterface* reader)
    : reader_(reader != nullptr && reader->PcScConnect() != 0 ? reader : nullptr) {}

ChipCardOsTcos20::Connection::~Connection() {
  if (reader_ != nullptr) {
    reader_->PcScDisconnect();
  }
}

int ChipCardOsTcos20::Transmit(std::initializer_list<std::uint8_t> header, const std::uint8_t* data, int dataLength,
                               int le, int maxLogBytes) {
  ClearApdu();
  for (const std::uint8_t b : header) {
    PutByte(b);
  }
  if (dataLength > 0) {
    PutByte(dataLength);  // more than 255 spoils the command
    PutBytes(data, dataLength);
  }
  if (le > 0) {
    PutByte(le > 256 ? -1 : le & 0xFF);
  }
  return SendIsoCmd(maxLogBytes);
}

int ChipCardOsTcos20::Succeeded(int status) {
  if (status != statusOk) {
    lastStatusWord_ = status;
    return 0;
  }
  return 1;
}

int ChipCardOsTcos20::GetCertFileId(int /*certNr*/, std::uint8_t* /*out*/) { return 0; }

int ChipCardOsTcos20::SelectApplication() { return 0; }

int ChipCardOsTcos20::SelectMasterFile() { return Succeeded(Transmit({0x00, 0xA4, 0x00, 0x00}, nullptr, 0, 256)); }

int ChipCardOsTcos20::SelectFileById(const std::uint8_t* id, int idLength) {
  return Succeeded(Transmit({0x00, 0xA4, 0x02, 0x0C}, id, idLength, 0));
}

int ChipCardOsTcos20::ReadBinary(int offset, std::uint8_t* buffer, int* length) {
  const int wanted = *length;
  *length = 0;
  if (wanted <= 0 || wanted > 256 || offset < 0 || offset > 0x7FFF) {
    return 0;
  }
  const int status = Transmit({0x00, 0xB0, static_cast<std::uint8_t>(offset >> 8), static_cast<std::uint8_t>(offset)},
                              nullptr, 0, wanted);
  if (Succeeded(status) == 0) {
    return 0;
  }
  int got = 0;
  const std::uint8_t* data = ResponseData(&got);
  got = std::min(got, wanted);  // a card that answers more than was asked for
  std::memcpy(buffer, data, static_cast<std::size_t>(got));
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
  const int start = got == sizeof mark && std::memcmp(mark, headerMark, sizeof mark) == 0 ? headerSize : 0;
  std::uint8_t head[4] = {};
  got = sizeof head;
  if (ReadBinary(start, head, &got) == 0 || got != sizeof head || head[0] != 0x30) {
    return 0;
  }
  const int total = head[2] * 256 + head[3] + 4;
  if (total > maxCertificateSize || total > capacity || buffer == nullptr) {
    return 0;
  }
  std::memcpy(buffer, head, sizeof head);
  for (int position = sizeof head; position < total;) {
    got = std::min(certificatePiece, total - position);
    if (ReadBinary(start + position, buffer + position, &got) == 0 || got == 0) {
      return 0;
    }
    position += got;
  }
  *length = total;
  return 1;
}

void ChipCardOsTcos20::EvaluatePinStatus(int statusWord, int* err) {
  pinRetries_ = 0;
  setErr(err, errPinFailed);
  if ((statusWord & 0xFFF0) == 0x63C0) {
    pinRetries_ = statusWord & 0x0F;
    SetError(35, "%sWrong PIN! You have another %ld retries.", "", static_cast<long>(pinRetries_));
    setErr(err, errWrongPin);
  } else if (statusWord == statusPinBlocked) {
    SetError(5, "%sPIN locked!", "");
    setErr(err, errPinLocked);
  } else if (statusWord == statusConditionsOfUse) {
    setErr(err, errAccessDenied);
    SetError(11, "%sAccess not allowed!", "");
  } else {
    SetError(36, "%sChipcard Error %04lx !", "", static_cast<long>(statusWord));
  }
  lastStatusWord_ = statusWord;
}

int ChipCardOsTcos20::GetSerialNumber(char* out) {
  if (out == nullptr) {
    return 0;
  }
  out[0] = '\0';
  std::uint8_t serial[serialBytes] = {};
  if (ReadSerialNr(serial) == 0) {
    return 0;
  }
  char text[2 * serialBytes + 1] = {};
  for (int i = 0; i < serialBytes; ++i) {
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
  const Connection connection(interface_);
  if (!connection) {
    return 0;
  }
  int got = serialBytes;
  const int result = SelectMasterFile() != 0 && SelectFileById(serialFile, sizeof serialFile) != 0 &&
                     ReadBinary(serialOffset, buffer, &got) != 0 && got == serialBytes;
  if (result == 0 && GetLastStatusWord() != statusNoSerial) {
    Log(1, "NETKEY: ReadSerialNr ret=0");
  }
  return result;
}

void ChipCardOsTcos20::ReportCertRead(const char* tag, int result, std::uint8_t* buffer, int* length) {
  if (result == 0) {
    *length = 0;
    Log(1, "%s: Get Cert ret=%d", tag, result);
    return;
  }
  char subject[256] = {};
  if (*length > 0 && GetCertSubjectText(buffer, *length, subject) != 0) {
    Log(6, "%s: Cert Issuer=%s", tag, qel::escapeControlCharacters(subject).c_str());
    Log(1, "%s: Get Cert ret=%d", tag, result);
  } else {
    *length = 0;  // callers take an empty certificate as none
    Log(6, "%s: Get Cert invalid Certificate", tag);
    SetError(7, "%sInvalid Certificate format!", "");
  }
}
