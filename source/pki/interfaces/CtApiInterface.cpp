/*
 * Drives chip cards in card terminals through a CT-API library loaded at run time. Init finds the
 * config section whose ReaderName matches, loads that section's library, binds CT_init, CT_close
 * and CT_data, opens the terminal and sends the section's init commands. SendIsoCmd and ResetCard
 * then pass commands through CT_data, to the card or to the terminal. CheckState runs repeatedly
 * and acts on every fifth call: it reads the ATR and the driver serial to notice insertion,
 * removal or a swapped card, and reports changes through the state callback. A null ctData_ means
 * the terminal is unusable, and every operation tests for it first.
 */
#include "pki/interfaces/CtApiInterface.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "pal/Exception.h"
#include "pal/SharedLib.h"
#include "pki/ChipCardOs.h"
#include "pki/PkiErrors.h"
#include "pki/QelPkiManager.h"
#include "util/IniFile.h"
#include "x509/CertUtils.h"

namespace message = qel::pki::message;

namespace {

using namespace std::chrono_literals;
namespace ctapi = qel::ctapi;

// Prefix of the error texts passed to SetError.
constexpr const char* prefix = "CT/API: ";
// Media type given to the manager for each reader GetReader adds.
constexpr int chipCardMediaType = 2;
constexpr int maxSections = 99;
constexpr int maxInitCommands = 9;
constexpr int maxPort = 4;
// Caps the reader name taken from the caller: strnlen stops after 255 characters even when no NUL
// comes within them.
constexpr std::size_t maxReaderName = 255;
// Room for a terminal's answer to the reader-level commands; ReadAtr also sizes its buffer by it.
constexpr std::uint16_t terminalResponseCapacity = 100;
// The wait passed to Pause after each card APDU.
constexpr auto commandWait = 100ms;
constexpr int checkEvery = 5;      // the card watch acts on every 5th state check
// Init sets the counter to 10, so the next CheckState raises it to 11, which is at least 5: the
// check acts at once, resets the counter to 0, and then acts again on every 5th call.
constexpr int firstCheckTick = 10;  // ... and at once after Init
// REQUEST ICC for the first slot, asking for the whole ATR.
constexpr std::uint8_t requestIcc[] = {0x20, 0x10, 0x01, 0x01, 0x00};

// For example, n = 3 gives "CTAPI 3".
std::string sectionName(int n) { return "CTAPI " + std::to_string(n); }

// The library of a section: DL_LINUX, else DLLWINNT.
std::string libraryOf(const IniFile& conf, const std::string& section) {
  std::string library;
  // DLLWINNT is also read when DL_LINUX is present but empty.
  if (!conf.GetString(section, "DL_LINUX", library) || library.empty()) {
    conf.GetString(section, "DLLWINNT", library);
  }
  return library;
}

// An empty path or a qel::Exception from the SharedLib constructor both give nullptr, so callers
// test for null instead of catching.
std::unique_ptr<qel::SharedLib> load(const std::string& path) {
  if (path.empty()) {
    return nullptr;
  }
  try {
    return std::make_unique<qel::SharedLib>(path);
  } catch (const qel::Exception&) {
    return nullptr;
  }
}

// A name that resolve cannot find throws qel::Exception, which becomes nullptr; the address is
// cast to the CT-API function type.
template <class Function>
Function bindFunction(const qel::SharedLib& library, const char* name) {
  try {
    return reinterpret_cast<Function>(library.resolve(name));
  } catch (const qel::Exception&) {
    return nullptr;
  }
}

// Gives 0 to 15 for a hex digit and -1 for anything else; the -1 ends a pair early in
// ParseHexCommand.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

}  // namespace

// Returns a new object; its destructor is protected, so it is released through the base class.
QelPkiInterface* CreateCtApiInterface() { return new CtApiInterface(); }

// With an empty pause the base class's own pause function stays in place.
CtApiInterface::CtApiInterface(PauseFunction pause) {
  if (pause) {
    SetPauseFunction(std::move(pause));
  }
  typeName_ = "CT-API";
  errorPrefix_ = prefix;
  readsCards_ = 1;
  statusThreadEnabled_ = 1;
}

// The card OS goes first, and the terminal is closed while the library is still loaded, because
// ctClose_ points into module_. Freeing the library before CT_close would leave that pointer
// dangling.
CtApiInterface::~CtApiInterface() {
  cardOs_.reset();
  if (ctClose_ != nullptr) {
    ctClose_(terminal_);
  }
  module_.reset();
  Log(LogLevel::connection, "CTAPI: close");
}

// For example, "20 12 01 01 00" loses its spaces (0x20), giving "2012010100": 10 characters, so 5
// bytes. A last odd character is dropped, because each pair needs i + 1 < size.
std::optional<std::vector<std::uint8_t>> CtApiInterface::ParseHexCommand(std::string_view text) {
  std::string kept;
  for (const char c : text) {
    const auto code = static_cast<unsigned char>(c);
    if (code >= 0x30 && code <= 0x7F) {
      kept += c;
    }
  }
  // Integer division: 81 kept characters make 40 pairs and are accepted; 82 make 41 and are
  // refused.
  if (kept.size() / 2 > maxCommandLength) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < kept.size(); i += 2) {
    // As "%02x" reads a pair: the hex digits from its start; none give 0.
    int value = 0;
    // Stops at the first non-hex character of the pair, so "1G" gives 0x01, "G1" gives 0 and "aZ"
    // gives 0x0A.
    for (std::size_t j = i; j < i + 2 && hexDigit(kept[j]) >= 0; ++j) {
      value = value * 16 + hexDigit(kept[j]);
    }
    bytes.push_back(static_cast<std::uint8_t>(value));
  }
  return bytes;
}

// A missing key gives empty text, hence an empty vector; callers treat an empty command as nothing
// to send.
std::vector<std::uint8_t> CtApiInterface::ReadCommand(const IniFile& conf, const std::string& section,
                                                      const std::string& key) {
  std::string text;
  conf.GetString(section, key, text);
  std::optional<std::vector<std::uint8_t>> command = ParseHexCommand(text);
  if (!command) {
    Log(LogLevel::error, "CTAPI: %s of [%s] holds more than %zu bytes: not sent", key.c_str(), section.c_str(),
        maxCommandLength);
    return {};
  }
  return *command;
}

// ---- Operations

int CtApiInterface::Init(const char* name, int terminal, int port, int* err) {
  // A null name gives an empty string. That matches no section, because a section with an empty
  // ReaderName ends the scan.
  readerName_ = name != nullptr ? std::string(name, ::strnlen(name, maxReaderName)) : std::string();
  const QelPkiManager* manager = QelPkiManager::Instance();
  IniFile conf;
  if (manager != nullptr) {
    conf.Load(manager->GetConfigPath());
  }
  std::string matched;
  // The first section whose ReaderName is exactly equal to the name wins; later sections with the
  // same name are never read.
  for (int n = 1; n <= maxSections; ++n) {
    const std::string section = sectionName(n);
    std::string reader;
    if (!conf.GetString(section, "ReaderName", reader) || reader.empty()) {
      break;
    }
    if (reader != readerName_) {
      continue;
    }
    const std::string library = libraryOf(conf, section);
    // If the library does not load, Init returns at once with errLibraryNotFound and module_ stays
    // null.
    module_ = load(library);
    if (module_ == nullptr) {
      Log(LogLevel::error, "CTAPI: DLL not found %s", library.c_str());
      SetError<message::libraryNotFound>(prefix, library.c_str());
      qel::pki::setErr(err, qel::pki::errLibraryNotFound);
      return 0;
    }
    Log(LogLevel::operation, "CTAPI: use DLL %s", library.c_str());
    // Each symbol may be missing on its own; all three are checked together below.
    ctInit_ = bindFunction<ctapi::InitFunction>(*module_, "CT_init");
    ctClose_ = bindFunction<ctapi::CloseFunction>(*module_, "CT_close");
    ctData_ = bindFunction<ctapi::DataFunction>(*module_, "CT_data");
    // Read now, but only sent by SendSpeedCommand once a card with a card OS is found.
    speedMax_ = ReadCommand(conf, section, "SPEEDMAX");
    speedNormal_ = ReadCommand(conf, section, "SPEEDNORMAL");
    matched = section;
    break;
  }

  // Truncated to the 16 bits CT-API takes; for example, 65537 becomes 1.
  terminal_ = static_cast<std::uint16_t>(terminal);
  // Also reached when no section matched, because the pointers are then still null. All three are
  // cleared so that no partly bound set stays usable.
  if (ctInit_ == nullptr || ctClose_ == nullptr || ctData_ == nullptr) {
    Log(LogLevel::error, "CTAPI: Init Function not found");
    qel::pki::setErr(err, qel::pki::errFunctionMissing);
    SetError<message::functionsMissing>(prefix);
    ctInit_ = nullptr;
    ctClose_ = nullptr;
    ctData_ = nullptr;
    return 0;
  }
  // Starts as a failure, so the port loop is entered and a port that never opens is reported.
  std::int8_t result = ctapi::errTerminal;
  if (port != 0) {
    result = ctInit_(terminal_, static_cast<std::uint16_t>(port));
  } else {
    // With port 0, for a terminal on port 3, CT_init fails on ports 1 and 2, succeeds on 3, and
    // the loop stops.
    for (int p = 1; p <= maxPort && result != ctapi::ok; ++p) {
      result = ctInit_(terminal_, static_cast<std::uint16_t>(p));
      if (result == ctapi::ok) {
        Log(LogLevel::operation, "CTAPI: Init Reader found Port %d", p);
      }
    }
  }
  if (result != ctapi::ok) {
    qel::pki::setErr(err, qel::pki::errTerminalInit);
    Log(LogLevel::error, "CTAPI: Init ct_init failed err=%d", result);
    SetError<message::readerNotFound>(prefix);
    ctData_ = nullptr;  // nothing to talk to, nor to close
    ctClose_ = nullptr;
    return 0;
  }
  Log(LogLevel::operation, "CTAPI: Init ct_init ok");
  // Makes the first CheckState after Init act immediately.
  stateTickCounter_ = firstCheckTick;
  pollingActive_ = 1;
  // INITCMD keys are read in order and the first missing one stops the loop. A present but empty
  // or refused command is skipped without stopping.
  for (int i = 1; i <= maxInitCommands; ++i) {
    const std::string key = "INITCMD" + std::to_string(i);
    std::string text;
    if (!conf.GetString(matched, key, text)) {
      break;
    }
    if (const std::vector<std::uint8_t> command = ReadCommand(conf, matched, key); !command.empty()) {
      sendCmdToReader(command);
    }
  }
  // The base Init runs only once the terminal is open and initialised; its result is not used, and
  // 1 is returned.
  QelPkiInterface::Init(name, terminal, port, err);
  return 1;
}

// [Interfaces] CTAPI = 0 turns off the listing. Each section's reader is added only when a library
// is named, Visible is 1 and the library loads.
void CtApiInterface::GetReader(QelPkiManager* manager, int registrationId) {
  Log(LogLevel::readerScan, "CTAPI: GetReader");
  if (manager == nullptr) {
    return;
  }
  IniFile conf;
  conf.Load(manager->GetConfigPath());
  int enabled = 1;
  conf.GetInt("Interfaces", "CTAPI", enabled, 1);
  if (enabled == 0) {
    return;
  }
  for (int n = 1; n <= maxSections; ++n) {
    const std::string section = sectionName(n);
    std::string reader;
    if (!conf.GetString(section, "ReaderName", reader) || reader.empty()) {
      Log(LogLevel::operation, "CTAPI: Selection [%s] not found", section.c_str());
      break;
    }
    const std::string library = libraryOf(conf, section);
    int visible = 1;
    conf.GetInt(section, "Visible", visible, 1);
    // Because of short-circuiting, load is tried only for visible sections that name a library;
    // the temporary is freed at the end of the expression.
    if (library.empty() || visible != 1 || load(library) == nullptr) {
      continue;  // the library is loaded to see that it is there, and freed again
    }
    manager->AddReader(chipCardMediaType, registrationId, reader.c_str(), 0);
    Log(LogLevel::operation, "CTAPI: add Reader [%s] [%s]", reader.c_str(), library.c_str());
  }
}

int CtApiInterface::ResetCard(std::uint8_t* atr, int* atrLength) {
  if (atrLength == nullptr) {
    return 0;
  }
  // *atrLength holds the capacity on entry, and a negative capacity counts as 0. It is zeroed
  // before any check, so every failure reports length 0.
  const int capacity = std::max(*atrLength, 0);
  *atrLength = 0;
  if (ctData_ == nullptr || atr == nullptr) {
    return 0;
  }
  std::uint8_t command[sizeof requestIcc];
  std::memcpy(command, requestIcc, sizeof requestIcc);
  std::uint8_t dad = ctapi::terminal;
  std::uint8_t sad = ctapi::host;
  std::uint16_t length = terminalResponseCapacity;
  std::uint8_t response[terminalResponseCapacity] = {};
  const std::int8_t result = ctData_(terminal_, &dad, &sad, sizeof command, command, &length, response);
  // The last two bytes are the terminal's status word. A length above the buffer is refused rather
  // than read past its end.
  if (result != ctapi::ok || length <= 2 || length > terminalResponseCapacity) {
    return 0;  // a status word alone: no card
  }
  // For example, a 14-byte answer gives a 12-byte ATR. With a capacity of 8, only 8 bytes are
  // copied, and the call still succeeds.
  const int atrBytes = std::min(length - 2, capacity);
  std::copy_n(response, atrBytes, atr);
  *atrLength = atrBytes;
  return 1;
}

int CtApiInterface::SendIsoCmd(const std::uint8_t* command, int length, std::uint8_t* response,
                               int* responseLength) {
  if (responseLength == nullptr) {
    return 0;
  }
  // The capacity is clamped to 0..300; for example, 1024 asks CT_data for at most 300 bytes.
  const int capacity = std::clamp(*responseLength, 0, maxResponseLength);
  *responseLength = 0;
  // Longer commands are refused because CT_data takes a 16-bit length.
  if (ctData_ == nullptr || command == nullptr || length <= 0 || length > 0xFFFF || response == nullptr) {
    return 0;
  }
  std::vector<std::uint8_t> bytes(command, command + length);  // CT_data takes it writable
  std::uint8_t dad = ctapi::card;
  std::uint8_t sad = ctapi::host;
  auto received = static_cast<std::uint16_t>(capacity);
  // The watchdog brackets only the CT_data call.
  StartCommandWatchdog();
  const std::int8_t result = ctData_(terminal_, &dad, &sad, static_cast<std::uint16_t>(length), bytes.data(),
                                     &received, response);
  StopCommandWatchdog();
  // The pause follows every APDU, whether or not it succeeded.
  Pause(commandWait);
  if (result != ctapi::ok) {
    return 0;
  }
  *responseLength = std::min<int>(received, capacity);
  // Fewer than 2 bytes means no status word, which counts as a failure.
  return *responseLength > 1 ? 1 : 0;
}

// Nothing to log out on a CT-API terminal: always 1.
int CtApiInterface::Logout(int /*certNr*/, int* /*err*/) { return 1; }

// Sends to the terminal itself, not the card. It needs ctData_ bound: Init calls it only after the
// bind check, and SendSpeedCommand only while a card OS exists, which CheckState sets up only with
// ctData_ bound.
void CtApiInterface::sendCmdToReader(const std::vector<std::uint8_t>& command) {
  Log(LogLevel::detail, "sendCmdToReader: SND: %s", BytesToHexText(command.data(), static_cast<int>(command.size())));
  std::vector<std::uint8_t> bytes = command;
  std::uint8_t dad = ctapi::terminal;
  std::uint8_t sad = ctapi::host;
  std::uint16_t length = terminalResponseCapacity;
  std::uint8_t response[terminalResponseCapacity] = {};
  const std::int8_t result =
      ctData_(terminal_, &dad, &sad, static_cast<std::uint16_t>(bytes.size()), bytes.data(), &length, response);
  if (result != ctapi::ok) {
    Log(LogLevel::notice, "CTAPI: sendCmdToReader: ct_data err %d", result);
    // After a failure no answer bytes are logged.
    length = 0;
  }
  Log(LogLevel::detail, "sendCmdToReader: RCV: %s",
      BytesToHexText(response, std::min<int>(length, terminalResponseCapacity)));
}

void CtApiInterface::SendSpeedCommand() {
  if (cardOs_ == nullptr) {
    return;
  }
  // A nonzero speed flag from the card OS picks SPEEDMAX, else SPEEDNORMAL; an unconfigured, empty
  // command sends nothing.
  const std::vector<std::uint8_t>& command = cardOs_->GetSpeedFlag() != 0 ? speedMax_ : speedNormal_;
  if (!command.empty()) {
    sendCmdToReader(command);
  }
}

// ---- The card watch

std::vector<std::uint8_t> CtApiInterface::ReadAtr() {
  // Empty when there is no card or CT_data fails, because ResetCard then reports length 0.
  std::vector<std::uint8_t> atr(terminalResponseCapacity);
  int length = static_cast<int>(atr.size());
  ResetCard(atr.data(), &length);
  atr.resize(static_cast<std::size_t>(std::max(length, 0)));
  return atr;
}

std::optional<std::array<std::uint8_t, CtApiInterface::serialLength>> CtApiInterface::ReadDriverSerial() {
  // Only the first serialLength (10) bytes are kept for comparison.
  std::array<std::uint8_t, 256> buffer{};  // drivers write their serial number's bytes here
  // No card OS, or a failed read (0), gives no serial.
  if (cardOs_ == nullptr || cardOs_->ReadSerialNr(buffer.data()) == 0) {
    return std::nullopt;
  }
  std::array<std::uint8_t, serialLength> serial{};
  std::copy_n(buffer.begin(), serialLength, serial.begin());
  return serial;
}

void CtApiInterface::CheckState() {
  // Calls below the threshold only count.
  if (++stateTickCounter_ < checkEvery) {
    return;
  }
  stateTickCounter_ = 0;
  if (ctData_ == nullptr) {
    return;
  }
  int present = 0;
  // For a card already seen, the serial decides when one was recorded, else the ATR.
  if (cardPresent_ != 0) {
    if (cardOs_ != nullptr && serial_) {
      const auto serial = ReadDriverSerial();
      // A failed serial read counts as absent without the "sernr changed" log; a different serial
      // logs it and clears cardReady_.
      present = serial && *serial == *serial_ ? 1 : 0;
      if (serial && !present) {
        Log(LogLevel::operation, "CTAPI: sernr changed");
        cardReady_ = 0;
      }
    } else {
      // No serial number to go by: the ATR tells whether it is still the card it was.
      const std::vector<std::uint8_t> atr = ReadAtr();
      // Without a card OS, any ATR counts as present; with one but no serial, the ATR must equal
      // the one recorded at insertion.
      present = !atr.empty() && (cardOs_ == nullptr || atr == atr_) ? 1 : 0;
    }
    if (present == 0 && cardOs_ != nullptr) {
      // Dropping the card OS makes the next present card go through the insertion branch.
      cardOs_.reset();
      cardReady_ = 0;
    }
  } else {
    const std::vector<std::uint8_t> atr = ReadAtr();
    present = atr.empty() ? 0 : 1;
    if (present != 0) {
      cardReady_ = 1;
      DetectCardOs();
      atr_ = atr;
      // The old serial is cleared before reading the new one, so a serial from the previous card
      // is never compared. The speed command is sent before the serial is read.
      serial_.reset();
      if (cardOs_ != nullptr) {
        SendSpeedCommand();
        serial_ = ReadDriverSerial();
      }
    }
  }
  // The callback fires only on a change, and cardPresent_ is updated after it.
  if (present != cardPresent_) {
    if (const QelPkiStateCallback callback = stateCallback_) {
      callback(session_, present);
    }
    cardPresent_ = present;
  }
}
