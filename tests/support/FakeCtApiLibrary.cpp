#include "support/FakeCtApiLibrary.h"

#include <dlfcn.h>

#include <stdexcept>

#include "support/fakes/FakeCtApiControl.h"

namespace qel::test {

std::string FakeCtApiLibrary::pathOf(Variant variant) {
  return variant == Variant::complete ? QEL_FAKE_CTAPI : QEL_FAKE_CTAPI_NO_CLOSE;
}

FakeCtApiLibrary::FakeCtApiLibrary(Variant variant) : path_(pathOf(variant)) {
  handle_ = ::dlopen(path_.c_str(), RTLD_NOW);
  if (handle_ == nullptr) {
    throw std::runtime_error(std::string("cannot load the fake CT-API library: ") + ::dlerror());
  }
  control<decltype(fakeCtApiReset)>("fakeCtApiReset")();
}

FakeCtApiLibrary::~FakeCtApiLibrary() {
  control<decltype(fakeCtApiReset)>("fakeCtApiReset")();
  ::dlclose(handle_);
}

template <class Function>
Function* FakeCtApiLibrary::control(const char* name) const {
  auto* function = reinterpret_cast<Function*>(::dlsym(handle_, name));
  if (function == nullptr) {
    throw std::runtime_error(std::string("the fake CT-API library lacks ") + name);
  }
  return function;
}

void FakeCtApiLibrary::acceptPorts(const std::vector<int>& ports) {
  control<decltype(fakeCtApiAcceptPorts)>("fakeCtApiAcceptPorts")(ports.data(), static_cast<int>(ports.size()));
}

void FakeCtApiLibrary::insert(CardEndpoint& card) {
  control<decltype(fakeCtApiInsertCard)>("fakeCtApiInsertCard")(&card);
}

void FakeCtApiLibrary::remove() { control<decltype(fakeCtApiRemoveCard)>("fakeCtApiRemoveCard")(); }

std::vector<std::vector<std::uint8_t>> FakeCtApiLibrary::terminalCommands() const {
  std::vector<std::vector<std::uint8_t>> out;
  control<decltype(fakeCtApiTerminalCommands)>("fakeCtApiTerminalCommands")(&out);
  return out;
}

std::vector<std::string> FakeCtApiLibrary::calls() const {
  std::vector<std::string> out;
  control<decltype(fakeCtApiCalls)>("fakeCtApiCalls")(&out);
  return out;
}

void FakeCtApiLibrary::clearLogs() { control<decltype(fakeCtApiClearLogs)>("fakeCtApiClearLogs")(); }

}  // namespace qel::test
