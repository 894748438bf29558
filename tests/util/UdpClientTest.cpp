/*
 * Tests UdpClient against a loopback socket from the test support code. A client without a
 * callback is driven by direct calls to send, wait, peek and receive. A client built with a
 * callback runs a receive thread that calls it, and close must wait for that thread to end. The
 * tests also cover refused sends, size limits on received datagrams and isAlive's check of the
 * receive loop.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "support/LoopbackSocket.h"
#include "util/QelIpAddr.h"
#include "util/UdpClient.h"

namespace {

using qel::test::LoopbackSocket;
using namespace std::chrono_literals;

TEST(UdpClient, SendsAndReceivesDatagrams) {
  UdpClient client;
  ASSERT_GE(client.socket(), 0);
  EXPECT_EQ(client.isAlive(), 1);  // no receive thread: always alive
  LoopbackSocket server;
  ASSERT_TRUE(server.bound());

  EXPECT_EQ(client.sendTo("hello", 5, QelIpAddr("127.0.0.1"), server.port()), 1);
  int clientPort = 0;
  // The server reports the client's source port, which the later replies are sent to.
  EXPECT_EQ(server.receive(5000, &clientPort), "hello");
  EXPECT_EQ(client.sendTo("named", 5, "localhost", server.port()), 1);
  EXPECT_EQ(server.receive(), "named");

  // Nothing is queued yet, so a zero wait returns 0 at once.
  EXPECT_EQ(client.waitReadable(0), 0);
  ASSERT_TRUE(server.sendTo(clientPort, "reply"));
  EXPECT_EQ(client.waitReadable(5), 1);
  char buf[16];
  int size = sizeof buf;
  // peek leaves the datagram queued, so receiveFrom then reads the same reply along with its
  // sender.
  EXPECT_EQ(client.peek(buf, &size), 1);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(size)), "reply");
  QelIpAddr from;
  int fromPort = 0;
  size = sizeof buf;
  EXPECT_EQ(client.receiveFrom(buf, &size, &from, &fromPort), 1);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(size)), "reply");
  EXPECT_TRUE(from.isLoopback());
  EXPECT_EQ(fromPort, server.port());

  // Empty and oversize datagrams are refused; the next one is read whole.
  ASSERT_TRUE(server.sendTo(clientPort, ""));
  ASSERT_TRUE(server.sendTo(clientPort, "0123456789abcdefX"));
  ASSERT_TRUE(server.sendTo(clientPort, "fits"));
  // An empty datagram and a 17-byte one for a 16-byte buffer both return 0; each is consumed, so
  // the third call reads fits.
  for (const int expected : {0, 0, 1}) {
    size = sizeof buf;
    EXPECT_EQ(client.receive(buf, &size), expected);
  }
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(size)), "fits");
  // A negative buffer size is refused.
  size = -1;
  EXPECT_EQ(client.receive(buf, &size), 0);
}

TEST(UdpClient, FailedSendsAreReported) {
  UdpClient client;
  // An IPv6 destination fails on this client, as do an invalid address and a name that does not
  // resolve.
  EXPECT_EQ(client.sendTo("x", 1, QelIpAddr("::1"), 9), 0);
  EXPECT_EQ(client.sendTo("x", 1, QelIpAddr(), 9), 0);
  EXPECT_EQ(client.sendTo("x", 1, "no-such-host.invalid", 9), 0);
  // 70000 bytes exceed what one UDP datagram can carry, so the send fails.
  EXPECT_EQ(client.sendTo(std::string(70000, 'x').data(), 70000, "127.0.0.1", 9), 0);
  client.close();
  EXPECT_EQ(client.socket(), -1);
  EXPECT_EQ(client.sendTo("x", 1, "127.0.0.1", 9), 0);
}

TEST(UdpClient, ReceiveThreadCallsBackAndCloseWaitsForIt) {
  std::atomic<int> calls{0};
  std::atomic<bool> closing{false};
  std::atomic<bool> finished{false};
  std::string received;
  auto client = std::make_unique<UdpClient>([&](UdpClient* c) {
    char buf[64];
    int size = sizeof buf;
    if (c->receive(buf, &size) == 1) received.assign(buf, static_cast<std::size_t>(size));
    ++calls;
    while (!closing) std::this_thread::sleep_for(1ms);
    // After closing starts, the callback stays busy for 50 ms, so finished being true right after
    // close shows that close waited for the thread.
    std::this_thread::sleep_for(50ms);
    c->isAlive();  // uses the object: the sanitizers see it if it was already deleted
    finished = true;
  });
  LoopbackSocket server;
  ASSERT_TRUE(client->sendTo("hi", 2, "127.0.0.1", server.port()));
  int clientPort = 0;
  ASSERT_TRUE(server.receive(5000, &clientPort));
  ASSERT_TRUE(server.sendTo(clientPort, "pushed"));
  while (calls == 0) std::this_thread::sleep_for(1ms);
  // threadState is 2 while the receive thread runs and 0 once close has stopped it.
  EXPECT_EQ(client->threadState(), 2);

  closing = true;
  client->close();
  EXPECT_TRUE(finished);
  EXPECT_EQ(received, "pushed");
  EXPECT_EQ(client->threadState(), 0);
  client.reset();
}

TEST(UdpClient, IsAliveWithThreadNeedsTheLoopToMove) {
  std::atomic<bool> called{false};
  UdpClient client([&](UdpClient* c) {
    char buf[8];
    int size = sizeof buf;
    c->receive(buf, &size);
    called = true;
  });
  EXPECT_EQ(client.isAlive(), 1);  // not looped yet
  LoopbackSocket server;
  ASSERT_TRUE(client.sendTo("hi", 2, "127.0.0.1", server.port()));
  int clientPort = 0;
  ASSERT_TRUE(server.receive(5000, &clientPort));
  ASSERT_TRUE(server.sendTo(clientPort, "x"));
  while (!called) std::this_thread::sleep_for(1ms);

  client.close();  // the loop has counted the callback's pass and ends
  // One reading is taken before the checked call, which then finds the loop no longer moving and
  // returns 0.
  client.isAlive();
  EXPECT_EQ(client.isAlive(), 0);
}

}  // namespace
