#include "support/FakePcscLibrary.h"

#include <dlfcn.h>

#include <stdexcept>

#include "support/fakes/FakePcscControl.h"

namespace qel::test {

std::string FakePcscLibrary::pathOf(Variant variant) {
  switch (variant) {
    case Variant::complete:
      return QEL_FAKE_PCSC;
    case Variant::withoutStatusChange:
      return QEL_FAKE_PCSC_NO_STATUS_CHANGE;
    case Variant::withoutTransactions:
      return QEL_FAKE_PCSC_NO_TRANSACTIONS;
  }
  return {};
}

FakePcscLibrary::FakePcscLibrary(Variant variant) : path_(pathOf(variant)) {
  handle_ = ::dlopen(path_.c_str(), RTLD_NOW);
  if (handle_ == nullptr) {
    throw std::runtime_error(std::string("cannot load the fake PC/SC library: ") + ::dlerror());
  }
  control<decltype(fakePcscReset)>("fakePcscReset")();
}

FakePcscLibrary::~FakePcscLibrary() {
  control<decltype(fakePcscReset)>("fakePcscReset")();
  ::dlclose(handle_);
}

template <class Function>
Function* FakePcscLibrary::control(const char* name) const {
  auto* function = reinterpret_cast<Function*>(::dlsym(handle_, name));
  if (function == nullptr) {
    throw std::runtime_error(std::string("the fake PC/SC library lacks ") + name);
  }
  return function;
}

void FakePcscLibrary::addReader(const std::string& reader) {
  control<decltype(fakePcscAddReader)>("fakePcscAddReader")(reader.c_str());
}

void FakePcscLibrary::insert(const std::string& reader, CardEndpoint& card) {
  control<decltype(fakePcscInsertCard)>("fakePcscInsertCard")(reader.c_str(), &card);
}

void FakePcscLibrary::remove(const std::string& reader) {
  control<decltype(fakePcscRemoveCard)>("fakePcscRemoveCard")(reader.c_str());
}

void FakePcscLibrary::setHeldElsewhere(const std::string& reader, bool held) {
  control<decltype(fakePcscSetExclusive)>("fakePcscSetExclusive")(reader.c_str(), held ? 1 : 0);
}

void FakePcscLibrary::stopService() { control<decltype(fakePcscStopService)>("fakePcscStopService")(); }

void FakePcscLibrary::startService() { control<decltype(fakePcscStartService)>("fakePcscStartService")(); }

void FakePcscLibrary::forceResult(const std::string& function, LONG result, int times) {
  control<decltype(fakePcscForceResult)>("fakePcscForceResult")(function.c_str(), result, times);
}

std::vector<std::string> FakePcscLibrary::calls() const {
  std::vector<std::string> out;
  control<decltype(fakePcscCalls)>("fakePcscCalls")(&out);
  return out;
}

void FakePcscLibrary::clearCalls() { control<decltype(fakePcscClearCalls)>("fakePcscClearCalls")(); }

}  // namespace qel::test
