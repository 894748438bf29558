// The test side of the PKCS#11 shim module (support/fakes): the module's path for
// qelpki.conf, and its controls, reached on the module that the code under test loads.
// Construction and destruction forget every change the test made.
#pragma once

#include <p11-kit/pkcs11.h>

#include <string>
#include <vector>

namespace qel::test {

class Pkcs11Shim {
 public:
  Pkcs11Shim();
  Pkcs11Shim(const Pkcs11Shim&) = delete;
  Pkcs11Shim& operator=(const Pkcs11Shim&) = delete;
  ~Pkcs11Shim();

  static std::string path();

  // The next count calls of function answer rv (count < 0: every call), once `after` calls
  // have reached the module.
  void force(const std::string& function, CK_RV rv, int count = 1, int after = 0);
  // The function's entry of the function list is null.
  void drop(const std::string& function);
  void cryptokiMajor(int major);
  void tokenFlags(CK_FLAGS set, CK_FLAGS clear = 0);
  void slotFlags(CK_FLAGS set, CK_FLAGS clear = 0);
  // null: the target's own.
  void manufacturer(const char* text);
  void padPin(const std::string& pin);

  std::vector<std::string> calls() const;
  int count(const std::string& function) const;
  void clearCalls();
  // -1: C_Initialize without arguments; -2: not called.
  long lastInitFlags() const;
  int lastLoginHadPin() const;

 private:
  template <class Function>
  Function* symbol(const char* name) const;

  void* module_;
};

}  // namespace qel::test
