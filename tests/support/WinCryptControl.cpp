/*
 * Drives the fault and call-count controls of the certificate-store libraries for tests. Function
 * names beginning with "NCrypt" go to exports of the loaded ncrypt.dll, found by name and throwing
 * when absent; other names go to the in-process FaultTable singleton. Construction and destruction
 * both reset both sides.
 */
#include "support/WinCryptControl.h"

#include <stdexcept>

#include "wincrypt/FaultTable.h"
#include "wincrypt/WinCrypt.h"

namespace qel::test {

namespace {

template <class Function>
Function* entry(void* library, const char* name) {
  auto* function = reinterpret_cast<Function*>(wincrypt::GetProcAddress(library, name));
  if (function == nullptr) {
    throw std::runtime_error(std::string("the CNG library has no ") + name);
  }
  return function;
}

// rfind at position 0 is a prefix test: "NCryptSignHash" is CNG, "CryptSignHashA" is not.
bool isCng(const std::string& function) { return function.rfind("NCrypt", 0) == 0; }

}  // namespace

WinCryptControl::WinCryptControl() : library_(wincrypt::LoadLibraryA("ncrypt.dll")) {
  if (library_ == nullptr) {
    throw std::runtime_error("the CNG library cannot be loaded");
  }
  reset();
}

WinCryptControl::~WinCryptControl() {
  // Reset runs before FreeLibrary because entry needs the library still loaded.
  reset();
  wincrypt::FreeLibrary(library_);
}

void WinCryptControl::injectFault(const std::string& function, std::uint32_t status, int count) const {
  if (isCng(function)) {
    entry<void(const char*, std::uint32_t, int)>(library_, "QelNCryptInjectFault")(function.c_str(), status, count);
  } else {
    wincrypt::FaultTable::instance().inject(function, status, count);
  }
}

unsigned WinCryptControl::calls(const std::string& function) const {
  if (isCng(function)) {
    return entry<unsigned(const char*)>(library_, "QelNCryptCallCount")(function.c_str());
  }
  return wincrypt::FaultTable::instance().calls(function);
}

std::string WinCryptControl::lastSignedHash() const {
  // Reads what the table recorded under CryptSignHashA's name.
  return wincrypt::FaultTable::instance().observed("CryptSignHashA");
}

void WinCryptControl::reset() const {
  entry<void()>(library_, "QelNCryptResetControls")();
  wincrypt::FaultTable::instance().reset();
}

}  // namespace qel::test
