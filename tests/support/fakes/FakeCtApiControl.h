// The control functions of the fake CT-API library (tests reach them with dlsym on the
// library that the CT-API interface loads; FakeCtApiLibrary wraps them).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/fakes/CardEndpoint.h"

extern "C" {
// Port 1 accepted, no terminal open, no card, empty logs.
void fakeCtApiReset();
// CT_init accepts only these ports.
void fakeCtApiAcceptPorts(const int* ports, int count);
// The card stays the caller's; it must outlive its insertion.
void fakeCtApiInsertCard(qel::test::CardEndpoint* card);
void fakeCtApiRemoveCard();
// The commands sent to the terminal (destination 1), in order.
void fakeCtApiTerminalCommands(std::vector<std::vector<std::uint8_t>>* out);
// "CT_init(1, 3) = 0", "CT_data(card, 300) = 0", "CT_close(1) = 0", ... in call order.
void fakeCtApiCalls(std::vector<std::string>* out);
void fakeCtApiClearLogs();
}
