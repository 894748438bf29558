/*
 * Holds the fixed lists of PKI interfaces and chip-card drivers and hands them to a QelPkiManager.
 * registerInterfaces walks interfaceTable and registers only the entries whose flag bit is set in
 * the caller's flags. registerCardOsTypes registers every entry of cardOsTable with its ATR
 * pattern. Interfaces that this build does not provide are registered through createUnsupported,
 * which makes an UnsupportedInterface carrying the kind's prefix and type name. Every card driver
 * is registered with noDriver, so a matching ATR yields no driver object.
 */
#include "pki/PkiRegistrations.h"

#include <cstdint>
#include <vector>

#include "pki/QelPki.h"
#include "pki/QelKeyStoreInterface.h"
#include "pki/QelPkiManager.h"
#include "pki/SoftCertInterface.h"
#include "pki/UnsupportedInterface.h"
#include "pki/interfaces/CspInterface.h"
#include "pki/interfaces/CtApiInterface.h"
#include "pki/interfaces/PcScInterface.h"
#include "pki/interfaces/Pkcs11Interface.h"
#include "pki/interfaces/QelPkiProvInterface.h"

namespace qel::pki {
namespace {

// ---- Stand-ins for the interfaces and drivers this build does not carry yet

struct Unsupported {
  const char* prefix;  // of the interface's error texts
  const char* typeName;
};

// The kind is a template argument bound to a constexpr object, so each kind gets its own plain
// function with no arguments, and it can fill the factory slot of a table entry.
template <const Unsupported& kind>
QelPkiInterface* createUnsupported() {
  return new UnsupportedInterface(kind.prefix, kind.typeName);
}

// Used by the table entry for id 10 and media type 6.
constexpr Unsupported datev{"", "Datev"};
constexpr Unsupported ipc{"", "IPC"};

// A chip-card driver that is not part of this build: detection goes on with the next type.
ChipCardOs* noDriver(const std::uint8_t* /*atr*/, int /*atrLength*/) { return nullptr; }

// ---- The interfaces, in registration order

struct InterfaceRegistration {
  // A bit tested against the flags given to registerInterfaces; the entry is skipped when that bit
  // is clear.
  unsigned flag;
  // The id the manager knows the interface by; the PKCS11 factory is registered twice, as 6 in
  // direct mode and as 5 in reader mode.
  int id;
  const char* name;
  int mediaType;
  // One of QelPkiManager::modeDirect or modeReader, through the short names below.
  int mode;
  QelPkiInterfaceFactory factory;
};

// Short names that keep the table rows on one line each.
constexpr int direct = QelPkiManager::modeDirect;
constexpr int reader = QelPkiManager::modeReader;

// Rows are registered in this order; changing their order changes the order of RegisterInterface
// calls.
const InterfaceRegistration interfaceTable[] = {
    {qelPkiPkcs12, 1, "PKCS12 Interface", 1, direct, CreateSoftCertInterface},
    {qelPkiPkcs11, 6, "PKCS11 Interface", 3, direct, CreatePkcs11Interface},
    {qelPkiPkcs11Reader, 5, "PKCS11 Interface", 3, reader, CreatePkcs11Interface},
    {qelPkiPcSc, 3, "PC/SC Interface", 2, reader, CreatePcScInterface},
    {qelPkiCtApi, 2, "CT/API Interface", 2, reader, CreateCtApiInterface},
    {qelPkiCsp, 9, "CSP", 5, direct, CreateCspInterface},
    {qelPkiDatev, 10, "Datev", 6, direct, createUnsupported<datev>},
    {qelPkiProvider, 11, QelPkiProvInterface::componentName, 7, direct, CreateQelPkiProvInterface},
    {qelPkiKeyStore, 13, "QEL Key Store", QelKeyStoreInterface::mediaType, direct, CreateQelKeyStoreInterface},
    {qelPkiIpc, 14, "IPC Interface", 10, direct, createUnsupported<ipc>},
};

// ---- The chip-card drivers, in registration order (detection tries the last first)

struct CardOsRegistration {
  // The display name; it need not be unique, and several rows share one ATR pattern.
  const char* name;
  ChipCardOsFactory factory;
  // The ATR bytes compared against a card; its size is what registerCardOsTypes passes as the
  // length.
  std::vector<std::uint8_t> atr;
};

// ATR patterns of the TCOS cards; the DATEV cards share the first four.
const std::vector<std::uint8_t> netKeyV1{0x3B, 0xBA, 0x14, 0x00, 0x81, 0x31, 0x86, 0x5D, 0x00, 0x64,
                                         0x05, 0x14, 0x02, 0x02, 0x31, 0x80, 0x90, 0x00, 0x91};
// Kept as named vectors because several rows of cardOsTable reuse each of these patterns.
const std::vector<std::uint8_t> netKeyV2{0x3B, 0xBA, 0x96, 0x00, 0x81, 0x31, 0x86, 0x5D, 0x00, 0x64,
                                         0x05, 0x60, 0x02, 0x03, 0x31, 0x80, 0x90, 0x00, 0x66};
const std::vector<std::uint8_t> netKeyV3{0x3B, 0xBA, 0x95, 0x00, 0x81, 0xB1, 0x86, 0x5D, 0x1F, 0x43,
                                         0x00, 0x64, 0x04, 0x5C, 0x02, 0x03, 0x31, 0x80, 0x90, 0x00};
const std::vector<std::uint8_t> netKeyV4{0x3B, 0xBA, 0x96, 0x00, 0x81, 0x31, 0x86, 0x5D, 0x00, 0x64,
                                         0x05, 0x7B, 0x02, 0x03, 0x31, 0x80, 0x90, 0x00, 0x7D};

// A function-local static, so the table is built on the first call and copies the shared patterns
// at that point; later calls return the same table.
const std::vector<CardOsRegistration>& cardOsTable() {
  static const std::vector<CardOsRegistration> table{
      {"Telesec PKS (V1)", noDriver, netKeyV1},
      {"Telesec PKS (V2)", noDriver, netKeyV2},
      {"Telesec PKS (V2)", noDriver, netKeyV3},
      {"NetKey Card (V1)", noDriver, netKeyV1},
      {"NetKey Card (V2)", noDriver, netKeyV2},
      {"NetKey Card (V3)", noDriver, netKeyV3},
      {"NetKey Card (V4)", noDriver, netKeyV4},
      {"NetKey Card (V5)", noDriver, {0x3B, 0xBF, 0x96, 0x00, 0x81, 0x31, 0xFE, 0x5D, 0x00, 0x64, 0x04, 0x11,
                                      0x03, 0x01, 0x31, 0xC0, 0x73, 0xF7, 0x01, 0xD0, 0x00, 0x90, 0x00, 0x7D}},
      {"NetKey Simulated Card", noDriver, {0x3B, 0xBD, 0x97, 0x00, 0x81, 0x31, 0xFE, 0x5D, 0x00, 0x64, 0x04, 0x11,
                                           0x03, 0x01, 0x31, 0xC0, 0x73, 0xF7, 0x01, 0xD0, 0x00, 0x90, 0x00, 0x7D}},
      {"NetKey3 V2 Signature Card", noDriver, {0x3B, 0x9F, 0x96, 0x81, 0x31, 0xFE, 0x9D, 0x00, 0x64, 0x05, 0xA0, 0x03,
                                               0x04, 0x31, 0xC0, 0x73, 0xF7, 0x01, 0xD0, 0x00, 0x90, 0x00, 0x28}},
      {"Datev Card (V1)", noDriver, netKeyV1},
      {"Datev Card (V2)", noDriver, netKeyV2},
      {"Datev Card (V3)", noDriver, netKeyV3},
      {"Datev Card (V4)", noDriver, netKeyV4},
      {"Datev Card (TCOS3) EF_REF", noDriver, {0x3B, 0xBF, 0x96, 0x00, 0x81, 0x31, 0xFE, 0x5D, 0x00, 0x64, 0x04, 0x11,
                                               0x34, 0x00, 0x31, 0xC0, 0x73, 0xF7, 0x01, 0xD0, 0x00, 0x90, 0x00, 0x4B}},
      {"G&D SmardCafe 6.0", noDriver, {0x3B, 0xFE, 0x18, 0x00, 0x00, 0x80, 0x31, 0xFE, 0x45, 0x53, 0x43, 0x45,
                                       0x36, 0x30, 0x2D, 0x43, 0x44, 0x30, 0x38, 0x31, 0x2D, 0x6E, 0x46, 0xA9}},
      {"G&D SmardCafe 5.0",
       noDriver,
       {0x3B, 0x79, 0x18, 0x00, 0x00, 0x53, 0x46, 0x2D, 0x34, 0x43, 0x43, 0x2D, 0x30, 0x31}},
      {"Atos 4.4", noDriver, {0x3B, 0xD2, 0x18, 0x02, 0xC1, 0x0A, 0x31, 0xFE, 0x58, 0xC8, 0x0D, 0x51}},
      {"Atos 5.0/PkiBW", noDriver, {0x3B, 0xD2, 0x18, 0x00, 0x81, 0x31, 0xFE, 0x58, 0xC9, 0x01, 0x14}},
      {"Atos 5.3", noDriver, {0x3B, 0xD2, 0x18, 0x00, 0x81, 0x31, 0xFE, 0x58, 0xC9, 0x03, 0x16}},
      {"BMLVS",
       noDriver,
       {0x3B, 0xF8, 0x18, 0x00, 0xFF, 0x81, 0x31, 0xFE, 0x45, 0x4A, 0x43, 0x4F, 0x50, 0x76, 0x32, 0x34, 0x31, 0x43}},
  };
  // A reference to the static, valid for the life of the program, so the ATR data pointers handed
  // to the manager stay valid.
  return table;
}

}  // namespace

// For example, flags holding only qelPkiPkcs12 and qelPkiCsp register ids 1 and 9 and nothing
// else.
void registerInterfaces(QelPkiManager& manager, unsigned flags) {
  for (const InterfaceRegistration& r : interfaceTable) {
    if ((flags & r.flag) != 0) {
      // Rows are registered in table order, so the PKCS11 id 6 always comes before the PKCS11 id
      // 5.
      manager.RegisterInterface(r.id, r.factory, r.name, r.mediaType, r.mode);
    }
  }
}

// Registers every row, in table order and with no filter.
void registerCardOsTypes(QelPkiManager& manager) {
  for (const CardOsRegistration& r : cardOsTable()) {
    // The ATR is passed as a data pointer plus an int length; the last argument is always 0.
    manager.RegisterCardOs(r.name, r.factory, r.atr.data(), static_cast<int>(r.atr.size()), 0);
  }
}

}  // namespace qel::pki
