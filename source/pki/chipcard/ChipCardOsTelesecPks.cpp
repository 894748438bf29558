#include "pki/chipcard/ChipCardOsTelesecPks.h"

#include "pki/PkiErrors.h"

namespace {

constexpr std::uint8_t applicationDf[] = {0xDF, 0x01};
constexpr std::uint8_t fastSpeedByte = 0x96;

}  // namespace

ChipCardOs* CreateTelesecPksOs(const std::uint8_t* atr, int atrLength) {
  auto* os = new ChipCardOsTelesecPks();
  if (atr != nullptr && atrLength > 3 && atr[3] == fastSpeedByte) {
    os->SetSpeedFlag(1);
  }
  return os;
}

ChipCardOsTelesecPks::ChipCardOsTelesecPks() {
  Log(6, "Telesec PKS: create os");
  SetName("Telesec PKS");
  maxCertSize_ = 2048;
}

ChipCardOsTelesecPks::~ChipCardOsTelesecPks() = default;

int ChipCardOsTelesecPks::SelectApplication() {
  return Succeeded(Transmit({0x00, 0xA4, 0x04, 0x0C}, applicationId, sizeof applicationId, 0)) != 0 &&
         Succeeded(Transmit({0x00, 0xA4, 0x08, 0x0C}, applicationDf, sizeof applicationDf, 0)) != 0;
}

int ChipCardOsTelesecPks::checkPin(int certNr, const char* pin, int* err) {
  Log(6, "Telesec PKS: CheckPin");
  qel::pki::setErr(err, 0);
  if (SelectApplication() == 0) {
    qel::pki::setErr(err, qel::pki::errPinFailed);
    return 0;
  }
  return VerifyPin("Telesec PKS: CheckPin", pinReference, certNr, pin, err, false);
}
