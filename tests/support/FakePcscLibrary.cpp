/*
 * Maps each variant to a library path, opens it through FakeLibrary with fakePcscReset, and
 * forwards each method to one named control function. Readers are named by string in every call;
 * the call log is filled into a local vector.
 */
#include "support/FakePcscLibrary.h"

#include "support/fakes/FakePcscControl.h"

namespace qel::test {

// The three paths are build-defined macros. A value outside the enum gives an empty path.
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

FakePcscLibrary::FakePcscLibrary(Variant variant) : library_(pathOf(variant), "fakePcscReset") {}

void FakePcscLibrary::addReader(const std::string& reader) {
  library_.control<decltype(fakePcscAddReader)>("fakePcscAddReader")(reader.c_str());
}

void FakePcscLibrary::insert(const std::string& reader, CardEndpoint& card) {
  library_.control<decltype(fakePcscInsertCard)>("fakePcscInsertCard")(reader.c_str(), &card);
}

void FakePcscLibrary::remove(const std::string& reader) {
  library_.control<decltype(fakePcscRemoveCard)>("fakePcscRemoveCard")(reader.c_str());
}

// held becomes the library's exclusive flag, 1 or 0.
void FakePcscLibrary::setHeldElsewhere(const std::string& reader, bool held) {
  library_.control<decltype(fakePcscSetExclusive)>("fakePcscSetExclusive")(reader.c_str(), held ? 1 : 0);
}

void FakePcscLibrary::stopService() { library_.control<decltype(fakePcscStopService)>("fakePcscStopService")(); }

void FakePcscLibrary::startService() { library_.control<decltype(fakePcscStartService)>("fakePcscStartService")(); }

// times is passed on unchanged; a negative value applies to every call.
void FakePcscLibrary::forceResult(const std::string& function, LONG result, int times) {
  library_.control<decltype(fakePcscForceResult)>("fakePcscForceResult")(function.c_str(), result, times);
}

// The library appends its recorded call names to the vector it is given.
std::vector<std::string> FakePcscLibrary::calls() const {
  std::vector<std::string> out;
  library_.control<decltype(fakePcscCalls)>("fakePcscCalls")(&out);
  return out;
}

void FakePcscLibrary::clearCalls() { library_.control<decltype(fakePcscClearCalls)>("fakePcscClearCalls")(); }

}  // namespace qel::test
