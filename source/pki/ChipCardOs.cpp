/*
 * Base for chip card operating systems. Most token operations answer "not supported" through
 * NotSupported. Commands and answers pass through interface_ in one pair of buffers: SendApdu
 * encodes into command_, SendIsoCmd sends it, wipes the command and reads the status word, and
 * SendApdu then builds the response and wipes response_. The PIN is kept encrypted in
 * protectedPin_ and is wiped when replaced and when the object is destroyed. Log lines and errors
 * go to interface_ and are dropped when it is null.
 */
#include "pki/ChipCardOs.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "pki/Iso7816Commands.h"
#include "pki/Iso7816StatusTable.h"
#include "pki/PkiErrors.h"
#include "pki/PkiMessages.h"
#include "pki/QelPkiInterface.h"
#include "pki/QelPkiManager.h"
#include "x509/CertUtils.h"

using qel::pki::Iso7816Apdu;
using qel::pki::Iso7816FollowUp;
using qel::pki::Iso7816Response;
using qel::pki::Iso7816StatusTable;
namespace iso7816 = qel::pki::iso7816;
namespace message = qel::pki::message;

namespace {

// SetName keeps at most 49 characters.
constexpr std::size_t nameSize = 50;
// GetPin decrypts into a stack buffer of this size.
constexpr int pinWorkSize = 200;
// At most 60 response bytes are written to the log.
constexpr int maxResponseLogBytes = 60;
constexpr std::size_t maxLogLine = 254;

// The data types of the interface's generated key.
bool isGeneratedKeyData(int type) {
  return type == QelPkiInterface::dataGeneratedPublicKey || type == QelPkiInterface::dataGeneratedPrivateKey;
}

// ISO 7816-4 commands whose data field is a PIN.
bool carriesPin(const std::uint8_t* command, int length) {
  if (length < 2) {
    return false;
  }
  switch (command[1]) {
    case 0x20:  // VERIFY
    case 0x24:  // CHANGE REFERENCE DATA
    case 0x2C:  // RESET RETRY COUNTER
      return true;
    default:
      return false;
  }
}

}  // namespace

// Wipes the encrypted PIN before the memory is released.
ChipCardOs::~ChipCardOs() { OPENSSL_cleanse(protectedPin_.data(), protectedPin_.size()); }

int ChipCardOs::OpenCard() { return 1; }

int ChipCardOs::GetInfo(int /*type*/, int /*index*/, void* /*buffer*/, int* /*length*/) {
  return NotSupported(nullptr);
}

// Returns fixed answers for types 1, 8 and infoKeyBits. Type 6 reports pinRetries_, as the last
// ReportRefusal set it.
bool ChipCardOs::InfoValue(int type, int* value) {
  switch (type) {
    case 1:
      *value = 0;
      return true;
    case 6:
      *value = pinRetries_;
      return true;
    case 8:
      *value = 2;
      return true;
    case QelPkiInterface::infoKeyBits:
      *value = 1024;
      return true;
    default:
      return false;
  }
}

// The buffer must hold exactly one int. A wrong size returns 0 without setting any error, while an
// unknown type goes through NotSupported.
int ChipCardOs::AnswerInfo(int type, void* buffer, const int* length) {
  int value = 0;
  if (buffer == nullptr || length == nullptr || *length != static_cast<int>(sizeof value)) {
    return 0;
  }
  if (!InfoValue(type, &value)) {
    return NotSupported(nullptr);
  }
  std::memcpy(buffer, &value, sizeof value);
  return 1;
}

int ChipCardOs::GetSerialNumber(char* /*out*/) { return NotSupported(nullptr); }

int ChipCardOs::Reserved4(void* /*a1*/, void* /*a2*/) { return NotSupported(nullptr); }

int ChipCardOs::CheckPin(int /*certNr*/, const char* /*pin*/, int* err) { return NotSupported(err); }

int ChipCardOs::ChangePin(int /*certNr*/, const char* /*oldPin*/, const char* /*newPin*/, int* err) {
  return NotSupported(err);
}

int ChipCardOs::UnblockPin(int /*certNr*/, const char* /*unblockCode*/, const char* /*newPin*/, int* err) {
  return NotSupported(err);
}

int ChipCardOs::IsNullPin(int /*certNr*/, int* /*isNull*/, int* /*second*/) { return NotSupported(nullptr); }

int ChipCardOs::IsEnterPin(int /*certNr*/, int* /*out*/) { return NotSupported(nullptr); }

// Always reports 1 and succeeds, whatever the certificate number.
int ChipCardOs::GetPinFlag(int /*certNr*/, int* out) {
  if (out != nullptr) {
    *out = 1;
  }
  return 1;
}

int ChipCardOs::GetCert(int /*certNr*/, std::uint8_t* /*buffer*/, int* /*length*/) { return NotSupported(nullptr); }

int ChipCardOs::GetIssuerCert(const std::uint8_t* /*cert*/, int /*certLength*/, std::uint8_t* /*buffer*/,
                              int* /*length*/) {
  return NotSupported(nullptr);
}

int ChipCardOs::RsaPrivateEncrypt(int /*certNr*/, const std::uint8_t* /*in*/, int /*inLength*/,
                                  const PaddingParams* /*params*/, std::uint8_t* /*out*/, int* /*outLength*/,
                                  int* err) {
  return NotSupported(err);
}

int ChipCardOs::RsaPrivateDecrypt(int /*certNr*/, const std::uint8_t* /*in*/, int /*inLength*/,
                                  const PaddingParams* /*params*/, std::uint8_t* /*out*/, int* /*outLength*/,
                                  int* err) {
  return NotSupported(err);
}

// Passes its arguments unchanged to RsaPrivateEncrypt.
int ChipCardOs::SignHash(int certNr, const std::uint8_t* hash, int hashLength, const PaddingParams* params,
                         std::uint8_t* signature, int* signatureLength, int* err) {
  return RsaPrivateEncrypt(certNr, hash, hashLength, params, signature, signatureLength, err);
}

int ChipCardOs::KeyGenerate(int /*certNr*/, const std::uint8_t* /*block*/, int /*blockLength*/, int /*reserved*/,
                            int* err) {
  return NotSupported(err);
}

int ChipCardOs::Reserved17(void* /*a1*/, void* /*a2*/, void* /*a3*/, void* /*a4*/, void* /*a5*/, void* /*a6*/,
                           void* /*a7*/, void* /*a8*/) {
  return NotSupported(nullptr);
}

// Only generated-key data types go to the interface; every other type, or a missing interface, is
// not supported.
int ChipCardOs::GetData(int type, int index, std::uint8_t* buffer, int* length, int* err) {
  if (interface_ == nullptr || !isGeneratedKeyData(type)) {
    return NotSupported(err);
  }
  return interface_->GetGeneratedKeyData(type, index, buffer, length);
}

int ChipCardOs::UpdateData(int type, int index, const std::uint8_t* data, int length, int* err) {
  if (interface_ == nullptr || !isGeneratedKeyData(type)) {
    return NotSupported(err);
  }
  return interface_->SetGeneratedKeyData(type, index, data, length);
}

// Always fails with errNoRandom and leaves buffer untouched.
int ChipCardOs::GetRandom(std::uint8_t* /*buffer*/, int /*length*/, int* err) {
  qel::pki::setErr(err, qel::pki::errNoRandom);
  return 0;
}

int ChipCardOs::ReadSerialNr(std::uint8_t* /*buffer*/) { return 0; }

// ---- APDU exchange

int ChipCardOs::SendIsoCmd(int maxLogBytes) {
  // Zero means SendApdu could not encode the command, so nothing is sent.
  if (commandLength_ == 0) {
    Log(LogLevel::error, "SendIsoCmd: command does not fit the APDU buffer");
    return 0;
  }
  // For a 13-byte command, maxLogBytes 100 logs 13 bytes and -5 logs none. PIN commands are
  // further capped at pinCommandLogBytes.
  int logBytes = std::clamp(maxLogBytes, 0, commandLength_);
  if (carriesPin(command_.data(), commandLength_)) {
    logBytes = std::min(logBytes, pinCommandLogBytes);
  }
  Log(LogLevel::traffic, "SendIsoCmd: SND (%d): %s", commandLength_, BytesToHexText(command_.data(), logBytes));

  // The length goes in as the buffer's room and comes back as the received size. The interface's
  // return value is not used; the status word decides.
  responseLength_ = apduCapacity;
  interface_->SendIsoCmd(command_.data(), commandLength_, response_.data(), &responseLength_);
  // Wiped right after sending, so a PIN in the data field does not stay in the buffer.
  OPENSSL_cleanse(command_.data(), command_.size());
  if (responseLength_ < 0 || responseLength_ > apduCapacity) {
    // A reported length out of range becomes 0, so GetStatusWord yields 0.
    responseLength_ = 0;  // an interface that reports more than the buffer holds
  }

  const int status = GetStatusWord();
  // With maxLogBytes 255 and a 258-byte response, only 60 bytes are logged.
  const int responseLogBytes = std::min({std::max(maxLogBytes, 0), responseLength_, maxResponseLogBytes});
  Log(LogLevel::traffic, "SendIsoCmd: RCV (%d) %04x : %s", responseLength_, static_cast<unsigned>(status),
      BytesToHexText(response_.data(), responseLogBytes));
  return status;
}

Iso7816Response ChipCardOs::SendApdu(const Iso7816Apdu& command, int maxLogBytes) {
  if (interface_ == nullptr) {
    return Iso7816Response();  // nothing is sent, and no command waits in the buffer
  }
  // Cleared first so that a command that failed to encode yields an empty response.
  responseLength_ = 0;
  commandLength_ = command.encode(command_);  // 0, nothing written: it does not fit its form or the buffer
  SendIsoCmd(maxLogBytes);
  // Built before the buffer is wiped and its length reset.
  Iso7816Response response(std::span<const std::uint8_t>(response_.data(), static_cast<std::size_t>(responseLength_)));
  OPENSSL_cleanse(response_.data(), response_.size());
  responseLength_ = 0;
  return response;
}

// With none, one send. With getResponseAndResend and a wrong-length answer, the command is resent
// expecting the announced length. Then GET RESPONSE is sent while more data is announced, for at
// most maxGetResponses rounds, and each answer is appended.
Iso7816Response ChipCardOs::Exchange(const Iso7816Apdu& command, int maxLogBytes, Iso7816FollowUp followUp) {
  Iso7816Response response = SendApdu(command, maxLogBytes);
  if (followUp == Iso7816FollowUp::none) {
    return response;
  }
  if (followUp == Iso7816FollowUp::getResponseAndResend && response.wrongLength()) {
    Iso7816Apdu again = command;
    response = SendApdu(again.expect(response.announced()), maxLogBytes);
  }
  for (int round = 0; round < maxGetResponses && response.moreData(); ++round) {
    // GET RESPONSE carries the original command's CLA byte.
    response.append(SendApdu(iso7816::getResponse(response.announced()).setCla(command.cla()), maxLogBytes));
  }
  return response;
}

// Records the status word only on refusal; accepted responses leave lastStatusWord_ unchanged.
bool ChipCardOs::Accepted(const Iso7816Response& response) {
  if (!response.ok()) {
    lastStatusWord_ = response.sw();
    return false;
  }
  return true;
}

// Every refusal, not only PIN refusals, sets pinRetries_ from retriesOf. The table entry's detail
// decides whether the message also gets the retry count or the status word.
void ChipCardOs::ReportRefusal(const Iso7816StatusTable& table, int statusWord, int* err) {
  const Iso7816StatusTable::Entry& meaning = table.find(statusWord);
  pinRetries_ = Iso7816StatusTable::retriesOf(statusWord);
  qel::pki::setErr(err, meaning.err);
  switch (meaning.detail) {
    case Iso7816StatusTable::Detail::none:
      SetError(meaning.message.number, meaning.message.text, "");
      break;
    case Iso7816StatusTable::Detail::retries:
      SetError(meaning.message.number, meaning.message.text, "", static_cast<long>(pinRetries_));
      break;
    case Iso7816StatusTable::Detail::statusWord:
      SetError(meaning.message.number, meaning.message.text, "", static_cast<long>(statusWord));
      break;
  }
  lastStatusWord_ = statusWord;
}

// Byte 0 is the indicator 00, and the block follows: 00 01, then 253 - n bytes of FF, then 00,
// then the input, ending exactly at byte 256. For n = 35: FF at 3..220, 00 at 221, input at
// 222..256. The 257 data bytes need extended length.
std::optional<Iso7816Apdu> ChipCardOs::Pkcs1Type1Decipher(std::span<const std::uint8_t> input, int ne) {
  constexpr std::size_t blockSize = 256;
  if (input.size() > static_cast<std::size_t>(maxPkcs1BlockInput)) {
    return std::nullopt;
  }
  std::array<std::uint8_t, 1 + blockSize> data{};  // the padding indicator 00, then the block
  data[2] = 0x01;
  const std::size_t padding = blockSize - 3 - input.size();
  std::fill_n(data.begin() + 3, padding, 0xFF);
  std::copy(input.begin(), input.end(), data.begin() + 4 + static_cast<std::ptrdiff_t>(padding));
  Iso7816Apdu command = iso7816::decipher(data, ne).extended();
  // Only the local copy is wiped here.
  OPENSSL_cleanse(data.data(), data.size());
  return command;
}

int ChipCardOs::GetStatusWord() const {
  if (responseLength_ < 2 || responseLength_ > apduCapacity) {
    return 0;
  }
  const auto end = static_cast<std::size_t>(responseLength_);
  // The last two bytes form the word high byte first: ... 90 00 gives 0x9000.
  return response_[end - 2] * 256 + response_[end - 1];
}

// ---- PIN

void ChipCardOs::StorePin(int /*certNr*/, const char* pin) {
  // The old PIN is wiped first, so a rejected PIN leaves none stored.
  OPENSSL_cleanse(protectedPin_.data(), protectedPin_.size());
  protectedPinLength_ = 0;
  // strnlen stops at maxPinLength + 1, which is enough to detect an overlong PIN; an empty, null
  // or overlong PIN stores nothing.
  const std::size_t length = pin != nullptr ? ::strnlen(pin, maxPinLength + 1) : 0;
  if (length == 0 || length > static_cast<std::size_t>(maxPinLength)) {
    return;
  }
  // Keeps the encrypted length, which GetPin needs for decryption.
  protectedPinLength_ = EncryptProtectedBuffer(reinterpret_cast<const std::uint8_t*>(pin), static_cast<int>(length),
                                               protectedPin_.data(), ProtectedBufferKey());
}

int ChipCardOs::GetPin(int /*certNr*/, char* out, int outLength) const {
  if (protectedPinLength_ <= 0 || out == nullptr || outLength <= 0) {
    return 0;
  }
  std::uint8_t work[pinWorkSize];
  const int length = DecryptProtectedBuffer(protectedPin_.data(), protectedPinLength_, work, ProtectedBufferKey());
  int result = 0;
  if (length >= 1 && length <= maxPinLength) {
    // A PIN longer than outLength - 1 is cut: an 8-digit PIN with outLength 5 gives 4 digits and a
    // NUL, and the result is still 1.
    const int copied = std::min(length, outLength - 1);
    std::memcpy(out, work, static_cast<std::size_t>(copied));
    out[copied] = '\0';
    result = 1;
  }
  OPENSSL_cleanse(work, sizeof work);
  return result;
}

// ---- Log and errors

void ChipCardOs::SetName(const char* name) {
  // A null name becomes empty; longer names are cut to nameSize - 1 characters.
  name_ = name != nullptr ? name : "";
  if (name_.size() >= nameSize) {
    name_.resize(nameSize - 1);
  }
}

// Without an interface the line is dropped; otherwise it is formatted up to maxLogLine.
void ChipCardOs::Log(unsigned level, const char* format, ...) {
  if (interface_ == nullptr) {
    return;
  }
  va_list args;
  va_start(args, format);
  const std::string line = QelPkiManager::FormatLogLine(maxLogLine, format, args);
  va_end(args);
  interface_->WriteLog(level, line.c_str());
}

void ChipCardOs::SetError(int number, const char* format, ...) {
  va_list args;
  va_start(args, format);
  SetErrorV(number, format, &args);
  va_end(args);
}

// Returns 0, so callers can return its result directly; err is set only when given.
int ChipCardOs::NotSupported(int* err) {
  qel::pki::setErr(err, qel::pki::errNotSupported);
  SetError<message::notSupported>("");
  return 0;
}

int ChipCardOs::NoCardConnection(int* err) {
  qel::pki::setErr(err, qel::pki::errNoCardConnection);
  SetError<message::cardNotReadable>();
  return 0;
}

int ChipCardOs::UnknownCertificate(int* err) {
  qel::pki::setErr(err, qel::pki::errNoKey);
  SetError<message::certificateNotFound>("");
  return 0;
}

// Without an interface the error is dropped, and err is the caller's only record of it.
void ChipCardOs::SetErrorV(int number, const char* format, va_list* args) {
  if (interface_ != nullptr) {
    interface_->SetErrorV(number, format, args);
  }
}
