// The common base of the drivers for TCOS 2 cards (NetKey, Telesec PKS, DATEV): file
// selection, READ BINARY, certificate files, the serial number and what a refused PIN's
// status word means.
//
// Every operation that talks to the card holds a Connection for its whole run: the reader
// interface counts the nested connects and lets go of the card at the last release.
// Card answers are untrusted: reads never copy more than was asked for, certificates never
// more than the caller's buffer holds, and commands whose data would not fit a one-byte Lc
// are not sent.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "pki/ChipCardOs.h"

class ChipCardOsTcos20 : public ChipCardOs {
 public:
  static constexpr int statusOk = 0x9000;
  // maxLogBytes of the ordinary commands (PIN commands log their header only).
  static constexpr int logLimit = 16;
  // The largest certificate file the drivers read.
  static constexpr int maxCertificateSize = 4000;

  ~ChipCardOsTcos20() override;

  // The first 19 hexadecimal characters of the card's 10 serial-number bytes.
  int GetSerialNumber(char* out) override;
  // The 10 bytes at offset 2 of EF 2F02.
  int ReadSerialNr(std::uint8_t* buffer) override;

  // The two-byte file id of a certificate (out); 0 here.
  virtual int GetCertFileId(int certNr, std::uint8_t* out);
  // Selects the card's application; 0 here.
  virtual int SelectApplication();

  int SelectMasterFile();
  int SelectFileById(const std::uint8_t* id, int idLength);
  // READ BINARY at offset; *length: the bytes wanted on entry (1 to 256), the bytes read.
  int ReadBinary(int offset, std::uint8_t* buffer, int* length);
  // The certificate in the file (a 9-byte header 30 82 LL LL 06 03 55 .. .. before it is
  // skipped); *length: the buffer's capacity on entry, the certificate's size.
  int ReadCertFile(const std::uint8_t* id, int idLength, std::uint8_t* buffer, int* length);
  // err (11, 12, 23 or 13), the remaining retries and the session message for the status
  // word of a refused PIN.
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

  // Sends header (CLA INS P1 P2), then Lc and data when dataLength > 0, then Le when le is
  // 1 to 256 (256 as 00); the status word. Data longer than 255 bytes spoils the command.
  int Transmit(std::initializer_list<std::uint8_t> header, const std::uint8_t* data, int dataLength, int le,
               int maxLogBytes = logLimit);
  // 1 for 90 00; otherwise the status is kept as the last status word and 0.
  int Succeeded(int status);
  // After a certificate read: the subject log (lines tagged "<tag>: "), or length 0 and the
  // session error for a certificate that does not decode.
  void ReportCertRead(const char* tag, int result, std::uint8_t* buffer, int* length);
};
