// Faults injected into the stand-in's functions, and their call counts, for tests: a fault
// makes the next calls of a function (as many as its count) fail with the given status
// before they do anything. Every function of the CryptoAPI and CNG faces enters here first.
// The program and the CNG library each have their own table; tests reach the library's
// through its control functions.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "wincrypt/WinCrypt.h"

namespace qel::wincrypt {

class FaultTable {
 public:
  static FaultTable& instance();

  // Counts the call of function (and clears the thread's error detail, ErrorDetail.h); the
  // status to fail with when a fault is due.
  std::optional<DWORD> enter(const char* function);
  void inject(const std::string& function, DWORD status, int count);
  unsigned calls(const std::string& function) const;
  // What a function last worked on, as the function chose to describe it ("" when nothing).
  void observe(const std::string& function, std::string what);
  std::string observed(const std::string& function) const;
  void reset();

 private:
  struct Fault {
    DWORD status;
    int remaining;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Fault, std::less<>> faults_;
  std::map<std::string, unsigned, std::less<>> calls_;
  std::map<std::string, std::string, std::less<>> observed_;
};

// For the functions linked into the program: counts the call of function; false, with the
// injected status as the last error, when a fault is due.
bool enterFunction(const char* function);
// A failure of a linked function: the code becomes the last error; the result is 0.
int failWith(DWORD code);

}  // namespace qel::wincrypt
