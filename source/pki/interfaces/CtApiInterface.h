// The CT-API interface: chip cards in card terminals driven through a CT-API library
// (CT_init, CT_data, CT_close). Registered as interface 2, "CT/API Interface" (media type 2,
// reader mode).
//
// qelpki.conf lists the terminals in sections "CTAPI 1" to "CTAPI 99" (ReaderName, the
// library under DL_LINUX, else DLLWINNT, Visible, SPEEDMAX, SPEEDNORMAL, INITCMD1 to
// INITCMD9); the first section without ReaderName ends the list. Init opens the named
// terminal (ports 1 to 4 tried for port 0) and sends its INITCMDs; the card watch then asks
// the terminal for the card's ATR (REQUEST ICC, 20 10 01 01 00) every 5th state check. A card
// with a driver counts as the same card while its serial number, read at insertion, stays
// the same; a card whose serial could not be read is followed by its ATR instead.
//
// Command texts are hex: characters from '0' (0x30) to 0x7F are read in pairs, the others
// skipped; a text of more than 40 bytes is refused, not cut.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pki/QelPkiInterface.h"
#include "pki/interfaces/CtApi.h"

class IniFile;

namespace qel {
class SharedLib;
}

class CtApiInterface : public QelPkiInterface {
 public:
  static constexpr std::size_t maxCommandLength = 40;
  static constexpr int maxResponseLength = 300;
  static constexpr std::size_t serialLength = 10;

  // pause: the wait after each APDU (tests give their own); empty: sleep.
  explicit CtApiInterface(PauseFunction pause = {});

  // name: the ReaderName of a CTAPI section; terminal: the terminal number; port: 0 tries
  // ports 1 to 4. 1 when the terminal was opened here; else err 34 (library not found),
  // 32 (a function missing) or 33 (no terminal).
  int Init(const char* name, int terminal, int port, int* err) override;
  void GetReader(QelPkiManager* manager, int registrationId) override;
  // *responseLength holds the capacity on entry; at most 300 bytes are asked for.
  int SendIsoCmd(const std::uint8_t* command, int length, std::uint8_t* response, int* responseLength) override;
  int Logout(int certNr, int* err) override;
  // REQUEST ICC: the ATR without the terminal's status word.
  int ResetCard(std::uint8_t* atr, int* atrLength) override;
  void CheckState() override;

  // The bytes of a command text; nothing when they are more than 40.
  static std::optional<std::vector<std::uint8_t>> ParseHexCommand(std::string_view text);

 protected:
  // Through QelPkiInterfacePtr only, after its Shutdown stopped the threads.
  ~CtApiInterface() override;

 private:
  // The command under key of section: empty when it is missing, empty or refused.
  std::vector<std::uint8_t> ReadCommand(const IniFile& conf, const std::string& section, const std::string& key);
  void sendCmdToReader(const std::vector<std::uint8_t>& command);
  void SendSpeedCommand();
  std::vector<std::uint8_t> ReadAtr();
  std::optional<std::array<std::uint8_t, serialLength>> ReadDriverSerial();

  std::unique_ptr<qel::SharedLib> module_;
  std::uint16_t terminal_ = 0;
  qel::ctapi::InitFunction ctInit_ = nullptr;
  qel::ctapi::CloseFunction ctClose_ = nullptr;
  qel::ctapi::DataFunction ctData_ = nullptr;
  std::vector<std::uint8_t> speedMax_;
  std::vector<std::uint8_t> speedNormal_;
  // The card seen at insertion: its serial number as its driver read it, and its ATR.
  std::optional<std::array<std::uint8_t, serialLength>> serial_;
  std::vector<std::uint8_t> atr_;
};

// The factory of registration 2.
QelPkiInterface* CreateCtApiInterface();
