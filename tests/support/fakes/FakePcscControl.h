// The control functions of the fake PC/SC library (tests reach them with dlsym on the
// library that the PC/SC interface loads; FakePcscLibrary wraps them).
#pragma once

#include <string>
#include <vector>

#include "support/fakes/CardEndpoint.h"

extern "C" {
// No readers, the service running, no forced results, an empty call log; every context and
// card handle made before is dead.
void fakePcscReset();
void fakePcscAddReader(const char* reader);
// The card stays the caller's; it must outlive its insertion.
void fakePcscInsertCard(const char* reader, qel::test::CardEndpoint* card);
void fakePcscRemoveCard(const char* reader);
// Another process holds the reader exclusively: SCARD_STATE_EXCLUSIVE, connects refused.
void fakePcscSetExclusive(const char* reader, int held);
// While stopped, every call answers SCARD_E_NO_SERVICE; after a start, contexts made before
// the stop keep answering it (as pcsc-lite does after pcscd restarted).
void fakePcscStopService();
void fakePcscStartService();
// The next `times` calls of the function (by its pcsc-lite name) answer result; times < 0:
// every call.
void fakePcscForceResult(const char* function, long result, int times);
// "SCardConnect(Reader A)", "SCardEndTransaction(reset)", ... in call order.
void fakePcscCalls(std::vector<std::string>* out);
void fakePcscClearCalls();
}
