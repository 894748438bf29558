/*
 * Opens the shim library with dlopen and reaches each control through dlsym, so the controls act
 * on the module instance that dlopen returns. Construction and destruction both call the module's
 * reset. calls() rebuilds the recorded call log from a newline-separated text buffer.
 */
#include "support/Pkcs11Shim.h"

#include <dlfcn.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "support/fakes/Pkcs11ShimControl.h"

namespace qel::test {

// RTLD_NOW resolves every symbol at load, so a broken shim fails here instead of partway through a
// test.
Pkcs11Shim::Pkcs11Shim() : module_(::dlopen(QEL_P11SHIM_PATH, RTLD_NOW | RTLD_LOCAL)) {
  if (module_ == nullptr) {
    throw std::runtime_error(std::string("cannot load the PKCS#11 shim: ") + ::dlerror());
  }
  // Resetting on load clears settings left by an earlier test in the same process.
  symbol<decltype(qel_p11shim_reset)>("qel_p11shim_reset")();
}

Pkcs11Shim::~Pkcs11Shim() {
  symbol<decltype(qel_p11shim_reset)>("qel_p11shim_reset")();
  ::dlclose(module_);
}

std::string Pkcs11Shim::path() { return QEL_P11SHIM_PATH; }

template <class Function>
Function* Pkcs11Shim::symbol(const char* name) const {
  // The template argument is the declared control's type, so every call is checked against its
  // declaration in Pkcs11ShimControl.h.
  auto* function = reinterpret_cast<Function*>(::dlsym(module_, name));
  if (function == nullptr) {
    throw std::runtime_error(std::string("the PKCS#11 shim lacks ") + name);
  }
  return function;
}

void Pkcs11Shim::force(const std::string& function, CK_RV rv, int count, int after) {
  symbol<decltype(qel_p11shim_force)>("qel_p11shim_force")(function.c_str(), rv, count, after);
}

void Pkcs11Shim::drop(const std::string& function) {
  symbol<decltype(qel_p11shim_drop)>("qel_p11shim_drop")(function.c_str());
}

void Pkcs11Shim::cryptokiMajor(int major) {
  symbol<decltype(qel_p11shim_cryptoki_major)>("qel_p11shim_cryptoki_major")(major);
}

void Pkcs11Shim::tokenFlags(CK_FLAGS set, CK_FLAGS clear) {
  symbol<decltype(qel_p11shim_token_flags)>("qel_p11shim_token_flags")(set, clear);
}

void Pkcs11Shim::slotFlags(CK_FLAGS set, CK_FLAGS clear) {
  symbol<decltype(qel_p11shim_slot_flags)>("qel_p11shim_slot_flags")(set, clear);
}

void Pkcs11Shim::manufacturer(const char* text) {
  symbol<decltype(qel_p11shim_manufacturer)>("qel_p11shim_manufacturer")(text);
}

void Pkcs11Shim::padPin(const std::string& pin) {
  symbol<decltype(qel_p11shim_pad_pin)>("qel_p11shim_pad_pin")(pin.c_str());
}

std::vector<std::string> Pkcs11Shim::calls() const {
  auto* get = symbol<decltype(qel_p11shim_calls)>("qel_p11shim_calls");
  // The first call, with no buffer, gives the length to allocate; the second fills the buffer, and
  // the text is cut at its first NUL.
  std::string text(get(nullptr, 0), '\0');
  get(text.data(), text.size());
  text.resize(text.find('\0'));
  std::vector<std::string> calls;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    calls.push_back(line);
  }
  return calls;
}

int Pkcs11Shim::count(const std::string& function) const {
  const std::vector<std::string> all = calls();
  // Each log line must equal function exactly to be counted.
  return static_cast<int>(std::count(all.begin(), all.end(), function));
}

void Pkcs11Shim::clearCalls() { symbol<decltype(qel_p11shim_clear_calls)>("qel_p11shim_clear_calls")(); }

long Pkcs11Shim::lastInitFlags() const {
  return symbol<decltype(qel_p11shim_last_init_flags)>("qel_p11shim_last_init_flags")();
}

int Pkcs11Shim::lastLoginHadPin() const {
  return symbol<decltype(qel_p11shim_last_login_had_pin)>("qel_p11shim_last_login_had_pin")();
}

}  // namespace qel::test
