/*
 * Picks the card library file for a build and opens it, with the PIN-cache library as a second
 * FakeLibrary only for withPinCacheLibrary. Each setter forwards to one named control function.
 * setPinCached and calls consult pinCache_, so their behaviour depends on the build chosen at
 * construction.
 */
#include "support/FakeDatevLibrary.h"

namespace qel::test {
namespace {

// withoutPinCacheQuery and withPinCacheLibrary share the card library without the query. complete
// falls out of the switch to the full library, as would any value outside the enum.
const char* cardLibraryOf(FakeDatevLibrary::Build build) {
  switch (build) {
    case FakeDatevLibrary::Build::withoutPinCacheQuery:
    case FakeDatevLibrary::Build::withPinCacheLibrary:
      return QEL_FAKE_DATEV_NO_PIN_CACHE_QUERY;
    case FakeDatevLibrary::Build::incomplete:
      return QEL_FAKE_DATEV_INCOMPLETE;
    case FakeDatevLibrary::Build::complete:
      break;
  }
  return QEL_FAKE_DATEV;
}

// The size travels separately, so embedded zero bytes in certificates and keys are kept.
const std::uint8_t* bytesOf(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

}  // namespace

// pinCache_ is declared after card_, so it is reset and closed before the card library.
FakeDatevLibrary::FakeDatevLibrary(Build build) : card_(cardLibraryOf(build), "fakeDatevReset") {
  if (build == Build::withPinCacheLibrary) {
    pinCache_ = std::make_unique<FakeLibrary>(QEL_FAKE_DATEV_QEL, "fakeDatevQelReset");
  }
}

void FakeDatevLibrary::setCard(std::int32_t id) { card_.control<decltype(fakeDatevSetCard)>("fakeDatevSetCard")(id); }

void FakeDatevLibrary::setCert(int kind, const std::string& bytes) {
  card_.control<decltype(fakeDatevSetCert)>("fakeDatevSetCert")(kind, bytesOf(bytes), static_cast<int>(bytes.size()));
}

void FakeDatevLibrary::setKey(int kind, const std::string& der) {
  card_.control<decltype(fakeDatevSetKey)>("fakeDatevSetKey")(kind, bytesOf(der), static_cast<int>(der.size()));
}

void FakeDatevLibrary::setPin(const std::string& pin) {
  card_.control<decltype(fakeDatevSetPin)>("fakeDatevSetPin")(pin.c_str());
}

// With a PIN-cache library the cached flag lives there, and the card library's own flag is left
// untouched.
void FakeDatevLibrary::setPinCached(bool cached) {
  if (pinCache_ != nullptr) {
    pinCache_->control<decltype(fakeDatevQelSetPinCached)>("fakeDatevQelSetPinCached")(cached ? 1 : 0);
  } else {
    card_.control<decltype(fakeDatevSetPinCached)>("fakeDatevSetPinCached")(cached ? 1 : 0);
  }
}

void FakeDatevLibrary::fail(const std::string& function, int result) {
  card_.control<decltype(fakeDatevFail)>("fakeDatevFail")(function.c_str(), result);
}

void FakeDatevLibrary::setErrorText(int result, const std::string& text) {
  card_.control<decltype(fakeDatevSetErrorText)>("fakeDatevSetErrorText")(result, text.c_str());
}

// Card library calls come first, then the PIN-cache library's, so the order is by library, not by
// time.
std::vector<std::string> FakeDatevLibrary::calls() const {
  std::vector<std::string> out;
  card_.control<decltype(fakeDatevCalls)>("fakeDatevCalls")(&out);
  if (pinCache_ != nullptr) {
    std::vector<std::string> more;
    pinCache_->control<decltype(fakeDatevQelCalls)>("fakeDatevQelCalls")(&more);
    out.insert(out.end(), more.begin(), more.end());
  }
  return out;
}

}  // namespace qel::test
