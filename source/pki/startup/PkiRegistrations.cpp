#include "pki/startup/PkiRegistrations.h"

#include <cstdint>
#include <vector>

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
  unsigned flag;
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

// ---- The chip-card drivers, in registration order (detection tries the last first)

struct CardOsRegistration {
  const char* name;
  ChipCardOsFactory factory;
  std::vector<std::uint8_t> atr;
};

// ATR patterns of the TCOS cards; the DATEV cards share the first four (their drivers keep
// copies of their own).
std::vector<std::uint8_t> atrOf(const std::uint8_t* atr, int length) { return {atr, atr + length}; }
const std::vector<std::uint8_t> netKeyV1 = atrOf(GetNetKeyAtrV1(), GetNetKeyAtrV1Len());
const std::vector<std::uint8_t> netKeyV2 = atrOf(GetNetKeyAtrV2(), GetNetKeyAtrV2Len());
const std::vector<std::uint8_t> netKeyV3 = atrOf(GetNetKeyAtrV3(), GetNetKeyAtrV3Len());
const std::vector<std::uint8_t> netKeyV4 = atrOf(GetNetKeyAtrV4(), GetNetKeyAtrV4Len());

const std::vector<CardOsRegistration>& cardOsTable() {
  static const std::vector<CardOsRegistration> table{
      {"Telesec PKS (V1)", CreateTelesecPksOs, netKeyV1},
      {"Telesec PKS (V2)", CreateTelesecPksOs, netKeyV2},
      {"Telesec PKS (V2)", CreateTelesecPksOs, netKeyV3},
      {"NetKey Card (V1)", CreateNetKeyOs, netKeyV1},
      {"NetKey Card (V2)", CreateNetKeyOs, netKeyV2},
      {"NetKey Card (V3)", CreateNetKeyOs, netKeyV3},
      {"NetKey Card (V4)", CreateNetKeyOs, netKeyV4},
      {"NetKey Card (V5)", CreateNetKeyOs, atrOf(GetNetKeyAtrV5(), GetNetKeyAtrV5Len())},
      {"NetKey Simulated Card", CreateNetKeyOs, atrOf(GetNetKeySimulatedAtr(), GetNetKeySimulatedAtrLen())},
      {"NetKey3 V2 Signature Card", CreateNetKey3V2Os, atrOf(GetNetKey3V2Atr(), GetNetKey3V2AtrLen())},
      {"Datev Card (V1)", CreateDatevOs, atrOf(GetDatevAtrV1(), GetDatevAtrV1Len())},
      {"Datev Card (V2)", CreateDatevOs, atrOf(GetDatevAtrV2(), GetDatevAtrV2Len())},
      {"Datev Card (V3)", CreateDatevOs, atrOf(GetDatevAtrV3(), GetDatevAtrV3Len())},
      {"Datev Card (V4)", CreateDatevOs, atrOf(GetDatevAtrV4(), GetDatevAtrV4Len())},
      {"Datev Card (TCOS3) EF_REF", CreateDatev2Os, atrOf(GetDatevTcos3Atr(), GetDatevTcos3AtrLen())},
  };
  return table;
}

}  // namespace

void registerInterfaces(QelPkiManager& manager, unsigned flags) {
  for (const InterfaceRegistration& r : interfaceTable) {
    if ((flags & r.flag) != 0) {
      manager.RegisterInterface(r.id, r.factory, r.name, r.mediaType, r.mode);
    }
  }
}

void registerCardOsTypes(QelPkiManager& manager) {
  for (const CardOsRegistration& r : cardOsTable()) {
    manager.RegisterCardOs(r.name, r.factory, r.atr.data(), static_cast<int>(r.atr.size()), 0);
  }
  for (const Pkcs15CardType* row = Pkcs15CardTable; row->name != nullptr; ++row) {
    manager.RegisterCardOs(row->name, CreatePkcs15Os, row->atr, row->atrLength, 0);
  }
}

}  // namespace qel::pki
