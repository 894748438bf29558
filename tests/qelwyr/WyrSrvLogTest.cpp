// The server's message log, trace log, console echo and syslog datagrams.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "pal/ScopeGuard.h"
#include "qelwyr/WyrSrv.h"
#include "qelwyr/WyrStopFlag.h"
#include "ServerFixture.h"
#include "support/EapTestClient.h"
#include "support/LoopbackSocket.h"
#include "support/TestPki.h"
#include "util/QelIpAddr.h"

namespace qel::test {
namespace {

using ServerLog = ServerTest;

// Hands the datagram to the server as if it came from the address, port 9 (discard).
void handle(WyrSrv& server, const std::string& packet, const char* address = "127.0.0.1") {
  server.HandleDatagram(reinterpret_cast<const std::uint8_t*>(packet.data()), static_cast<unsigned>(packet.size()),
                        QelIpAddr(address), 9);
}

std::string repeated(const std::string& text, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += text;
  return out;
}

WyrSrv::SyslogSettings messagesTo(int port, int facility) {
  WyrSrv::SyslogSettings settings;
  settings.host = "127.0.0.1";
  settings.port = port;
  settings.logEnabled = 1;
  settings.logFacility = facility;
  return settings;
}

// The text of each line behind its time stamp ("yyyy-mm-dd hh:mm:ss ").
std::vector<std::string> messages(const std::string& log) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t end = log.find('\n'); end != std::string::npos; end = log.find('\n', start)) {
    const std::size_t stamp = log.find(' ', log.find(' ', start) + 1);
    out.push_back(log.substr(stamp + 1, end - stamp - 1));
    start = end + 1;
  }
  return out;
}

TEST_F(ServerLog, LogCutsAt200CharactersTraceAt255AndTracesPassUpToTheLevel) {
  WyrSrv server;
  server.SetLogLevel(10);
  server.OpenLogs(dir_.path());
  const std::string text(300, 'x');
  server.Log("%s", text.substr(0, 230).c_str());
  server.Log("short %d", 1);
  // An escape that fits is written; one that would pass the cut is left out whole.
  server.Log("%s\x01", text.substr(0, 196).c_str());
  server.Log("%s\x01", text.substr(0, 197).c_str());
  server.Trace(10, "%s", text.substr(0, 230).c_str());
  server.Trace(1, "%s", text.c_str());
  server.Trace(11, "above the level");
  const std::vector<std::string> expectedLog = {text.substr(0, 200), "short 1", text.substr(0, 196) + "\\x01",
                                                text.substr(0, 197)};
  const std::vector<std::string> expectedTrace = {text.substr(0, 230), text.substr(0, 255)};
  EXPECT_EQ(messages(messageLog()), expectedLog);
  EXPECT_EQ(messages(traceLog()), expectedTrace);

  server.SetLogLevel(0);
  server.Trace(1, "nothing at level 0");
  EXPECT_EQ(messages(traceLog()), expectedTrace);
}

TEST_F(ServerLog, ConsoleEchoWithoutLogFiles) {
  WyrSrv server;
  server.SetLogLevel(5);
  server.SetLogToConsole(true);
  testing::internal::CaptureStdout();
  server.Log("message %s", "one");
  server.Trace(5, "trace %d", 5);
  server.Trace(6, "not shown");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "message one\ntrace 5\n");
}

TEST_F(ServerLog, SyslogDatagramsCarryTheFacilityTimesEightPlusOne) {
  LoopbackSocket receiver;
  ASSERT_TRUE(receiver.bound());
  WyrSrv server;
  server.SetLogLevel(5);
  WyrSrv::SyslogSettings settings = messagesTo(receiver.port(), WyrSrv::SyslogSettings().logFacility);
  settings.traceEnabled = 1;
  server.SetSyslog(settings);
  server.Log("fresh %s", "defaults");
  EXPECT_EQ(receiver.receive(), "<192009>fresh defaults");
  server.Trace(5, "%s", std::string(300, 't').c_str());
  EXPECT_EQ(receiver.receive(), "<192017>" + std::string(255, 't'));

  settings.host = "localhost";
  settings.logFacility = 3;
  settings.traceFacility = 0;
  server.SetSyslog(settings);
  server.Log("%s", std::string(230, 'm').c_str());
  EXPECT_EQ(receiver.receive(), "<25>" + std::string(200, 'm'));
  server.Trace(6, "above the level");
  server.Trace(1, "trace");
  EXPECT_EQ(receiver.receive(), "<1>trace");

  // Switched off, and sent to port 0: nothing arrives, and the next datagram is the first.
  settings.logEnabled = 0;
  server.SetSyslog(settings);
  server.Log("not sent");
  settings.logEnabled = 1;
  settings.port = 0;
  server.SetSyslog(settings);
  server.Log("to port 0");
  settings.port = receiver.port();
  server.SetSyslog(settings);
  server.Log("after");
  EXPECT_EQ(receiver.receive(), "<25>after");
}

// A name server that does not answer must not hold up the lines: the host is looked up when
// the settings are given, and after a failure again at most once a minute, by the run loop.
TEST_F(ServerLog, TheSyslogHostIsLookedUpOnceAndAfterAFailureAtMostOnceAMinute) {
  LoopbackSocket receiver;
  ASSERT_TRUE(receiver.bound());
  WyrSrv server;
  std::int64_t now = 5000;
  server.SetClock([&] { return now; });
  std::atomic<int> lookups = 0;
  std::atomic<bool> answers = false;
  server.SetHostResolver([&](const std::string& host, QelIpAddr& address) {
    ++lookups;
    EXPECT_EQ(host, "syslog.test");
    return answers && address.parse("127.0.0.1");
  });
  server.SetLogLevel(5);
  server.SetLogToConsole(true);
  WyrSrv::SyslogSettings settings = messagesTo(receiver.port(), 3);
  settings.host = "syslog.test";
  settings.traceEnabled = 1;
  testing::internal::CaptureStdout();
  server.SetSyslog(settings);
  for (int i = 0; i < 50; ++i) {
    server.Log("line %d", i);
    server.Trace(1, "trace %d", i);
  }
  const std::string console = testing::internal::GetCapturedStdout();
  EXPECT_EQ(lookups, 1);
  EXPECT_EQ(occurrences(console, "Syslog host syslog.test not found\n"), 1u) << console;
  EXPECT_EQ(receiver.receive(0), std::nullopt);

  answers = true;
  now += WyrSrv::syslogRetrySeconds - 1;
  server.RetrySyslogHost();
  EXPECT_EQ(lookups, 1);
  now += 1;
  // The run loop does not wait for the look-up: it takes the answer on a later call.
  server.RetrySyslogHost();
  EXPECT_TRUE(eventually([&] {
    server.RetrySyslogHost();
    server.Log("found");
    return receiver.receive(1) == "<25>found";
  }));
  EXPECT_EQ(lookups, 2);
  now += 10 * WyrSrv::syslogRetrySeconds;
  server.RetrySyslogHost();
  EXPECT_EQ(lookups, 2) << "a host that was found is not looked up again";
}

// A name server that does not answer holds up neither the start once the program is asked to
// stop, nor the run loop, nor the stop: the look-up runs on, on its own.
TEST_F(ServerLog, ALookUpThatHangsHoldsUpNothing) {
  const auto release = std::make_shared<std::promise<void>>();
  const std::shared_future<void> released = release->get_future().share();
  const auto hanging = std::make_shared<std::atomic<int>>(0);
  const auto resolver = [released, hanging](const std::string&, QelIpAddr&) {
    ++*hanging;
    released.wait_for(std::chrono::seconds(30));
    --*hanging;
    return false;
  };
  const ScopeGuard answer([release] { release->set_value(); });
  std::int64_t now = 5000;
  {
    WyrSrv server;
    server.SetClock([&] { return now; });
    server.SetHostResolver(resolver);
    SetWyrStopFlag(true);
    const ScopeGuard clear([] { SetWyrStopFlag(false); });
    server.SetSyslog(messagesTo(9, 3));
    EXPECT_TRUE(eventually([&] { return *hanging == 1; })) << "the start went on while the look-up hangs";
    SetWyrStopFlag(false);
    // Nor does the run loop wait, a minute later; it starts no second look-up meanwhile.
    now += WyrSrv::syslogRetrySeconds;
    server.RetrySyslogHost();
    server.Log("a line without its syslog datagram");
    EXPECT_EQ(*hanging, 1);
  }
  EXPECT_GE(*hanging, 1) << "the server went while its look-ups still hang";
}

// A flood of forged datagrams leaves a bounded number of lines: of each kind the first ten
// of a second, and one summary of the others a minute later.
TEST_F(ServerLog, LinesThatForgedDatagramsCauseAreLimitedAndSummedUpOnceAMinute) {
  start();
  const std::string unknown = EapTestClient::identity(1, "nobody");
  for (int i = 0; i < 10000; ++i) handle(*server_, unknown);
  for (int i = 0; i < 15; ++i) handle(*server_, EapTestClient::identity(2, "off"));
  for (int i = 0; i < 12; ++i) handle(*server_, unknown, "255.255.255.255");
  EXPECT_EQ(occurrences(messageLog(), "User [nobody] not found\n"), WyrLogLimiter::linesPerSecond);
  EXPECT_EQ(occurrences(messageLog(), "User [off] not enabled\n"), WyrLogLimiter::linesPerSecond);
  EXPECT_EQ(occurrences(traceLog(), "Datagram from broadcast address"), WyrLogLimiter::linesPerSecond);
  // Only the lines are left out: every datagram got its Failure. The server listens on a port of
  // the range that other tests' servers share, so a stray datagram of theirs may add one.
  const std::string trace = traceLog();
  const std::size_t strays = occurrences(trace, " Bytes from ") - occurrences(trace, ":9\n");
  EXPECT_GE(occurrences(trace, "  Send EAP Failed"), 10015u);
  EXPECT_LE(occurrences(trace, "  Send EAP Failed"), 10015u + strays);
  // The next second has lines of its own.
  ++now_;
  handle(*server_, unknown);
  EXPECT_EQ(occurrences(messageLog(), "User [nobody] not found\n"), WyrLogLimiter::linesPerSecond + 1);
  server_->WriteLogSummary();
  EXPECT_EQ(occurrences(messageLog(), "Log lines not written"), 0u) << "the minute is not over";

  // A minute after the first line left out.
  now_ += WyrLogLimiter::summarySeconds - 1;
  server_->WriteLogSummary();
  server_->WriteLogSummary();
  EXPECT_EQ(occurrences(messageLog(), "Log lines not written in the last 60 s: "
                                      "9990 User not found, 5 User not enabled, 2 Datagram dropped\n"),
            1u)
      << messageLog();
  EXPECT_EQ(occurrences(messageLog(), "Log lines not written"), 1u);
}

// Names of 255 control characters, ten a second for ten minutes: each line stays whole (its
// name cut, as a long genuine one is), and the message log grows by the limit's rate.
TEST_F(ServerLog, HostileUserNamesMakeWholeLinesAtABoundedRate) {
  start();
  const std::string genuine(WyrSrv::maxLoggedName, 'g');
  handle(*server_, EapTestClient::identity(1, genuine));
  handle(*server_, EapTestClient::identity(1, genuine + "h"));
  const std::vector<std::string> genuineLines = {"User [" + genuine + "] not found",
                                                 "User [" + genuine + "...] not found"};
  EXPECT_EQ(messages(messageLog()), genuineLines);
  const std::size_t before = messageLog().size();

  constexpr std::int64_t seconds = 600;
  constexpr int perSecond = 10;
  const std::string hostile = EapTestClient::identity(1, std::string(WyrSrv::maxUserName, '\x01'));
  for (std::int64_t second = 0; second < seconds; ++second, ++now_) {
    for (int i = 0; i < perSecond; ++i) handle(*server_, hostile);
  }
  server_->WriteLogSummary(true);
  const std::string log = messageLog().substr(before);
  const std::string shown = "User [" + repeated("\\x01", WyrSrv::maxLoggedName / 4) + "...] not found";
  std::size_t written = 0;
  std::uint64_t counted = 0;
  for (const std::string& line : messages(log)) {
    if (line == shown) {
      ++written;
    } else {
      const std::string summary = "Log lines not written in the last ";
      ASSERT_EQ(line.rfind(summary, 0), 0u) << line;
      counted += std::stoull(line.substr(line.find(": ") + 2));
      EXPECT_EQ(line.substr(line.find_last_of("0123456789") + 1), " User not found") << line;
    }
  }
  EXPECT_EQ(written + counted, std::uint64_t{seconds * perSecond});
  EXPECT_GT(written, std::size_t{seconds / 2}) << "a flood still shows";
  const std::size_t summaries = seconds / WyrLogLimiter::summarySeconds + 1;
  EXPECT_LE(log.size(), WyrLogLimiter::bytesPerSecond * seconds + WyrLogLimiter::burstBytes +
                            summaries * WyrSrv::maxLogText);
}

// A server with a TLS context, which prints OpenSSL's error lines of a failed handshake.
class ServerTlsLog : public ServerTest {
 protected:
  int listen(WyrSrv& server) override {
    const Cert cert = CertBuilder().subject("/CN=wyr server").build();
    const std::string der = cert.der();
    return server.Listen("", 0, std::span(reinterpret_cast<const std::uint8_t*>(der.data()), der.size()),
                         cert.key().get());
  }
};

// Handshakes of garbage from forged sources, a hundred in one second: of OpenSSL's error lines
// on standard output, as of the message log's, the first ten are written and the others
// summed up. The lines of a TLS context that cannot be made are the server's own trouble:
// they are printed whole even then.
TEST_F(ServerTlsLog, OpenSslErrorLinesOfFailedHandshakesAreLimitedAndSummedUp) {
  start();
  const auto failHandshake = [&] {
    handle(*server_, EapTestClient::identity(1, "tlsuser"));
    handle(*server_, EapTestClient::tls(2, 2, 0, "GET / HTTP/1.0\r\n\r\n"));
  };
  testing::internal::CaptureStdout();
  failHandshake();
  const std::string first = testing::internal::GetCapturedStdout();
  const std::size_t perHandshake = occurrences(first, ":http request:");
  ASSERT_GE(perHandshake, 1u) << first;
  ASSERT_LT(perHandshake, WyrLogLimiter::linesPerSecond) << first;

  constexpr std::size_t handshakes = 100;
  testing::internal::CaptureStdout();
  for (std::size_t i = 1; i < handshakes; ++i) failHandshake();
  const std::string garbage = "no certificate";
  for (int i = 0; i < 3; ++i) {
    server_->CreateTlsContext(std::span(reinterpret_cast<const std::uint8_t*>(garbage.data()), garbage.size()), nullptr);
  }
  const std::string console = testing::internal::GetCapturedStdout();
  const std::size_t handshakeLines = occurrences(console, ":http request:");
  EXPECT_EQ(handshakeLines + perHandshake, WyrLogLimiter::linesPerSecond) << console;
  EXPECT_GE(occurrences(console, ":error:") - handshakeLines, 3u) << console;
  EXPECT_EQ(occurrences(messageLog(), "EAP-TLS Error http request\n"), WyrLogLimiter::linesPerSecond);

  now_ += WyrLogLimiter::summarySeconds;
  server_->WriteLogSummary();
  EXPECT_EQ(occurrences(messageLog(), qel::format("Log lines not written in the last 60 s: %zu EAP-TLS failed, %zu "
                                                  "OpenSSL error line\n",
                                                  handshakes - WyrLogLimiter::linesPerSecond,
                                                  handshakes * perHandshake - WyrLogLimiter::linesPerSecond)),
            1u)
      << messageLog();
}

TEST_F(ServerLog, ControlCharactersOfUserNamesAreEscaped) {
  LoopbackSocket receiver;
  ASSERT_TRUE(receiver.bound());
  start(defaultUsers, [&](WyrSrv& server) {
    server.SetSyslog(messagesTo(receiver.port(), 4));
    server.SetLogToConsole(true);
  });
  EapTestClient client(port_);
  testing::internal::CaptureStdout();
  // C0 controls, CSI as a UTF-8 C1 control, a right-to-left override.
  const std::string name = "evil\r\n2024-01-01 00:00:00 User [abc] ok\x1b[2J\xc2\x9b" "2J\xe2\x80\xae" "cba";
  ASSERT_TRUE(client.exchange(EapTestClient::identity(3, name)));
  const std::string escaped =
      "evil\\x0d\\x0a2024-01-01 00:00:00 User [abc] ok\\x1b[2J\\xc2\\x9b" "2J\\xe2\\x80\\xae" "cba";
  EXPECT_EQ(receiver.receive(), "<33>User [" + escaped + "] not found");
  settle();
  const std::string console = testing::internal::GetCapturedStdout();
  EXPECT_NE(console.find("\nUser [" + escaped + "] not found\n"), std::string::npos) << console;
  EXPECT_EQ(messages(messageLog()), std::vector<std::string>{"User [" + escaped + "] not found"});
}

}  // namespace
}  // namespace qel::test
