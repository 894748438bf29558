#include "support/TestCardOs.h"

#include <algorithm>

#include "pki/Iso7816Commands.h"
#include "pki/PkiErrors.h"
#include "pki/QelPkiInterface.h"
#include "pki/QelPkiManager.h"

namespace qel::test {

namespace {

ChipCardOs* createT1(const std::uint8_t* /*atr*/, int /*atrLength*/) { return new TestCardOs(false); }
ChipCardOs* createT0(const std::uint8_t* /*atr*/, int /*atrLength*/) { return new TestCardOs(true); }

// Connects for the scope of one operation, as the drivers do.
class Connection {
 public:
  explicit Connection(QelPkiInterface* interface)
      : interface_(interface), connected_(interface != nullptr && interface->PcScConnect() != 0) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (connected_) {
      interface_->PcScDisconnect();
    }
  }
  explicit operator bool() const { return connected_; }

 private:
  QelPkiInterface* interface_;
  bool connected_;
};

}  // namespace

// "QELTEST1" and "QELTEST0" as historical bytes.
const Bytes TestCardOs::atrT1 = hex("3b 88 81 31 fe 45 51 45 4c 54 45 53 54 31 fc");
const Bytes TestCardOs::atrT0 = hex("3b 68 00 00 51 45 4c 54 45 53 54 30");
const Bytes TestCardOs::aid = hex("d2 76 00 01 51 45 4c");

void TestCardOs::registerWith(QelPkiManager& manager) {
  registerFor(manager, atrT1, false);
  registerFor(manager, atrT0, true);
}

void TestCardOs::registerFor(QelPkiManager& manager, const Bytes& atr, bool t0) {
  manager.RegisterCardOs(name, t0 ? createT0 : createT1, atr.data(), static_cast<int>(atr.size()), 0);
}

std::shared_ptr<SimCard> TestCardOs::makeCard(const std::string& serial, const std::string& pin, bool t0) {
  auto card = std::make_shared<SimCard>();
  card->setAtr(t0 ? atrT0 : atrT1);
  SimCardOptions options;
  options.t0 = t0;
  card->setOptions(options);
  card->addFile({.path = "3F00/2F02", .data = ascii(serial)});
  card->addFile({.path = "3F00/5100", .kind = SimFileKind::df, .aid = aid});
  card->addPin({.reference = pinReference, .value = ascii(pin)});
  return card;
}

TestCardOs::TestCardOs(bool t0) {
  SetName(name);
  t0_ = t0 ? 1 : 0;
}

int TestCardOs::OpenCard() {
  const Connection connection(interface_);
  return connection && Succeeds(pki::iso7816::select(pki::iso7816::byName, pki::iso7816::noResponseData, aid)) ? 1 : 0;
}

int TestCardOs::CheckPin(int certNr, const char* pin, int* err) {
  if (err != nullptr) {
    *err = 0;
  }
  const Connection connection(interface_);
  if (!connection || pin == nullptr) {
    return 0;
  }
  const int status = Exchange(pki::iso7816::verify(pinReference).appendText(pin)).sw();
  if (status == 0x9000) {
    interface_->SetPinVerified();
    StorePin(certNr, pin);
    return 1;
  }
  lastStatusWord_ = status;
  if (err != nullptr) {
    *err = status == 0x6983 ? qel::pki::errPinLocked : qel::pki::errWrongPin;
  }
  return 0;
}

int TestCardOs::ReadSerialNr(std::uint8_t* buffer) {
  const Connection connection(interface_);
  if (!connection || !Succeeds(pki::iso7816::select(pki::iso7816::pathFromMf, pki::iso7816::noResponseData,
                                                    hex("2f 02")))) {
    return 0;
  }
  const pki::Iso7816Response response = Exchange(pki::iso7816::readBinary(0, serialLength));
  if (!response.ok() || response.size() != serialLength) {
    return 0;
  }
  std::copy_n(response.data().begin(), serialLength, buffer);
  return 1;
}

}  // namespace qel::test
