/*
 * Drives Telesec PKS cards on top of the shared TCOS 2 code. The card-type table maps three ATR
 * patterns to CreateTelesecPksOs, which builds the driver and sets its speed from the ATR. Before
 * VERIFY, the application is selected by name and then DF01 is selected by path from the master
 * file.
 */
#include "pki/chipcard/ChipCardOsTelesecPks.h"

#include "pki/Iso7816Commands.h"
#include "pki/PkiErrors.h"

namespace {

using namespace qel::pki;

constexpr std::uint8_t applicationDf[] = {0xDF, 0x01};

constexpr TcosCardType telesecCards[] = {
    {"Telesec PKS (V1)", CreateTelesecPksOs, ChipCardOsTcos20::atrV1},
    {"Telesec PKS (V2)", CreateTelesecPksOs, ChipCardOsTcos20::atrV2},
    {"Telesec PKS (V2)", CreateTelesecPksOs, ChipCardOsTcos20::atrV3},
};

}  // namespace

const std::span<const TcosCardType> ChipCardOsTelesecPks::cardTypes{telesecCards};

ChipCardOs* CreateTelesecPksOs(const std::uint8_t* atr, int atrLength) {
  auto* os = new ChipCardOsTelesecPks();
  os->SetSpeedFromAtr(atr, atrLength);
  return os;
}

ChipCardOsTelesecPks::ChipCardOsTelesecPks() {
  Log(LogLevel::step, "Telesec PKS: create os");
  SetName("Telesec PKS");
  maxCertSize_ = 2048;
}

ChipCardOsTelesecPks::~ChipCardOsTelesecPks() = default;

int ChipCardOsTelesecPks::SelectApplication() {
  return Succeeds(iso7816::select(iso7816::byName, iso7816::noResponseData, applicationId)) &&
         Succeeds(iso7816::select(iso7816::pathFromMf, iso7816::noResponseData, applicationDf));
}

int ChipCardOsTelesecPks::VerifyPin(int certNr, const char* pin, int* err) {
  Log(LogLevel::step, "Telesec PKS: CheckPin");
  setErr(err, 0);
  // A failed selection reports errPinFailed without sending VERIFY; a refused PIN is not dropped
  // here, since forget is false.
  if (SelectApplication() == 0) {
    setErr(err, errPinFailed);
    return 0;
  }
  return SendVerify("Telesec PKS: CheckPin", pinReference, certNr, pin, err, false);
}
