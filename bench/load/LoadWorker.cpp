#include "load/LoadWorker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "load/EapOverRadius.h"
#include "load/EapOverUdp.h"
#include "load/Md5Challenger.h"
#include "load/Md5Responder.h"
#include "load/TlsPeer.h"
#include "qelwyr/Eap.h"

namespace wyrload {

namespace {

// Idle sessions come from consecutive addresses, 40 000 ports each.
constexpr unsigned livePortsPerAddress = 40000;
constexpr int liveFirstPort = 20000;
constexpr int maxEvents = 256;
constexpr int idlePollMs = 10;

std::int64_t nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// An IPv4 address in host order.
std::uint32_t hostAddress(const std::string& text) {
  in_addr address{};
  if (inet_pton(AF_INET, text.c_str(), &address) != 1) throw std::runtime_error("not an IPv4 address: " + text);
  return ntohl(address.s_addr);
}

// Server packets after which an idle session is left alone.
unsigned liveAnswers(LiveDepth depth) { return depth == LiveDepth::identity ? 1 : 2; }

// This process's share of the conversations in flight.
unsigned share(unsigned total, unsigned processes, unsigned index) {
  return total / processes + (index < total % processes ? 1 : 0);
}

}  // namespace

LoadWorker::LoadWorker(const LoadSettings& settings, unsigned index, SharedControl& control)
    : settings_(settings),
      index_(index),
      control_(control),
      epoll_(epoll_create1(EPOLL_CLOEXEC)),
      serverAddress_(htonl(hostAddress(settings.serverAddress))),
      receiveBuffer_(65536),
      timeoutNs_(static_cast<std::int64_t>(settings.timeoutMs) * 1'000'000) {
  if (!epoll_) throw std::runtime_error("epoll_create1 failed");
  if (settings.method != Method::md5) {
    tlsContext_ = TlsPeer::MakeContext(settings.method == Method::tls12 ? TLS1_2_VERSION : TLS1_VERSION,
                                       settings.certificateFile, settings.keyFile);
    if (!tlsContext_) throw std::runtime_error("no TLS client context (or its certificate and key do not load)");
  }
}

LoadWorker::~LoadWorker() = default;

std::unique_ptr<EapConversation> LoadWorker::MakeConversation() const {
  const bool qelwyr = settings_.peer == Peer::qelwyr;
  if (settings_.method == Method::md5) {
    if (qelwyr) return std::make_unique<Md5Challenger>(settings_.user, settings_.password);
    return std::make_unique<Md5Responder>(settings_.user, settings_.password);
  }
  return std::make_unique<TlsPeer>(tlsContext_.get(), settings_.user, qelwyr ? eap::request : eap::response,
                                   settings_.maxPacket);
}

std::unique_ptr<Transport> LoadWorker::MakeTransport() const {
  if (settings_.peer == Peer::qelwyr) return std::make_unique<EapOverUdp>();
  return std::make_unique<EapOverRadius>(settings_.secret, settings_.user);
}

qel::UniqueFd LoadWorker::OpenSocket(std::uint32_t address, int port, Slot* slot) {
  qel::UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<std::uint16_t>(port));
  local.sin_addr.s_addr = htonl(address);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<std::uint16_t>(settings_.serverPort));
  server.sin_addr.s_addr = serverAddress_;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = slot;
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd.get(), reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0 ||
      epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd.get(), &event) != 0) {
    fd.reset();
  }
  return fd;
}

WorkerResult LoadWorker::Run() {
  const unsigned inFlight = std::max(1u, share(settings_.concurrency, settings_.processes, index_));
  if (settings_.live > 0) {
    for (unsigned i = 0; i < inFlight; ++i) {
      auto slot = std::make_unique<Slot>();
      slot->live = true;
      slot->conversation = MakeConversation();
      slot->transport = MakeTransport();
      liveSlots_.push_back(std::move(slot));
    }
    OpenLiveSessions();
  }
  control_.liveReady.fetch_add(1);
  while (control_.phase.load() == Phase::live) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  const std::uint32_t source = hostAddress(settings_.sourceBase) + index_;
  for (unsigned i = 0; i < inFlight; ++i) {
    auto slot = std::make_unique<Slot>();
    slot->conversation = MakeConversation();
    slot->transport = MakeTransport();
    slot->socket = OpenSocket(source, 0, slot.get());
    if (!slot->socket) throw std::runtime_error("cannot open a UDP socket: " + std::string(std::strerror(errno)));
    slots_.push_back(std::move(slot));
  }
  RunLoad();
  return result_;
}

void LoadWorker::OpenLiveSessions() {
  const std::uint32_t base = hostAddress(settings_.liveSourceBase);
  std::uint64_t next = index_;
  while (true) {
    for (auto& slot : liveSlots_) {
      if (slot->busy || next >= settings_.live) continue;
      const std::uint64_t pair = next;
      next += settings_.processes;
      slot->socket = OpenSocket(base + static_cast<std::uint32_t>(pair / livePortsPerAddress),
                                liveFirstPort + static_cast<int>(pair % livePortsPerAddress), slot.get());
      if (!slot->socket) {
        ++result_.liveFailed;
        continue;
      }
      Start(*slot, nowNs());
    }
    if (next >= settings_.live && busyCount_ == 0) return;
    Poll(idlePollMs);
  }
}

bool LoadWorker::Counting() const { return settings_.count > 0 || control_.phase.load() == Phase::measure; }

void LoadWorker::RunLoad() {
  const bool paced = settings_.rate > 0 && settings_.count == 0;
  const auto intervalNs =
      paced ? static_cast<std::int64_t>(1e9 * settings_.processes / settings_.rate) : std::int64_t{0};
  std::int64_t nextStart = nowNs();
  bool countDone = false;
  while (true) {
    const bool stopping = control_.phase.load() == Phase::drain || countDone;
    if (stopping && busyCount_ == 0) return;
    std::int64_t now = nowNs();
    if (!stopping) {
      for (auto& slot : slots_) {
        if (slot->busy) continue;
        if (settings_.count > 0 && control_.countLeft.fetch_sub(1) <= 0) {
          countDone = true;
          break;
        }
        std::int64_t planned = now;
        if (paced) {
          if (now < nextStart) break;
          planned = nextStart;
          nextStart += intervalNs;
        }
        Start(*slot, planned);
      }
    }
    int waitMs = idlePollMs;
    if (paced && !stopping) {
      now = nowNs();
      waitMs = static_cast<int>(std::clamp<std::int64_t>((nextStart - now) / 1'000'000, 0, idlePollMs));
    }
    Poll(waitMs);
  }
}

bool LoadWorker::Start(Slot& slot, std::int64_t plannedNs) {
  slot.conversation->Begin(packet_);
  slot.transport->Reset();
  slot.busy = true;
  ++busyCount_;
  slot.answers = 0;
  slot.measured = !slot.live && Counting();
  slot.startNs = plannedNs;
  slot.deadlineNs = nowNs() + timeoutNs_;
  if (!Send(slot)) {
    Fail(slot, "send failed");
    return false;
  }
  return true;
}

bool LoadWorker::Send(Slot& slot) {
  const auto datagram = slot.transport->Wrap({packet_.data(), packet_.length()});
  return send(slot.socket.get(), datagram.data(), datagram.size(), 0) == static_cast<ssize_t>(datagram.size());
}

void LoadWorker::Poll(int timeoutMs) {
  epoll_event events[maxEvents];
  const int n = epoll_wait(epoll_.get(), events, maxEvents, timeoutMs);
  for (int i = 0; i < n; ++i) OnReadable(*static_cast<Slot*>(events[i].data.ptr));
  const std::int64_t now = nowNs();
  for (auto* slots : {&slots_, &liveSlots_}) {
    for (auto& slot : *slots) {
      if (!slot->busy || now < slot->deadlineNs) continue;
      if (!slot->live) ++result_.timeouts;
      Fail(*slot, "time-out");
    }
  }
}

void LoadWorker::OnReadable(Slot& slot) {
  while (slot.socket) {
    const ssize_t n = recv(slot.socket.get(), receiveBuffer_.data(), receiveBuffer_.size(), 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      continue;  // an ICMP error of an earlier send; the time-out decides
    }
    if (slot.busy) OnDatagram(slot, {receiveBuffer_.data(), static_cast<std::size_t>(n)});
  }
}

void LoadWorker::OnDatagram(Slot& slot, std::span<const std::uint8_t> datagram) {
  const Unwrapped unwrapped = slot.transport->Unwrap(datagram);
  if (unwrapped.kind == Unwrapped::stale) return;
  if (unwrapped.kind == Unwrapped::broken) {
    Fail(slot, unwrapped.reason);
    return;
  }
  ++slot.answers;
  slot.deadlineNs = nowNs() + timeoutNs_;
  if (slot.live && slot.answers >= liveAnswers(settings_.liveDepth)) {
    ++result_.liveOpened;
    End(slot);
    return;
  }
  const Step step = slot.conversation->OnPacket(unwrapped.eap, packet_);
  switch (step.kind) {
    case Step::send:
      if (!Send(slot)) Fail(slot, "send failed");
      return;
    case Step::sendAndFinish:
      if (!Send(slot)) {
        Fail(slot, "send failed");
        return;
      }
      Succeed(slot);
      return;
    case Step::succeeded:
      Succeed(slot);
      return;
    case Step::failed:
      Fail(slot, step.reason);
      return;
  }
}

void LoadWorker::Succeed(Slot& slot) {
  if (slot.live) {
    ++result_.liveFailed;  // it ended before it could be left idle
  } else if (Counting()) {
    ++result_.completed;
    if (slot.measured) result_.latency.Record(static_cast<std::uint64_t>((nowNs() - slot.startNs) / 1000));
  }
  End(slot);
}

void LoadWorker::Fail(Slot& slot, const char* reason) {
  if (slot.live) {
    ++result_.liveFailed;
  } else if (control_.phase.load() != Phase::live) {
    ++result_.failed;
  }
  if (result_.firstFailure[0] == '\0') {
    std::snprintf(result_.firstFailure, sizeof result_.firstFailure, "%s", reason);
  }
  End(slot);
}

void LoadWorker::End(Slot& slot) {
  if (!slot.busy) return;
  slot.busy = false;
  --busyCount_;
  if (slot.live) slot.socket.reset();
}

}  // namespace wyrload
