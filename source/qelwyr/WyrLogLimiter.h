// A limit on the log lines that anyone can cause with forged datagrams (an unknown user, a
// refused source address, a failed TLS handshake and OpenSSL's error lines of it, a dropped
// datagram), so that a flood cannot fill the disk or the journal. Of each kind at most
// linesPerSecond lines of a second are written, and no more bytes than a bucket holds: it
// starts with burstBytes and fills up again at bytesPerSecond, each line taking its length
// and lineOverhead (the time stamp and line break of a log file). A short burst of genuine
// failures is therefore written in full, while a flood that lasts gets a line every second
// or two of each kind; the lines left out are only counted, and the counts go out as one
// summary line once a minute.
//
// So a day of flood adds at most bytesPerSecond * 86 400 + burstBytes = 11.1 MB of each
// kind; the message log takes four kinds (unknown, disabled and refused users, failed
// handshakes) and their summaries: at most 45 MB a day.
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
  enum class Kind { unknownUser, disabledUser, refusedAddress, tlsFailure, droppedDatagram, sslErrorLine };
  static constexpr std::size_t kindCount = 6;
  static constexpr unsigned linesPerSecond = 10;
  static constexpr std::uint64_t bytesPerSecond = 128;
  // Some sixty message-log lines of the longest (200 characters), over a hundred of the
  // usual length.
  static constexpr std::uint64_t burstBytes = 16384;
  // Also keeps a flood of short lines to two a second, each of which costs a journal entry
  // when it goes to the console.
  static constexpr std::uint64_t lineOverhead = 64;
  // The summary comes this many seconds after the first line it counts.
  static constexpr std::int64_t summarySeconds = 60;

  // Whether a line of the kind and length (as it is written, without its line break) may be
  // written at now (in seconds); one that may not is counted for the summary.
  bool Admit(Kind kind, std::int64_t now, std::size_t length);
  // The summary of the lines counted, once the first of them lies summarySeconds back (at
  // once with evenIfRecent), as "Log lines not written in the last 60 s: 9990 User not found,
  // 3 Datagram dropped"; the counts start anew. Nothing when no line was counted or the minute is not over.
  std::optional<std::string> TakeSummary(std::int64_t now, bool evenIfRecent = false);

 private:
  struct Counter {
    std::int64_t second = -1;  // the second of the lines written
    unsigned written = 0;      // lines written in that second
    std::uint64_t bytes = burstBytes;  // what the bucket holds
    std::int64_t filled = -1;          // when it was last filled up
    std::uint64_t counted = 0;  // lines not written since the last summary
  };

  std::mutex mutex_;
  std::array<Counter, kindCount> counters_{};
  std::optional<std::int64_t> firstCounted_;
};
