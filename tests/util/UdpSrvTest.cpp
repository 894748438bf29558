/*
 * Exercises UdpSrv over loopback sockets: listen or listenAny starts a listener thread, which
 * calls the receive callback when datagrams arrive. The callback reads with receiveFrom or
 * receiveFromIfWaiting and may answer with sendTo. Inbox moves what the callback reads, and every
 * log line, into a mutex-guarded queue that the test thread waits on, so the assertions on
 * received data run on the test thread. The tests cover choosing a port, failed binds, reply
 * addressing, datagram size limits, close waiting for a running callback, buffer options, the
 * liveness count and the log threshold.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/LoopbackSocket.h"
#include "util/QelIpAddr.h"
#include "util/UdpSrv.h"

namespace {

using qel::test::LoopbackSocket;
using namespace std::chrono_literals;

// Collects what the listener's callback receives, and its log lines.
struct Inbox {
  // One callback call: ok is whether receiveFrom returned 1, data is cut to the length read or
  // emptied on failure, and from and port name the sender.
  struct Datagram {
    bool ok;
    std::string data;
    QelIpAddr from;
    int port;
  };

  // mutex guards datagrams and logLines: the listener thread appends to them and the test thread
  // reads them. changed wakes next() when a datagram is queued.
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Datagram> datagrams;
  std::vector<std::string> logLines;
  // Room offered to each receiveFrom; a test lowers it before listen to show that longer datagrams
  // are refused rather than cut.
  unsigned bufferSize = 5000;

  // Runs on the listener thread; the socket read happens before the lock is taken, so only the
  // queue push is serialized with the test thread.
  UdpSrv::ReceiveCallback callback() {
    return [this](UdpSrv* srv) {
      Datagram d{false, std::string(bufferSize, '\0'), QelIpAddr(), 0};
      unsigned size = bufferSize;
      // size goes in as the buffer's room and comes back as the length read. A 4-byte ping turns
      // 5000 into 4, so data is resized to 4. A failed read still queues an entry, so next() sees
      // one entry per callback call.
      d.ok = srv->receiveFrom(d.data.data(), &size, &d.from, &d.port) == 1;
      d.data.resize(d.ok ? size : 0);
      const std::lock_guard lock(mutex);
      datagrams.push_back(std::move(d));
      changed.notify_all();
    };
  }

  // Keeps every line the server passes on, and fails the test for any line whose level is not 1,
  // even when a higher threshold would admit it.
  UdpSrv::LogCallback logger() {
    return [this](UdpSrv*, unsigned level, const char* text) {
      EXPECT_EQ(level, 1u);
      const std::lock_guard lock(mutex);
      logLines.emplace_back(text);
    };
  }

  // The next datagram the callback saw; fails the test when none comes.
  Datagram next() {
    std::unique_lock lock(mutex);
    // The predicate covers spurious wakeups and entries queued before the wait began. The
    // 10-second limit turns a lost datagram into a failure instead of a hang.
    if (!changed.wait_for(lock, 10s, [this] { return !datagrams.empty(); })) {
      ADD_FAILURE() << "no datagram reached the callback";
      // The value-initialized Datagram has ok false and empty data, so the caller's own checks
      // fail as well.
      return {};
    }
    Datagram d = std::move(datagrams.front());
    datagrams.pop_front();
    return d;
  }

  // Returns a copy taken under the lock, so the caller can search it while the listener keeps
  // logging.
  std::vector<std::string> lines() {
    const std::lock_guard lock(mutex);
    return logLines;
  }
};

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Other processes use the range too, so the test only relies on what it holds itself:
// the first two ports it found free are taken, and the server must pick another one.
TEST(UdpSrv, PortZeroBindsAFreePortOfTheRange) {
  std::vector<std::unique_ptr<LoopbackSocket>> held;
  // Walks up from firstFreePort until two sockets bind. A socket that fails to bind is dropped at
  // once, so busy ports owned by others are skipped.
  for (int port = UdpSrv::firstFreePort; port <= UdpSrv::lastFreePort && held.size() < 2; ++port) {
    auto socket = std::make_unique<LoopbackSocket>(port, true);
    if (socket->bound()) held.push_back(std::move(socket));
  }
  // Without two held ports the test could not show that the server passes over busy ones.
  ASSERT_EQ(held.size(), 2u);

  Inbox inbox;
  UdpSrv srv;
  srv.setLogCallback(inbox.logger(), 1);
  // A null address with port 0 makes the server pick a port of the range itself. A return of 1
  // means the listener is running.
  ASSERT_EQ(srv.listen(nullptr, 0, inbox.callback()), 1);
  const int port = srv.boundPort();
  EXPECT_GE(port, UdpSrv::firstFreePort);
  EXPECT_LE(port, UdpSrv::lastFreePort);
  EXPECT_NE(port, held[0]->port());
  EXPECT_NE(port, held[1]->port());
  // configuredPort keeps the 0 that was asked for, while boundPort reports the port actually
  // chosen.
  EXPECT_EQ(srv.configuredPort(), 0);
  // The expected line ends in a space after the number, and contains compares whole lines, so the
  // text must match exactly.
  EXPECT_TRUE(contains(inbox.lines(), "UDPSRV: bound to port " + std::to_string(port) + " "));

  // The port found is the one really listened on.
  LoopbackSocket client;
  ASSERT_TRUE(client.sendTo(port, "ping"));
  const auto d = inbox.next();
  EXPECT_TRUE(d.ok);
  EXPECT_EQ(d.data, "ping");

  // The started and finished lines name the configured port 0, not the bound one. threadState
  // reads 0 once close has returned.
  srv.close();
  const auto lines = inbox.lines();
  EXPECT_TRUE(contains(lines, "UDPSRV: listen on port 0 started"));
  EXPECT_TRUE(contains(lines, "UDPSRV: listen on port 0 finished"));
  EXPECT_EQ(srv.threadState(), 0);
}

TEST(UdpSrv, BusyFixedPortFailsUntilItIsFreed) {
  // Port 0 lets the system give the blocker any free port, which the server is then asked to bind
  // by number.
  auto blocker = std::make_unique<LoopbackSocket>(0, true);
  ASSERT_TRUE(blocker->bound());
  const int port = blocker->port();

  Inbox inbox;
  UdpSrv srv;
  // Threshold 9 admits the failure line; the logger still insists that its level is 1.
  srv.setLogCallback(inbox.logger(), 9);
  // A failed listen returns 0 and leaves no socket, which socket() reports as -1.
  EXPECT_EQ(srv.listen(nullptr, port, inbox.callback()), 0);
  EXPECT_EQ(srv.socket(), -1);
  EXPECT_TRUE(contains(inbox.lines(),
                       "UDPSRV: bind to port " + std::to_string(port) + " failed (already in use)"));

  // Destroying the blocker frees the port, so the same object can listen after its failed attempt.
  blocker.reset();
  ASSERT_EQ(srv.listen(nullptr, port, inbox.callback()), 1);
  EXPECT_EQ(srv.boundPort(), port);
  EXPECT_EQ(srv.listen(nullptr, port, inbox.callback()), 0);  // a listener runs already
}

TEST(UdpSrv, CallbackReceivesAndAnswers) {
  Inbox inbox;
  UdpSrv srv;
  // The bind address is given as a pointer to a network-order IPv4 address; htonl converts the
  // host-order loopback constant.
  const std::uint32_t loopback = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(srv.listen(&loopback, 0, inbox.callback()), 1);
  LoopbackSocket client;
  ASSERT_TRUE(client.bound());

  // The payload contains a zero byte, so it is built with an explicit length; without the length
  // the string would end at that byte.
  ASSERT_TRUE(client.sendTo(srv.boundPort(), std::string("\x01\x02\x00\x05\x01", 5)));
  const auto d = inbox.next();
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.data, std::string("\x01\x02\x00\x05\x01", 5));
  // The sender's address and port are the client socket's, and the answers below use them as the
  // destination.
  EXPECT_STREQ(d.from.toString(), "127.0.0.1");
  EXPECT_EQ(d.port, client.port());

  // A zero-length send succeeds without sending; the next datagram is the real answer.
  EXPECT_EQ(srv.sendTo("", 0, d.from, d.port), 1);
  EXPECT_EQ(srv.sendTo("answer", 6, d.from, d.port), 1);
  EXPECT_EQ(client.receive(), "answer");
  // sendTo also takes address text. Both this name and the IPv4-mapped form below reach the
  // client's loopback address.
  EXPECT_EQ(srv.sendTo("by name", 7, "localhost", d.port), 1);
  EXPECT_EQ(client.receive(), "by name");
  EXPECT_EQ(srv.sendTo("mapped", 6, "::ffff:127.0.0.1", d.port), 1);
  EXPECT_EQ(client.receive(), "mapped");

  // Addresses this IPv4 socket cannot reach are refused, not sent elsewhere.
  EXPECT_EQ(srv.sendTo("x", 1, "::1", d.port), 0);
  EXPECT_EQ(srv.sendTo("x", 1, QelIpAddr(), d.port), 0);
  EXPECT_EQ(srv.sendTo("x", 1, "no-such-host.invalid", d.port), 0);
  // 70000 bytes exceed what one UDP datagram can carry, so the send returns 0.
  EXPECT_EQ(srv.sendTo(std::string(70000, 'x').data(), 70000, d.from, d.port), 0);
}

// A callback may read on what waits without blocking: the queued datagrams, then 0 at once.
TEST(UdpSrv, ReceiveIfWaitingReadsTheQueueAndDoesNotBlock) {
  // Shared by the test thread and the callback, all under mutex. allSent releases the callback,
  // and drained reports that it emptied the queue.
  std::mutex mutex;
  std::condition_variable changed;
  bool allSent = false;
  bool drained = false;
  std::vector<std::string> received;
  UdpSrv srv;
  const std::uint32_t loopback = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(srv.listen(&loopback, 0, [&](UdpSrv* listener) {
              char buffer[64];
              unsigned size = sizeof buffer;
              QelIpAddr from;
              int port = 0;
              // A failed first read ends this call without touching the shared state.
              if (listener->receiveFrom(buffer, &size, &from, &port) == 0) return;
              std::unique_lock lock(mutex);
              received.emplace_back(buffer, size);
              changed.notify_all();
              // The callback blocks here on the listener thread until two and three are sent, so
              // both wait in the socket queue when the non-blocking reads begin.
              changed.wait(lock, [&] { return allSent; });
              // size is reset to the buffer's room before each read because every call overwrites
              // it with the datagram's length. The loop ends at the first result other than 1.
              while ((size = sizeof buffer, listener->receiveFromIfWaiting(buffer, &size, &from, &port)) == 1) {
                received.emplace_back(buffer, size);
              }
              drained = true;
              changed.notify_all();
            }),
            1);
  LoopbackSocket client;
  ASSERT_TRUE(client.sendTo(srv.boundPort(), "one"));
  {
    std::unique_lock lock(mutex);
    // Waits until one has been handled, so two and three arrive while that same callback call is
    // still running.
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return !received.empty(); }));
  }
  ASSERT_TRUE(client.sendTo(srv.boundPort(), "two"));
  ASSERT_TRUE(client.sendTo(srv.boundPort(), "three"));
  // allSent is set under the lock, so the callback's wait cannot miss the change.
  std::unique_lock lock(mutex);
  allSent = true;
  changed.notify_all();
  ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return drained; }));
  EXPECT_EQ(received, (std::vector<std::string>{"one", "two", "three"}));
}

TEST(UdpSrv, EmptyAndOversizeDatagramsAreRefused) {
  Inbox inbox;
  // Room for 8 bytes: the 9-byte datagram is one too long, and the 8-byte one fills the buffer
  // exactly.
  inbox.bufferSize = 8;
  UdpSrv srv;
  ASSERT_EQ(srv.listen(nullptr, 0, inbox.callback()), 1);
  LoopbackSocket client;
  // next() returns the entries in the order the three datagrams were sent.
  ASSERT_TRUE(client.sendTo(srv.boundPort(), ""));
  ASSERT_TRUE(client.sendTo(srv.boundPort(), "123456789"));
  ASSERT_TRUE(client.sendTo(srv.boundPort(), "12345678"));

  const auto empty = inbox.next();
  // A zero-length datagram reads as a failure, not as an empty success.
  EXPECT_FALSE(empty.ok);
  const auto oversize = inbox.next();
  EXPECT_FALSE(oversize.ok);  // not cut to 8 bytes
  const auto fitting = inbox.next();
  EXPECT_TRUE(fitting.ok);
  EXPECT_EQ(fitting.data, "12345678");
}

TEST(UdpSrv, CloseWaitsForARunningCallback) {
  // Atomics, because the callback sets and polls them on the listener thread while the test thread
  // does the same.
  std::atomic<bool> entered{false};
  std::atomic<bool> closing{false};
  std::atomic<bool> finished{false};
  // The server is on the heap so that reset destroys it right after close; if close returned
  // early, the callback's later drain would touch a deleted object.
  auto srv = std::make_unique<UdpSrv>();
  ASSERT_EQ(srv->listen(nullptr, 0, [&](UdpSrv* s) {
    entered = true;
    while (!closing) std::this_thread::sleep_for(1ms);
    // The callback keeps running for 50 ms after closing is set, so close must wait for it.
    std::this_thread::sleep_for(50ms);
    s->drain();  // uses the object: the sanitizers see it if it was already deleted
    finished = true;
  }), 1);
  LoopbackSocket client;
  ASSERT_TRUE(client.sendTo(srv->boundPort(), "x"));
  while (!entered) std::this_thread::sleep_for(1ms);

  closing = true;
  srv->close();
  // finished already being true shows that close did not return before the callback ended.
  EXPECT_TRUE(finished);
  srv.reset();
}

TEST(UdpSrv, WithoutCallbackDatagramsAreDropped) {
  UdpSrv srv;
  // Even with a null callback the listener reads datagrams away, as the poll below checks.
  ASSERT_EQ(srv.listenAny(0, nullptr), 1);
  LoopbackSocket client;
  // Loopback queues the datagram before sendto returns; the listener then reads it away.
  ASSERT_TRUE(client.sendTo(srv.boundPort(), "dropped"));
  pollfd p{srv.socket(), POLLIN, 0};
  // Polls with a zero timeout while the datagram is still readable, up to 500 times 20 ms apart
  // (about 10 seconds). The final poll returning 0 means the listener consumed it.
  for (int i = 0; i < 500 && ::poll(&p, 1, 0) == 1; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(::poll(&p, 1, 0), 0);
}

TEST(UdpSrv, BufferSizesAreSetAsGivenAndKeptForLaterSockets) {
  UdpSrv srv;
  // A size set before any socket exists returns 1 and is applied to the socket that listen
  // creates.
  EXPECT_EQ(srv.setReceiveBufferSize(70000), 1);  // no socket yet: kept for listen
  EXPECT_EQ(srv.setSendBufferSize(61440), 1);
  ASSERT_EQ(srv.listen(nullptr, 0, nullptr), 1);
  // Reads an integer option of the listening socket, failing the test if getsockopt fails.
  auto option = [&](int name) {
    int value = 0;
    socklen_t length = sizeof value;
    EXPECT_EQ(getsockopt(srv.socket(), SOL_SOCKET, name, &value, &length), 0);
    return value;
  };
  // Linux doubles the value asked for, to leave room for its bookkeeping.
  EXPECT_TRUE(option(SO_RCVBUF) == 70000 || option(SO_RCVBUF) == 140000) << option(SO_RCVBUF);
  EXPECT_TRUE(option(SO_SNDBUF) == 61440 || option(SO_SNDBUF) == 122880) << option(SO_SNDBUF);
  // With a socket open, the new size takes effect on it at once.
  EXPECT_EQ(srv.setReceiveBufferSize(61440), 1);
  EXPECT_TRUE(option(SO_RCVBUF) == 61440 || option(SO_RCVBUF) == 122880) << option(SO_RCVBUF);
}

TEST(UdpSrv, IsAliveFollowsTheListenerLoop) {
  UdpSrv srv;
  EXPECT_EQ(srv.isAlive(), 0);  // no listener
  ASSERT_EQ(srv.listen(nullptr, 0, nullptr), 1);
  while (srv.isAlive() == 0) std::this_thread::sleep_for(20ms);
  srv.close();
  // This result is ignored because it may still count loop turns made before close; only the call
  // after it must see no movement.
  srv.isAlive();
  EXPECT_EQ(srv.isAlive(), 0);  // the loop has ended: its count no longer moves
}

TEST(UdpSrv, LogThresholdDropsHigherLevels) {
  Inbox inbox;
  UdpSrv srv;
  // With threshold 0, the level-1 listen and close lines must not reach the logger.
  srv.setLogCallback(inbox.logger(), 0);
  ASSERT_EQ(srv.listen(nullptr, 0, nullptr), 1);
  srv.close();
  EXPECT_TRUE(inbox.lines().empty());
}

}  // namespace
