// The key-store file as the key-store interface reads it, and what the interface then
// answers about the entries it read.
//
// Input: [mode][bytes]. Mode bit 0 clear: the bytes are the file. Set: they are the payload
// (the record chain of keys, certificates and requests), enciphered under the global PIN
// with one iteration of the key derivation, so that the entries are read past the MAC.
// The store is opened with the global PIN "1234"; the entries are listed, and each one
// numbered up to 8 is asked for its certificate, public key, request, private key (after a
// PIN check) and a signature.
//
// FUZZ_TRACE=1 prints the PKI log lines when an input is replayed.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "asn1/Mif.h"
#include "pki/QelPki.h"
#include "pki/QelPkiSession.h"
#include "pki/interfaces/QelKeyStoreInterface.h"
#include "pki/startup/QelPkiInit.h"
#include "support/PkiHarness.h"
#include "support/TempDir.h"
#include "x509/TlsHelper.h"

namespace {

constexpr int maxNumber = 8;

const fuzz::TempDir& storeDirectory() {
  static const fuzz::TempDir directory;
  return directory;
}

Mif initBlock() {
  Mif block;
  block.AddStr(QelKeyStoreInterface::initStorePath, storeDirectory().file("store.dat"));
  block.AddStr(QelKeyStoreInterface::initGlobalPin, fuzz::storePin);
  return block;
}

void askEntries(QelPkiSession& session) {
  std::vector<std::uint8_t> buffer(64 * 1024);
  const auto room = [&] { return static_cast<int>(buffer.size()); };
  int err = 0;
  int length = room();
  // The selected certificate first, then every entry by its number.
  session.GetCert(0, buffer.data(), &length);
  for (const int type : {QelKeyStoreInterface::entriesCertificates, QelKeyStoreInterface::entriesKeys}) {
    length = room();
    session.GetAvailableEntries(type, nullptr, 0, buffer.data(), &length);
  }
  int mode = QelKeyStoreInterface::numberingByEntry;
  length = sizeof mode;
  session.GetInfo(QelKeyStoreInterface::infoNumberingMode, 0, &mode, &length);
  for (int number = 1; number <= maxNumber; ++number) {
    for (const int type : {1, 2, QelKeyStoreInterface::dataRequest}) {
      length = room();
      session.GetData(type, number, buffer.data(), &length, &err);
    }
    length = room();
    session.GetCert(number, buffer.data(), &length);
    if (session.CheckPin(number, fuzz::storePin, &err) == 1) {
      length = room();
      session.GetData(4, number, buffer.data(), &length, &err);
      const std::uint8_t hash[32] = {1, 2, 3};
      length = room();
      session.SignHash(number, hash, sizeof hash, nullptr, buffer.data(), &length, &err);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  TlsHelperInit();
  fuzz::startPki(qelPkiKeyStore);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    storeDirectory().write("store.dat", bytes);
  } else {
    storeDirectory().write("store.dat", fuzz::sealStore(bytes));
  }
  static const Mif block = initBlock();
  QelPkiSession session{QelPkiInterfacePtr<>(CreateQelKeyStoreInterface())};
  int err = 0;
  if (session.GetInterface()->Init(reinterpret_cast<const char*>(block.Data()), static_cast<int>(block.Length()), 0,
                                   &err) == 1) {
    askEntries(session);
  }
  return 0;
}
