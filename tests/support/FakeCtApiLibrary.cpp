/*
 * Each method forwards to the fake CT-API library's control function of the same role. It looks
 * that function up by name and casts it to the type its control header declares. The log getters
 * pass a local vector for the library to fill.
 */
#include "support/FakeCtApiLibrary.h"

#include "support/fakes/FakeCtApiControl.h"

namespace qel::test {

// QEL_FAKE_CTAPI and QEL_FAKE_CTAPI_NO_CLOSE are paths defined by the build. Only complete selects
// the first.
std::string FakeCtApiLibrary::pathOf(Variant variant) {
  return variant == Variant::complete ? QEL_FAKE_CTAPI : QEL_FAKE_CTAPI_NO_CLOSE;
}

FakeCtApiLibrary::FakeCtApiLibrary(Variant variant) : library_(pathOf(variant), "fakeCtApiReset") {}

void FakeCtApiLibrary::acceptPorts(const std::vector<int>& ports) {
  library_.control<decltype(fakeCtApiAcceptPorts)>("fakeCtApiAcceptPorts")(ports.data(), static_cast<int>(ports.size()));
}

// Only the card's address is passed, so the card must stay alive while inserted.
void FakeCtApiLibrary::insert(CardEndpoint& card) {
  library_.control<decltype(fakeCtApiInsertCard)>("fakeCtApiInsertCard")(&card);
}

void FakeCtApiLibrary::remove() { library_.control<decltype(fakeCtApiRemoveCard)>("fakeCtApiRemoveCard")(); }

std::vector<std::vector<std::uint8_t>> FakeCtApiLibrary::terminalCommands() const {
  std::vector<std::vector<std::uint8_t>> out;
  library_.control<decltype(fakeCtApiTerminalCommands)>("fakeCtApiTerminalCommands")(&out);
  return out;
}

std::vector<std::string> FakeCtApiLibrary::calls() const {
  std::vector<std::string> out;
  library_.control<decltype(fakeCtApiCalls)>("fakeCtApiCalls")(&out);
  return out;
}

void FakeCtApiLibrary::clearLogs() { library_.control<decltype(fakeCtApiClearLogs)>("fakeCtApiClearLogs")(); }

}  // namespace qel::test
