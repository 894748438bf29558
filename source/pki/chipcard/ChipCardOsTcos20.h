// The common base of the drivers for TCOS 2 cards (NetKey, Telesec PKS, DATEV): what these
// cards share. The ATR patterns of the card generations V1 to V4; file selection, READ
// BINARY, certificate files and the serial number; the PIN check with the kept PIN, what a
// refused PIN's status word means and the tail of a PIN change; the certificate read
// (GetCert: each family finds the certificate its way, ReadCertificateOf); GetInfo; and the
// refusal of unblocking. Log lines start with the family's tag (LogTag: "NETKEY", "DATEV").
//
// Every operation that talks to the card holds a Connection for its whole run: the reader
// interface counts the nested connects and lets go of the card at the last release.
// Card answers are untrusted: reads never copy more than was asked for, certificates never
// more than the caller's buffer holds, and commands whose data would not fit a one-byte Lc
// are not sent.
#pragma once

#include <cstdint>
#include <span>

#include "pki/ChipCardOs.h"
#include "pki/PkiMessages.h"

namespace qel::pki {
class Iso7816StatusTable;
}

// A card type a TCOS driver is registered for: its name, the factory that makes its driver
// and the ATR pattern (compared with the first bytes of the card's ATR).
struct TcosCardType {
  const char* name;
  ChipCardOs* (*factory)(const std::uint8_t* atr, int atrLength);
  std::span<const std::uint8_t> atr;
};

class ChipCardOsTcos20 : public ChipCardOs {
 public:
  // The ATR patterns of the TCOS 2 card generations V1 to V4: NetKey, Telesec PKS (V1 to V3)
  // and DATEV cards all answer with them.
  static constexpr std::uint8_t atrV1[] = {0x3B, 0xBA, 0x14, 0x00, 0x81, 0x31, 0x86, 0x5D, 0x00, 0x64,
                                           0x05, 0x14, 0x02, 0x02, 0x31, 0x80, 0x90, 0x00, 0x91};
  static constexpr std::uint8_t atrV2[] = {0x3B, 0xBA, 0x96, 0x00, 0x81, 0x31, 0x86, 0x5D, 0x00, 0x64,
                                           0x05, 0x60, 0x02, 0x03, 0x31, 0x80, 0x90, 0x00, 0x66};
  static constexpr std::uint8_t atrV3[] = {0x3B, 0xBA, 0x95, 0x00, 0x81, 0xB1, 0x86, 0x5D, 0x1F, 0x43,
                                           0x00, 0x64, 0x04, 0x5C, 0x02, 0x03, 0x31, 0x80, 0x90, 0x00};
  static constexpr std::uint8_t atrV4[] = {0x3B, 0xBA, 0x96, 0x00, 0x81, 0x31, 0x86, 0x5D, 0x00, 0x64,
                                           0x05, 0x7B, 0x02, 0x03, 0x31, 0x80, 0x90, 0x00, 0x7D};
  // The largest certificate file the drivers read.
  static constexpr int maxCertificateSize = 4000;
  // The longest new PIN ChangePin takes.
  static constexpr int maxNewPinLength = 16;

  ~ChipCardOsTcos20() override;

  // Sets the speed flag for a card whose ATR byte 3 is 96 (the reader's fast speed).
  void SetSpeedFromAtr(const std::uint8_t* atr, int atrLength);

  // Connects; the values of InfoValue.
  int GetInfo(int type, int index, void* buffer, int* length) override;
  // The first 19 hexadecimal characters of the card's 10 serial-number bytes.
  int GetSerialNumber(char* out) override;
  // A PIN of MinPinLength() to 63 characters goes to VerifyPin and is kept when right (a
  // wrong one clears the kept PIN).
  int CheckPin(int certNr, const char* pin, int* err) override;
  // Not supported.
  int UnblockPin(int certNr, const char* unblockCode, const char* newPin, int* err) override;
  // With the family's key (DecipherKey): MANAGE SECURITY ENVIRONMENT C1 B8 (algorithm 10),
  // then PERFORM SECURITY OPERATION DECIPHER of the padding indicator 81 and the cryptogram
  // (one Lc), after a check of the kept PIN in the application; the padding parameters are
  // not used.
  int RsaPrivateDecrypt(int certNr, const std::uint8_t* in, int inLength, const PaddingParams* params,
                        std::uint8_t* out, int* outLength, int* err) override;
  // Connects and reads the certificate with ReadCertificateOf; a certificate that does not
  // decode gives length 0 and a session message (result 1).
  int GetCert(int certNr, std::uint8_t* buffer, int* length) override;
  // The 10 bytes at offset 2 of EF 2F02.
  int ReadSerialNr(std::uint8_t* buffer) override;

  // The two-byte file id of a certificate (out); 0 here.
  virtual int GetCertFileId(int certNr, std::uint8_t* out);
  // Selects the card's application; 0 here.
  virtual int SelectApplication();
  // VERIFY of pin, as the family presents it; a refused PIN is evaluated (EvaluatePinStatus).
  virtual int VerifyPin(int certNr, const char* pin, int* err) = 0;

  int SelectMasterFile();
  int SelectFileById(const std::uint8_t* id, int idLength);
  // READ BINARY at offset; *length: the bytes wanted on entry (1 to 256), the bytes read.
  int ReadBinary(int offset, std::uint8_t* buffer, int* length);
  // The certificate in the file (a 9-byte header 30 82 LL LL 06 03 55 .. .. before it is
  // skipped); *length: the buffer's capacity on entry, the certificate's size.
  int ReadCertFile(const std::uint8_t* id, int idLength, std::uint8_t* buffer, int* length);
  // err, the remaining retries and the session message for the status word of a refused
  // PIN, as PinStatusTable() reads it.
  void EvaluatePinStatus(int statusWord, int* err);

 protected:
  ChipCardOsTcos20() = default;

  // Holds the card connection of one operation.
  class Connection {
   public:
    explicit Connection(QelPkiInterface* reader);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    explicit operator bool() const { return reader_ != nullptr; }

   private:
    QelPkiInterface* reader_;
  };

  // The family's tag at the head of its log lines.
  virtual const char* LogTag() const = 0;
  // The shortest PIN CheckPin takes.
  virtual unsigned MinPinLength() const = 0;
  // Finds certificate certNr on the card and reads it (ReadCertFile or the family's own
  // read); *length: capacity on entry, the certificate's size.
  virtual int ReadCertificateOf(int certNr, std::uint8_t* buffer, int* length) = 0;
  // The key that deciphers for certNr.
  virtual std::uint8_t DecipherKey(int certNr) const = 0;
  // The family's err code for an input that does not fit its command.
  virtual int OversizeErr() const = 0;
  // What the family's cards mean by the status words of a refused VERIFY.
  virtual const qel::pki::Iso7816StatusTable& PinStatusTable() const;
  // Type 3 (the longest PIN) is 16.
  bool InfoValue(int type, int* value) override;

  // The kept PIN passes VerifyPin (the PIN copy is wiped); without one err 11.
  int CheckStoredPin(int certNr, int* err);
  // The connection stands (else err 71 and the session text) and the kept PIN passes.
  bool ConnectedWithPin(const Connection& connection, int certNr, int* err);
  // VERIFY of pin with PIN reference; logs "<what> ret=1" or "<what> ret=0 <status>". A
  // right PIN sets the interface's PIN-verified flag; a refused one is evaluated and, with
  // forget, the kept PIN is dropped.
  int SendVerify(const char* what, std::uint8_t reference, int certNr, const char* pin, int* err, bool forget);
  // A PIN of the wrong length: logs "<tag>: CheckPin PIN wrong len", the message, err 14; 0.
  int RefusePinLength(const char* tag, const qel::pki::PkiMessage& message, int* err);
  // Sends the CHANGE REFERENCE DATA command: 90 00 logs "<tag>: ChangePin ret=1" and keeps
  // newPin (unless null); another status word is evaluated as Iso7816StatusTable::pinStatus()
  // reads it and logs "<tag>: ChangePin ret=0".
  int SendNewPin(const char* tag, const qel::pki::Iso7816Apdu& command, int certNr, const char* newPin, int* err);
  // After a certificate read: the subject log, or length 0 and the session error for a
  // certificate that does not decode.
  void ReportCertRead(int result, std::uint8_t* buffer, int* length);
};
