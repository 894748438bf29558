// The test provider library, opened by path; its control functions, and the path to give a
// provider session as its name (the provider interface then loads the same library, so
// both see one state).
//
//   TestProviderLibrary provider;
//   provider.setCert(0, cert.der());
//   QelPkiSession* session = manager->OpenSession(7, provider.path().c_str(), 0, 0, nullptr, &err);
//   provider.setCard(1, testProviderThread);
#pragma once

#include <string>
#include <vector>

#include "support/FakeLibrary.h"
#include "support/fakes/TestProviderControl.h"

namespace qel::test {

class TestProviderLibrary {
 public:
  enum class Variant {
    complete,
    withoutGetStatus,
    version3WithoutGetInfoQelPki,
    withoutRsaPrivatDecrypt,
  };

  // Opens the variant and resets its state.
  explicit TestProviderLibrary(Variant variant = Variant::complete);

  static std::string pathOf(Variant variant);
  const std::string& path() const { return library_.path(); }

  void setApiVersion(int version);
  void failInit(int err);
  void refuseStatusCallback(bool refuse);
  void setCard(int state, TestProviderDelivery delivery);
  // Waits until the provider's threads have delivered their card states.
  void join();
  void setPin(const std::string& pin);
  void setErrorText(const std::string& text);
  void setCert(int certNr, const std::string& der);
  void addCaCert(const std::string& der);
  void clearCaCerts();
  void setKey(const std::string& der);
  void setInfo(int id, int value);
  std::string lastPin() const;
  int language() const;
  std::vector<std::string> calls() const;

 private:
  FakeLibrary library_;
};

}  // namespace qel::test
