// The fake DATEV card library of one build, opened by path before the code under test loads
// it by name (the name then finds the library already loaded, with its state), with its
// control functions; the PIN-cache library beside it where the build says so.
//
//   FakeDatevLibrary datev(FakeDatevLibrary::Build::withPinCacheLibrary);
//   datev.setCard(7);
//   interface->Init("", 0, 0, &err);   // binds libDVCCSAbase002.so and libDVCCSAqel002.so
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/FakeLibrary.h"
#include "support/fakes/FakeDatevControl.h"

namespace qel::test {

class FakeDatevLibrary {
 public:
  enum class Build {
    complete,               // with DVCCSAbase_IsPinInCache
    withoutPinCacheQuery,   // and no PIN-cache library
    withPinCacheLibrary,    // the card library without the query, the PIN-cache library with it
    incomplete,             // a required function missing
  };

  explicit FakeDatevLibrary(Build build = Build::complete);

  void setCard(std::int32_t id);
  void setCert(int kind, const std::string& bytes);
  void setKey(int kind, const std::string& der);
  void setPin(const std::string& pin);
  // In the card library, or in the PIN-cache library when the build has one.
  void setPinCached(bool cached);
  void fail(const std::string& function, int result);
  void setErrorText(int result, const std::string& text);
  // The card library's calls, then the PIN-cache library's.
  std::vector<std::string> calls() const;

 private:
  FakeLibrary card_;
  std::unique_ptr<FakeLibrary> pinCache_;
};

}  // namespace qel::test
