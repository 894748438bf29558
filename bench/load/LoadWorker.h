// One process of the load generator: many conversations in flight on one thread, each on
// a UDP socket of its own (so each has its own source port, as the server keys its
// sessions by address and port), driven by one epoll loop.
//
// First it opens its share of the idle ("live") sessions, each from an address and port of
// its own, and leaves them; then, as the parent sets the phase, it runs conversations back
// to back (closed loop) or starts them at a fixed rate (open loop, times measured from the
// planned start, so that a slow server cannot hide its delay). Every conversation's outcome
// is checked; one that waits longer than the time-out fails.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "load/EapConversation.h"
#include "load/LatencyHistogram.h"
#include "load/LoadSettings.h"
#include "load/SharedControl.h"
#include "load/Transport.h"
#include "mivera/OpenSslPtr.h"
#include "pal/UniqueFd.h"
#include "util/MsgBuf.h"

namespace wyrload {

// What a worker hands its parent (through a pipe, as raw bytes).
struct WorkerResult {
  std::uint64_t completed = 0;  // ended well within the measured time (with --count: at all)
  std::uint64_t failed = 0;     // failed after the warm-up began, time-outs included
  std::uint64_t timeouts = 0;
  std::uint64_t liveOpened = 0;
  std::uint64_t liveFailed = 0;
  char firstFailure[96] = {};
  LatencyHistogram latency;  // conversations started within the measured time
};

class LoadWorker {
 public:
  LoadWorker(const LoadSettings& settings, unsigned index, SharedControl& control);
  LoadWorker(const LoadWorker&) = delete;
  LoadWorker& operator=(const LoadWorker&) = delete;
  ~LoadWorker();

  WorkerResult Run();

 private:
  struct Slot {
    qel::UniqueFd socket;
    std::unique_ptr<EapConversation> conversation;
    std::unique_ptr<Transport> transport;
    bool busy = false;
    bool measured = false;   // started within the measured time
    bool live = false;       // an idle session being opened
    unsigned answers = 0;    // server packets of this conversation
    std::int64_t startNs = 0;
    std::int64_t deadlineNs = 0;
  };

  std::unique_ptr<EapConversation> MakeConversation() const;
  std::unique_ptr<Transport> MakeTransport() const;
  // A non-blocking UDP socket bound to address:port (0: any port) and connected to the
  // server, registered with the epoll set; invalid when that fails.
  qel::UniqueFd OpenSocket(std::uint32_t address, int port, Slot* slot);

  void OpenLiveSessions();
  void RunLoad();
  // Starts a conversation on the slot; false when its first packet could not be sent.
  bool Start(Slot& slot, std::int64_t plannedNs);
  void OnReadable(Slot& slot);
  void OnDatagram(Slot& slot, std::span<const std::uint8_t> datagram);
  bool Send(Slot& slot);
  void Succeed(Slot& slot);
  void Fail(Slot& slot, const char* reason);
  void End(Slot& slot);
  // Handles what epoll reports, waiting at most timeoutMs; then fails the overdue slots.
  void Poll(int timeoutMs);
  bool Counting() const;

  const LoadSettings& settings_;
  unsigned index_;
  SharedControl& control_;
  qel::UniqueFd epoll_;
  std::uint32_t serverAddress_ = 0;  // network order
  qel::mivera::SslCtxPtr tlsContext_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<std::unique_ptr<Slot>> liveSlots_;
  MsgBuf packet_;
  std::vector<std::uint8_t> receiveBuffer_;
  std::int64_t timeoutNs_;
  std::size_t busyCount_ = 0;
  WorkerResult result_;
};

}  // namespace wyrload
