/*
 * Wraps the test provider library, opened through FakeLibrary at the path its variant picks, in
 * typed C++ calls to that library's exported control functions. Each control call looks up the
 * function of the given name, typed like its declaration in the control header, and calls it at
 * once. Setters change the provider's shared state before or during a session; lastPin, language
 * and calls read it back. Byte strings go over as pointer and length.
 */
#include "support/TestProviderLibrary.h"

#include <cstdint>

namespace qel::test {
namespace {

// DER data can contain zero bytes, so it is passed as data() with an explicit length, never as
// c_str().
const std::uint8_t* bytes(const std::string& der) { return reinterpret_cast<const std::uint8_t*>(der.data()); }
int size(const std::string& der) { return static_cast<int>(der.size()); }

}  // namespace

// The complete variant, and any value outside the listed cases, falls through to the default
// provider path.
std::string TestProviderLibrary::pathOf(Variant variant) {
  switch (variant) {
    case Variant::withoutGetStatus:
      return QEL_TEST_PROVIDER_NO_GET_STATUS_PATH;
    case Variant::version3WithoutGetInfoQelPki:
      return QEL_TEST_PROVIDER_V3_PATH;
    case Variant::withoutRsaPrivatDecrypt:
      return QEL_TEST_PROVIDER_NO_DECRYPT_PATH;
    case Variant::complete:
      break;
  }
  return QEL_TEST_PROVIDER_PATH;
}

// The second argument names the library's reset function.
TestProviderLibrary::TestProviderLibrary(Variant variant) : library_(pathOf(variant), "testProviderReset") {}

void TestProviderLibrary::setApiVersion(int version) {
  library_.control<decltype(testProviderSetApiVersion)>("testProviderSetApiVersion")(version);
}

void TestProviderLibrary::failInit(int err) {
  library_.control<decltype(testProviderFailInit)>("testProviderFailInit")(err);
}

void TestProviderLibrary::refuseStatusCallback(bool refuse) {
  // The control takes an integer, so the flag goes over as 1 or 0.
  library_.control<decltype(testProviderRefuseStatusCallback)>("testProviderRefuseStatusCallback")(refuse ? 1 : 0);
}

void TestProviderLibrary::setCard(int state, TestProviderDelivery delivery) {
  library_.control<decltype(testProviderSetCard)>("testProviderSetCard")(state, delivery);
}

void TestProviderLibrary::join() { library_.control<decltype(testProviderJoin)>("testProviderJoin")(); }

void TestProviderLibrary::setPin(const std::string& pin) {
  // The pointer is valid only during the call; the library must copy the PIN if it keeps it.
  library_.control<decltype(testProviderSetPin)>("testProviderSetPin")(pin.c_str());
}

void TestProviderLibrary::setErrorText(const std::string& text) {
  library_.control<decltype(testProviderSetErrorText)>("testProviderSetErrorText")(text.c_str());
}

void TestProviderLibrary::setCert(int certNr, const std::string& der) {
  library_.control<decltype(testProviderSetCert)>("testProviderSetCert")(certNr, bytes(der), size(der));
}

void TestProviderLibrary::addCaCert(const std::string& der) {
  library_.control<decltype(testProviderAddCaCert)>("testProviderAddCaCert")(bytes(der), size(der));
}

void TestProviderLibrary::clearCaCerts() {
  library_.control<decltype(testProviderClearCaCerts)>("testProviderClearCaCerts")();
}

void TestProviderLibrary::setKey(const std::string& der) {
  library_.control<decltype(testProviderSetKey)>("testProviderSetKey")(bytes(der), size(der));
}

void TestProviderLibrary::setInfo(int id, int value) {
  library_.control<decltype(testProviderSetInfo)>("testProviderSetInfo")(id, value);
}

std::string TestProviderLibrary::lastPin() const {
  std::string pin;
  // The library fills the caller's string through the pointer.
  library_.control<decltype(testProviderLastPin)>("testProviderLastPin")(&pin);
  return pin;
}

int TestProviderLibrary::language() const {
  return library_.control<decltype(testProviderLanguage)>("testProviderLanguage")();
}

std::vector<std::string> TestProviderLibrary::calls() const {
  std::vector<std::string> out;
  // The recorded call names are copied into the caller's vector through the pointer.
  library_.control<decltype(testProviderCalls)>("testProviderCalls")(&out);
  return out;
}

}  // namespace qel::test
