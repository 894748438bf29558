// The fake CT-API library of the tests, opened by path; its control functions, and the path
// to configure as a terminal's library (the CT-API interface then loads the same library,
// so both see one state).
//
//   FakeCtApiLibrary ctapi;
//   ctapi.insert(card);                       // a SimCard, or any CardEndpoint
//   ... "[CTAPI 1]\nReaderName=Terminal\nDL_LINUX=" + ctapi.path() ...
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/FakeLibrary.h"
#include "support/fakes/CardEndpoint.h"

namespace qel::test {

class FakeCtApiLibrary {
 public:
  enum class Variant { complete, withoutClose };

  // Opens the variant and resets its state (port 1 accepted, no card).
  explicit FakeCtApiLibrary(Variant variant = Variant::complete);

  static std::string pathOf(Variant variant);
  const std::string& path() const { return library_.path(); }

  void acceptPorts(const std::vector<int>& ports);
  // The card must outlive its insertion.
  void insert(CardEndpoint& card);
  void remove();
  std::vector<std::vector<std::uint8_t>> terminalCommands() const;
  std::vector<std::string> calls() const;
  void clearLogs();

 private:
  FakeLibrary library_;
};

}  // namespace qel::test
