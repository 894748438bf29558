// A limit on the log lines that anyone can cause with forged datagrams (an unknown user, a
// refused source address, a failed TLS handshake, a dropped datagram), so that a flood cannot
// fill the disk: of each kind, the first linesPerSecond lines of a second are written in
// full and the others only counted; the counts go out as one summary line once a minute.
//
// Safe to use from several threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

class WyrLogLimiter {
 public:
  enum class Kind { unknownUser, disabledUser, refusedAddress, tlsFailure, droppedDatagram };
  static constexpr std::size_t kindCount = 5;
  static constexpr unsigned linesPerSecond = 10;
  // The summary comes this many seconds after the first line it counts.
  static constexpr std::int64_t summarySeconds = 60;

  // Whether a line of the kind may be written at now (in seconds); one that may not is
  // counted for the summary.
  bool Admit(Kind kind, std::int64_t now);
  // The summary of the lines counted, once the first of them lies summarySeconds back (at
  // once with evenIfRecent), as "Log lines not written in the last 60 s (more than 10 of a
  // kind a second): 9990 User not found, 3 Datagram dropped"; the counts start anew. Nothing
  // when no line was counted or the minute is not over.
  std::optional<std::string> TakeSummary(std::int64_t now, bool evenIfRecent = false);

 private:
  struct Counter {
    std::int64_t second = -1;  // the second of the lines written
    unsigned written = 0;      // lines written in that second
    std::uint64_t counted = 0;  // lines not written since the last summary
  };

  std::mutex mutex_;
  std::array<Counter, kindCount> counters_{};
  std::optional<std::int64_t> firstCounted_;
};
