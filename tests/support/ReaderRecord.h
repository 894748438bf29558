// What a reader interface under test did, recorded process-wide: its fixed waits (give
// readerRecord::pause as its pause function) and the card states it reported (give
// readerRecord::state as its state callback).
#pragma once

#include <chrono>
#include <optional>
#include <vector>

class QelPkiSession;

namespace qel::test::readerRecord {

void pause(std::chrono::milliseconds duration);
void state(QelPkiSession* session, int state);

// The waits in milliseconds since the last call (or clear), in order.
std::vector<long long> takePauses();
std::vector<int> states();
std::optional<int> lastState();
void clear();

}  // namespace qel::test::readerRecord
