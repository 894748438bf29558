// The test controls of the certificate-store stand-in: faults injected into its CryptoAPI
// and CNG functions (the next count calls fail with the status, doing nothing), their call
// counts, and what CryptSignHashA last signed. CNG functions ("NCrypt...") are controlled in
// the CNG library (the very instance the code under test loads), the others in the program.
// A control resets every fault and count when it is made and when it goes.
#pragma once

#include <cstdint>
#include <string>

namespace qel::test {

class WinCryptControl {
 public:
  WinCryptControl();
  WinCryptControl(const WinCryptControl&) = delete;
  WinCryptControl& operator=(const WinCryptControl&) = delete;
  ~WinCryptControl();

  void injectFault(const std::string& function, std::uint32_t status, int count = 1) const;
  unsigned calls(const std::string& function) const;
  // "<ALG_ID>:<flags>:<hash value in hex>" of the last signature of CryptSignHashA.
  std::string lastSignedHash() const;
  void reset() const;

 private:
  void* library_;
};

}  // namespace qel::test
