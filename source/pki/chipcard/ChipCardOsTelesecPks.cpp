#include "pki/chipcard/ChipCardOsTelesecPks.h"

#include <cstring>

#include "pki/PkiErrors.h"
#include "pki/QelPkiInterface.h"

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

int ChipCardOsTelesecPks::checkPin(int /*certNr*/, const char* pin, int* err) {
  Log(6, "Telesec PKS: CheckPin");
  qel::pki::setErr(err, 0);
  const std::size_t length = pin != nullptr ? ::strnlen(pin, maxPinLength + 1) : 0;
  if (length > static_cast<std::size_t>(maxPinLength)) {
    qel::pki::setErr(err, qel::pki::errPinLength);
    return 0;
  }
  if (SelectApplication() == 0) {
    return 0;
  }
  const int status = Transmit({0x00, 0x20, 0x00, 0x81}, reinterpret_cast<const std::uint8_t*>(pin),
                              static_cast<int>(length), 0, pinCommandLogBytes);
  if (status == statusOk) {
    Log(6, "Telesec PKS: CheckPin ret=1");
    interface_->SetPinVerified();
    return 1;
  }
  Log(1, "Telesec PKS: CheckPin ret=0 %04x", static_cast<unsigned>(status));
  EvaluatePinStatus(status, err);
  return 0;
}
