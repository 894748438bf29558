// The base of the chip-card operating-system drivers.
//
// A driver belongs to one reader interface, which made it from the card's ATR
// (QelPkiInterface::DetectCardOs), and turns the interface's card operations into ISO 7816
// APDUs. The base gives each operation a failing default, exchanges APDUs with the card
// through the interface with a hex log, keeps the card PIN enciphered, and routes log lines
// and error texts to the interface. Drivers run under the interface lock and take none.
//
// Drivers build their commands as Iso7816Apdu values (Iso7816Commands.h) and send them with
// Exchange, which answers 61 xx and 6C xx where the command asks for it; the status words of
// refused PIN commands mean what their family's Iso7816StatusTable says (ReportRefusal).
// The command and response buffers that Exchange goes through are the base's own: a
// command reaches the card only as an Iso7816Apdu, and its answer only as an
// Iso7816Response.
#pragma once

#include <array>
#include <cstdarg>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "pki/Iso7816Apdu.h"
#include "pki/Iso7816Response.h"
#include "pki/PkiLogLevels.h"
#include "pki/PkiMessages.h"

class PaddingParams;
class QelPkiInterface;

namespace qel::pki {
class Iso7816StatusTable;
}

class ChipCardOs {
 public:
  using LogLevel = qel::pki::LogLevel;

  static constexpr int apduCapacity = 514;
  static constexpr int maxPinLength = 63;
  // maxLogBytes of SendIsoCmd for commands that carry a PIN: the APDU header only.
  static constexpr int pinCommandLogBytes = 4;
  // maxLogBytes of the other commands.
  static constexpr int logLimit = 16;
  // GET RESPONSE commands that one exchange sends at the most.
  static constexpr int maxGetResponses = 256;

  ChipCardOs() = default;
  ChipCardOs(const ChipCardOs&) = delete;
  ChipCardOs& operator=(const ChipCardOs&) = delete;

  // ---- The operations, in table order (0 to 21); drivers append their own. Those a driver
  // does not override fail with err 1 and "Not supported!".

  virtual ~ChipCardOs();
  // 0 when the card is not really of the driver's type; drivers select their application here.
  virtual int OpenCard();
  virtual int GetInfo(int type, int index, void* buffer, int* length);
  virtual int GetSerialNumber(char* out);
  virtual int Reserved4(void* a1, void* a2);
  virtual int CheckPin(int certNr, const char* pin, int* err);
  virtual int ChangePin(int certNr, const char* oldPin, const char* newPin, int* err);
  virtual int UnblockPin(int certNr, const char* unblockCode, const char* newPin, int* err);
  virtual int IsNullPin(int certNr, int* isNull, int* second);
  virtual int IsEnterPin(int certNr, int* out);
  // *out = 1.
  virtual int GetPinFlag(int certNr, int* out);
  virtual int GetCert(int certNr, std::uint8_t* buffer, int* length);
  virtual int GetIssuerCert(const std::uint8_t* cert, int certLength, std::uint8_t* buffer, int* length);
  virtual int RsaPrivateEncrypt(int certNr, const std::uint8_t* in, int inLength, const PaddingParams* params,
                                std::uint8_t* out, int* outLength, int* err);
  virtual int RsaPrivateDecrypt(int certNr, const std::uint8_t* in, int inLength, const PaddingParams* params,
                                std::uint8_t* out, int* outLength, int* err);
  // This driver's RsaPrivateEncrypt.
  virtual int SignHash(int certNr, const std::uint8_t* hash, int hashLength, const PaddingParams* params,
                       std::uint8_t* signature, int* signatureLength, int* err);
  virtual int KeyGenerate(int certNr, const std::uint8_t* block, int blockLength, int reserved, int* err);
  virtual int Reserved17(void* a1, void* a2, void* a3, void* a4, void* a5, void* a6, void* a7, void* a8);
  // Types 32 and 64: the interface's generated key.
  virtual int GetData(int type, int index, std::uint8_t* buffer, int* length, int* err);
  virtual int UpdateData(int type, int index, const std::uint8_t* data, int length, int* err);
  // Error 81.
  virtual int GetRandom(std::uint8_t* buffer, int length, int* err);
  virtual int ReadSerialNr(std::uint8_t* buffer);

  // ---- APDU exchange.

  void SetInterface(QelPkiInterface* interface) { interface_ = interface; }
  QelPkiInterface* GetInterface() const { return interface_; }

  // Sends the command and returns the card's answer (status word 0 when the answer is
  // shorter than 2 bytes or nothing could be sent: no interface, or a command whose lengths
  // do not fit its form or the buffer). The log shows at most maxLogBytes of command and
  // answer; of a PIN command (VERIFY, CHANGE REFERENCE DATA, RESET RETRY COUNTER) never more
  // than its header. Both buffers are wiped once the answer is taken: it lives in the result
  // only. With followUp, 61 xx fetches the rest with GET RESPONSE on the command's class byte
  // (at most maxGetResponses times), the data of all answers together; and 6C xx sends the
  // command again with Le xx.
  qel::pki::Iso7816Response Exchange(const qel::pki::Iso7816Apdu& command, int maxLogBytes = logLimit,
                                     qel::pki::Iso7816FollowUp followUp = qel::pki::Iso7816FollowUp::none);

  // ---- The card PIN, kept enciphered. One PIN per driver; certNr is not used.

  // An empty PIN, or one longer than maxPinLength, forgets the kept PIN.
  void StorePin(int certNr, const char* pin);
  // 1 and the PIN in out (at most outLength - 1 characters and a NUL) when one is kept.
  int GetPin(int certNr, char* out, int outLength) const;

  const char* GetName() const { return name_.c_str(); }
  int GetLastStatusWord() const { return lastStatusWord_; }
  // Before each operation of the interface: a status word kept tells of this operation only.
  void ClearLastStatusWord() { lastStatusWord_ = 0; }
  int GetSpeedFlag() const { return speedFlag_; }
  int GetPinRetries() const { return pinRetries_; }
  int IsT0() const { return t0_; }

  void Log(unsigned level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // The session's error text from a message of the catalogue (PkiMessages.h), as the
  // interface base sets it: SetError<message::wrongPin>(prefix).
  template <const qel::pki::PkiMessage& entry, class... Args>
  void SetError(Args... args) {
    qel::pki::setMessage<entry>(*this, args...);
  }
  void SetError(int number, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void SetErrorV(int number, const char* format, va_list* args);

 protected:
  // True for 90 00; another status word is kept as the last status word.
  bool Accepted(const qel::pki::Iso7816Response& response);
  // Exchange, then Accepted.
  bool Succeeds(const qel::pki::Iso7816Apdu& command) { return Accepted(Exchange(command)); }
  // For the status word of a refused command: err, the remaining PIN tries (those of 63 Cx,
  // else 0) and the session message that the table gives it; the status word becomes the
  // last status word.
  void ReportRefusal(const qel::pki::Iso7816StatusTable& table, int statusWord, int* err);

  // GetInfo's answer for type: the value InfoValue gives into a 4-byte buffer (*length 4),
  // 1; 0 for another buffer, and "Not supported!" for a type without a value.
  int AnswerInfo(int type, void* buffer, const int* length);
  // The GetInfo values every card driver gives: type 1 is 0, 6 the remaining PIN tries, 8 is
  // 2 and 100 (the key's bits) 1024. Drivers add their own.
  virtual bool InfoValue(int type, int* value);

  // The longest input of Pkcs1Type1Decipher.
  static constexpr int maxPkcs1BlockInput = 245;
  // The private-key operation of cards that sign by deciphering a block: PERFORM SECURITY
  // OPERATION DECIPHER, extended, of the padding indicator 00 and the PKCS#1 type-1 block of
  // a 2048-bit key around input (00 01 FF .. FF 00 input); input of at most
  // maxPkcs1BlockInput bytes (nothing for a longer one).
  static std::optional<qel::pki::Iso7816Apdu> Pkcs1Type1Decipher(std::span<const std::uint8_t> input, int ne);

  // What the operations the driver does not override answer: err 1 and "Not supported!"; 0.
  int NotSupported(int* err);
  // What an operation answers when the reader cannot connect to the card: err 71 and the
  // text that the card is not readable; 0.
  int NoCardConnection(int* err);
  // The text of a certificate number the card does not know, with err 53 where given; 0.
  int UnknownCertificate(int* err);

  // At most 49 characters are kept.
  void SetName(const char* name);

  QelPkiInterface* interface_ = nullptr;
  int lastStatusWord_ = 0;  // of the last command that failed, as the driver saw it
  int speedFlag_ = 0;       // the card takes the reader's fast speed
  int pinRetries_ = 0;      // remaining PIN tries after the last PIN status
  int t0_ = 0;              // the card speaks T=0

 private:
  // One command through SendIsoCmd, its answer taken out of the response buffer.
  qel::pki::Iso7816Response SendApdu(const qel::pki::Iso7816Apdu& command, int maxLogBytes);
  // Sends the command buffer (commandLength_ 0: a command that did not encode) through the
  // interface with the hex log, wipes it and returns the status word (0 when nothing could
  // be sent).
  int SendIsoCmd(int maxLogBytes);
  // SW1 * 256 + SW2 of the response, 0 when it is shorter than 2 bytes.
  int GetStatusWord() const;

  std::array<std::uint8_t, apduCapacity> command_{};
  int commandLength_ = 0;
  std::array<std::uint8_t, apduCapacity> response_{};
  int responseLength_ = 0;
  std::string name_;
  std::array<std::uint8_t, 64> protectedPin_{};
  int protectedPinLength_ = 0;
};
