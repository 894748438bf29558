// The PC/SC interface: chip cards in PC/SC readers, through pcsc-lite's libpcsclite.so.1 or
// the library that qelpki.conf [PCSC] DLLName names, loaded once per process by the manager.
// Registered as interface 3, "PC/SC Interface" (media type 2, reader mode).
//
// It lists the readers, watches the reader named at Init for card insertion and removal
// (CheckState, run by the status thread under the interface lock), connects to the card
// with a transaction around every card operation and carries the card drivers' APDUs with
// SCardTransmit (T=0 when the driver's T=0 flag is set, else T=1).
//
// "Connected" means a card handle is held: the card watch holds one while the driver is
// detected, so a driver's own PcScConnect there only nests, and the card is released at the
// last PcScDisconnect (reset then, after a verified PIN, unless DisableChipCardReset). A
// context the service has dropped (SCARD_E_SERVICE_STOPPED, or SCARD_E_NO_SERVICE and
// SCARD_E_INVALID_HANDLE, which is how pcsc-lite reports a restarted pcscd) is replaced by a
// new one. A library without SCardGetStatusChange gets no status thread; one without the
// transaction functions gets stand-ins that succeed.
#pragma once

#include <winscard.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "pki/QelPkiInterface.h"

class PcScInterface : public QelPkiInterface {
 public:
  static constexpr const char* defaultLibrary = "libpcsclite.so.1";  // for "winscard.dll"
  static constexpr int atrCapacity = 36;

  // pause: the fixed waits (tests give their own); empty: sleep.
  explicit PcScInterface(PauseFunction pause = {});

  // Watches the reader name (at most 255 characters). Without SCardGetStatusChange the card
  // is checked once here, as if present.
  int Init(const char* name, int p2, int p3, int* err) override;
  void GetReader(QelPkiManager* manager, int registrationId) override;
  // 1 when at least 2 response bytes came back; *responseLength holds the capacity on entry.
  int SendIsoCmd(const std::uint8_t* command, int length, std::uint8_t* response, int* responseLength) override;
  int PcScConnect() override;
  int PcScDisconnect() override;
  int IsStatePollingSupported(int* out) override;
  // SCardReconnect leaving the card as it is.
  int Logout(int certNr, int* err) override;
  // Closes a transaction left open, then the base unlock.
  int InterfaceUnlock() override;
  // The card's ATR from SCardStatus; the card is not reset.
  int ResetCard(std::uint8_t* atr, int* atrLength) override;
  void CheckState() override;
  void ReleaseCard() override;

  // The library's functions with this interface's context and card handle (SCARD_E_NO_SERVICE
  // when the library lacks one).
  LONG ListReaders(char* readers, DWORD* length);
  LONG GetStatusChange(DWORD timeoutMs, SCARD_READERSTATE* states, DWORD count);
  LONG Status(char* readerName, DWORD* nameLength, DWORD* state, DWORD* protocol, BYTE* atr, DWORD* atrLength);
  LONG TransmitT0(const std::uint8_t* command, DWORD length, std::uint8_t* response, DWORD* responseLength);
  LONG TransmitT1(const std::uint8_t* command, DWORD length, std::uint8_t* response, DWORD* responseLength);
  // Connects to the card in the watched reader (shared, T=0 or T=1) and keeps the handle. A
  // library without SCardGetStatusChange treats a failure as the card's removal.
  LONG Connect();

 protected:
  // Through QelPkiInterfacePtr only, after its Shutdown stopped the threads.
  ~PcScInterface() override;

 private:
  struct Functions {
    decltype(&SCardEstablishContext) establishContext = nullptr;
    decltype(&SCardReleaseContext) releaseContext = nullptr;
    decltype(&SCardListReaders) listReaders = nullptr;
    decltype(&SCardTransmit) transmit = nullptr;
    decltype(&SCardGetStatusChange) getStatusChange = nullptr;
    decltype(&SCardStatus) status = nullptr;
    decltype(&SCardConnect) connect = nullptr;
    decltype(&SCardDisconnect) disconnect = nullptr;
    decltype(&SCardReconnect) reconnect = nullptr;
    decltype(&SCardBeginTransaction) beginTransaction = nullptr;
    decltype(&SCardEndTransaction) endTransaction = nullptr;
    const SCARD_IO_REQUEST* t1Pci = nullptr;
    const SCARD_IO_REQUEST* t0Pci = nullptr;
  };

  void BindFunctions();
  void EstablishContext();
  // mayDropDriver false: a driver's own call is still running; the base drops it after.
  void WatchCard(bool mayDropDriver);
  // SCardGetStatusChange for the watched reader, with a new context when the old is dead.
  LONG QueryReaderState(SCARD_READERSTATE& state);
  void LogStatusError(LONG result);
  LONG Transmit(const SCARD_IO_REQUEST* pci, const std::uint8_t* command, DWORD length, std::uint8_t* response,
                DWORD* responseLength);

  SCARDCONTEXT context_ = 0;
  std::atomic<SCARDHANDLE> card_{0};  // the watchdog lets go of it without the lock
  std::uint32_t statusTick_ = 0;
  int connectCount_ = 0;
  Functions functions_;
};

// The factory of registration 3.
QelPkiInterface* CreatePcScInterface();
