/*
 * Registers with the manager the token interfaces chosen by a flag mask and every chip-card
 * driver, walking fixed tables in order. registerInterfaces takes each row of interfaceTable whose
 * flag bit is set. registerCardOsTypes registers the TCOS driver tables one after another, then
 * each row of the PKCS#15 card table up to its row with a null name.
 */
#include "pki/startup/PkiRegistrations.h"

#include <span>

#include "pki/QelPkiManager.h"
#include "pki/chipcard/ChipCardOsDatev.h"
#include "pki/chipcard/ChipCardOsNetKey.h"
#include "pki/chipcard/ChipCardOsNetKey3V2.h"
#include "pki/chipcard/ChipCardOsTelesecPks.h"
#include "pki/chipcard/Pkcs15CardTable.h"
#include "pki/interfaces/CspInterface.h"
#include "pki/interfaces/CtApiInterface.h"
#include "pki/interfaces/DatevInterface.h"
#include "pki/interfaces/IpcInterface.h"
#include "pki/interfaces/PcScInterface.h"
#include "pki/interfaces/Pkcs11Interface.h"
#include "pki/interfaces/QelKeyStoreInterface.h"
#include "pki/interfaces/QelPkiProvInterface.h"
#include "pki/interfaces/SoftCertInterface.h"
#include "pki/startup/QelPkiInit.h"

namespace qel::pki {
namespace {

// ---- The interfaces, in registration order

struct InterfaceRegistration {
  // A QelPkiInterfaceFlag bit; the row is registered when the caller's flags contain it.
  unsigned flag;
  // The number the manager knows the interface by. The two PKCS#11 rows share a factory and a name
  // but have ids 6 and 5 and different modes.
  int id;
  const char* name;
  int mediaType;
  int mode;
  QelPkiInterfaceFactory factory;
};

constexpr int direct = QelPkiManager::modeDirect;
constexpr int reader = QelPkiManager::modeReader;

const InterfaceRegistration interfaceTable[] = {
    {qelPkiPkcs12, 1, "PKCS12 Interface", 1, direct, CreateSoftCertInterface},
    {qelPkiPkcs11, 6, "PKCS11 Interface", 3, direct, CreatePkcs11Interface},
    {qelPkiPkcs11Reader, 5, "PKCS11 Interface", 3, reader, CreatePkcs11Interface},
    {qelPkiPcSc, 3, "PC/SC Interface", 2, reader, CreatePcScInterface},
    {qelPkiCtApi, 2, "CT/API Interface", 2, reader, CreateCtApiInterface},
    {qelPkiCsp, 9, "CSP", 5, direct, CreateCspInterface},
    {qelPkiDatev, 10, "Datev", DatevInterface::mediaType, direct, CreateDatevInterface},
    {qelPkiProvider, 11, QelPkiProvInterface::componentName, 7, direct, CreateQelPkiProvInterface},
    {qelPkiKeyStore, 13, "QEL Key Store", QelKeyStoreInterface::mediaType, direct, CreateQelKeyStoreInterface},
    {qelPkiIpc, 14, "IPC Interface", 10, direct, CreateIpcInterface},
};

}  // namespace

void registerInterfaces(QelPkiManager& manager, unsigned flags) {
  for (const InterfaceRegistration& r : interfaceTable) {
    // e.g. flags 0x8 | 0x4 register PC/SC (id 3) before CT/API (id 2), following the table order.
    if ((flags & r.flag) != 0) {
      manager.RegisterInterface(r.id, r.factory, r.name, r.mediaType, r.mode);
    }
  }
}

// The chip-card drivers' tables in registration order (detection tries the last registered
// pattern first): the TCOS drivers', then the PKCS#15 card table. The DATEV cards share the
// first ATR patterns with the NetKey and Telesec PKS cards and are tried before them.
void registerCardOsTypes(QelPkiManager& manager) {
  const std::span<const TcosCardType> tcosTables[] = {
      ChipCardOsTelesecPks::cardTypes,
      ChipCardOsNetKey::cardTypes,
      ChipCardOsNetKey3V2::cardTypes,
      ChipCardOsDatev::cardTypes,
      ChipCardOsDatev2::cardTypes,
  };
  for (const std::span<const TcosCardType> table : tcosTables) {
    for (const TcosCardType& type : table) {
      manager.RegisterCardOs(type.name, type.factory, type.atr.data(), static_cast<int>(type.atr.size()), 0);
    }
  }
  // The PKCS#15 table ends at its first row with a null name, and all of its rows use
  // CreatePkcs15Os.
  for (const Pkcs15CardType* row = Pkcs15CardTable; row->name != nullptr; ++row) {
    manager.RegisterCardOs(row->name, CreatePkcs15Os, row->atr, row->atrLength, 0);
  }
}

}  // namespace qel::pki
