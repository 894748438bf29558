/*
 * Tests IpcPipe over Unix SEQPACKET sockets in both roles: a server whose MasterLoop runs on its
 * own thread and hands each request to a Recorder, which answers on the same pipe, and clients
 * that Send and then Recv on one connection. RunningServer ties a server pipe to its Recorder and
 * loop thread, and its stop calls Close and then joins, so the loop has to end on Close. Where a
 * test needs a peer that misbehaves, rawListener provides a plain listening socket and frameHeader
 * builds the 4-byte length that goes in its own message ahead of each payload. The fixture points
 * IpcPipe's default directory at a fresh temporary directory for each test, so the socket names
 * given to Init resolve there.
 */
#include "util/IpcPipe.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pal/SecurityAttributes.h"
#include "pal/UniqueFd.h"
#include "pal/WinError.h"
#include "support/ForkedChild.h"
#include "support/RunInChild.h"
#include "support/TempDir.h"

namespace {

using qel::IpcPipe;
using Bytes = std::vector<std::uint8_t>;

// Copies the characters of text as bytes, without a terminating zero.
Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Log lines arrive from the server's loop thread while the test thread reads them, so every access
// to lines_ takes the mutex.
class Recorder : public qel::IpcInterface::IpcCallback {
 public:
  void writeTransportLog(int level, const std::string& text) override {
    std::lock_guard lock(mutex_);
    // Each line is the level, one space and the text, for example "1 IpcPipe::Init: ...", and some
    // tests compare it whole.
    lines_.push_back(std::to_string(level) + " " + text);
  }
  // The server's owner: answers every request on the same pipe.
  void dataRcvd(const Bytes& data) override {
    // The answer is always 10 bytes longer than the request: "first request 0" (15 bytes) is
    // answered with 25 bytes, which the clients' Recv checks.
    Bytes answer = bytes("answer to ");
    answer.insert(answer.end(), data.begin(), data.end());
    pipe->Send(answer, 5);
  }
  // Returns a copy taken under the lock, so callers can iterate it while the loop thread keeps
  // logging.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  int count(const std::string& part) const {
    int n = 0;
    // Counts lines that contain part, not occurrences: a line holding part twice counts once.
    for (const std::string& line : lines()) n += line.find(part) != std::string::npos ? 1 : 0;
    return n;
  }

  // dataRcvd dereferences this without a check, so it must be set before any message arrives;
  // RunningServer sets it before Init.
  IpcPipe* pipe = nullptr;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A server end running its loop on a thread, stopped by Close from the test's thread.
struct RunningServer {
  // The callback's pipe and the peer uid are set before Init, and the loop thread starts only when
  // Init succeeds; the default peer is this process's effective uid, so clients in the test
  // process are accepted.
  explicit RunningServer(const std::string& name, uid_t peer = ::geteuid()) {
    recorder.pipe = &pipe;
    pipe.setPeerUid(peer);
    initialised = pipe.Init(name);
    // loopResult is written by the loop thread and read by the test only after stop has joined it.
    if (initialised) loop = std::thread([this] { loopResult = pipe.MasterLoop(); });
  }
  ~RunningServer() { stop(); }
  // stop may run twice, explicitly and from the destructor; after the first join the thread is no
  // longer joinable, so it is joined only once.
  void stop() {
    pipe.Close();
    if (loop.joinable()) loop.join();
  }

  // Declared before pipe, which keeps its address: the recorder is built first and destroyed last.
  Recorder recorder;
  IpcPipe pipe{true, &recorder};
  bool initialised = false;
  bool loopResult = false;
  std::thread loop;
};

// A plain SEQPACKET listener in the test's place, to script what the peer of a client sends.
qel::UniqueFd rawListener(const std::string& path) {
  // Returns an empty UniqueFd when bind or listen fails, which callers check with ASSERT_TRUE; the
  // backlog of 1 keeps the queue of waiting connections short, so the full-queue test can fill it.
  qel::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  // bind fails on a path that already exists, so callers that reuse a name unlink it first.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd.get(), 1) != 0) {
    return {};
  }
  return fd;
}

// Lowest byte first: 10 gives {10, 0, 0, 0} and 64 * 1024 + 1 gives {1, 0, 1, 0}.
Bytes frameHeader(std::uint32_t length) {
  return {static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
          static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
}

class IpcPipeTest : public ::testing::Test {
 protected:
  // Resolves pipe names inside this test's directory; TearDown clears the default again so no
  // later test uses this directory.
  void SetUp() override { IpcPipe::setDefaultDirectory(dir.path()); }
  void TearDown() override { IpcPipe::setDefaultDirectory(""); }

  qel::test::TempDir dir;
};

TEST_F(IpcPipeTest, ClientsGetEveryAnswerOnOneConnectionAndTheServerTakesTheNextClient) {
  RunningServer server("QELPKI_IPC_TOSERVICE");
  ASSERT_TRUE(server.initialised);
  struct stat status {};
  ASSERT_EQ(::stat(dir.file("QELPKI_IPC_TOSERVICE").c_str(), &status), 0);
  // Without SDDL the socket file is readable and writable by its owner only.
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  for (const char* client : {"first", "second"}) {
    Recorder recorder;
    IpcPipe pipe(false, &recorder);
    ASSERT_TRUE(pipe.Init("QELPKI_IPC_TOSERVICE"));
    for (int i = 0; i < 3; ++i) {
      const std::string request = std::string(client) + " request " + std::to_string(i);
      ASSERT_EQ(pipe.Send(bytes(request), 5), static_cast<int>(request.size()));
      Bytes answer;
      // 10 is the length of "answer to ".
      ASSERT_EQ(pipe.Recv(answer, 5), static_cast<int>(request.size() + 10));
      EXPECT_EQ(answer, bytes("answer to " + request));
    }
    EXPECT_TRUE(pipe.Close());
  }
  server.stop();
  EXPECT_TRUE(server.loopResult);
  // Two clients with three requests each make six messages, all served on the same listening
  // socket.
  EXPECT_EQ(server.recorder.count("IpcPipe::MasterLoop: received a message: size="), 6);
  EXPECT_NE(::access(dir.file("QELPKI_IPC_TOSERVICE").c_str(), F_OK), 0) << "Close removes the socket file";
}

TEST_F(IpcPipeTest, AnEmptyFirstMessageIsHandedOverAndAnswered) {
  RunningServer server("QELPKI_IPC_TOSERVICE");
  ASSERT_TRUE(server.initialised);
  Recorder recorder;
  IpcPipe pipe(false, &recorder);
  ASSERT_TRUE(pipe.Init("QELPKI_IPC_TOSERVICE"));
  // An empty request still counts as a message: Send returns 0 and the server answers with just
  // "answer to " (10 bytes).
  ASSERT_EQ(pipe.Send(Bytes(), 5), 0);
  Bytes answer;
  ASSERT_EQ(pipe.Recv(answer, 5), 10);
  EXPECT_EQ(answer, bytes("answer to "));
}

TEST_F(IpcPipeTest, OnlyTheFirstInstanceServesANameAndStaleFilesAreTakenOver) {
  Recorder recorder;
  {
    IpcPipe live(true, &recorder);
    ASSERT_TRUE(live.Init("name"));
    IpcPipe second(true, &recorder);
    EXPECT_FALSE(second.Init("name"));
    // The second Init fails while the first listens, and logs at level 1; the error number is
    // compared as text.
    EXPECT_EQ(recorder.lines().back(), "1 IpcPipe::Init: CreateNamedPipe failed err=5");
    // Destroyed without Close: the socket file stays behind, and nobody listens on it.
  }
  IpcPipe successor(true, &recorder);
  // live was destroyed without Close, so its socket file remains with no listener; Init takes over
  // such a file.
  EXPECT_TRUE(successor.Init("name"));
  successor.Close();

  dir.write("regular", "not a socket");
  IpcPipe overFile(true, &recorder);
  // A regular file under the name is neither replaced nor changed.
  EXPECT_FALSE(overFile.Init("regular"));
  EXPECT_EQ(dir.read(dir.file("regular")), "not a socket");

  // Empty names, absolute paths, parent references and empty path components are all refused.
  for (const char* bad : {"", "/abs", "../up", "a/../b", "a//b"}) {
    IpcPipe pipe(true, &recorder);
    EXPECT_FALSE(pipe.Init(bad)) << bad;
  }
}

TEST_F(IpcPipeTest, SddlSetsTheSocketFileModeAndInvalidTextCreatesNothing) {
  Recorder recorder;
  IpcPipe open(true, &recorder);
  ASSERT_TRUE(open.InitWithSddl("open", "D:(A;;GA;;;AU)"));
  qel::SecurityAttributes expected;
  expected.setFromSddl("D:(A;;GA;;;AU)");
  struct stat status {};
  ASSERT_EQ(::stat(dir.file("open").c_str(), &status), 0);
  // The mode must be what SecurityAttributes derives from the same SDDL text, compared in the
  // permission bits only.
  EXPECT_EQ(status.st_mode & 0777, expected.mode() & 0777);

  IpcPipe invalid(true, &recorder);
  EXPECT_FALSE(invalid.InitWithSddl("invalid", "D:(nonsense"));
  // Invalid SDDL fails before the socket file is created.
  EXPECT_NE(::access(dir.file("invalid").c_str(), F_OK), 0);
}

// The directory of a server's socket may belong to its peer (a user's directory of pipes,
// served by root): a link that takes the socket's place while it is made must not pass the
// socket's mode on to what it points at.
TEST_F(IpcPipeTest, ALinkSwappedInForTheSocketFileKeepsItsTargetsMode) {
  const std::string target = dir.file("target");
  dir.write("target", "a file of the system");
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  std::atomic<bool> done{false};
  // The swapper keeps a symlink to target ready and, as soon as the name "raced" is a socket,
  // renames the link over it, so the socket path becomes a link to target between creation and the
  // setting of its mode.
  std::thread swapper([&] {
    const std::string link = dir.file("link");
    const std::string raced = dir.file("raced");
    while (!done) {
      ::symlink(target.c_str(), link.c_str());
      struct stat status {};
      if (::lstat(raced.c_str(), &status) == 0 && S_ISSOCK(status.st_mode)) ::rename(link.c_str(), raced.c_str());
    }
  });
  // Up to 20000 attempts; the loop stops early once target is gone or its mode is no longer 0640,
  // and the assertions after it report that.
  for (int i = 0; i < 20000; ++i) {
    ::unlink(dir.file("raced").c_str());  // a link a late swap left
    IpcPipe pipe(true, nullptr);
    if (pipe.InitWithSddl("raced", "D:(A;;GA;;;AU)")) pipe.Close();
    struct stat status {};
    if (::stat(target.c_str(), &status) != 0 || (status.st_mode & 0777) != 0640) break;
  }
  // done has to be set before the join, or the swapper would never leave its loop.
  done = true;
  swapper.join();
  struct stat status {};
  ASSERT_EQ(::stat(target.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0640u);
}

// Frames a scripted server sends to a client's Recv, and what Recv makes of them.
struct FrameCase {
  const char* what;
  std::vector<Bytes> messages;  // the answer to the first call; none: the server ends the connection
  // What Recv returns: -1 for a failure, otherwise the number of payload bytes, which are compared
  // with the first bytes of payload.
  int expected;
  // The lastError expected when Recv fails; unused when expected is not negative.
  qel::WinErrorCode error;
};

// The server answers two more calls after the first. A later call gets its own answer or fails:
// after a frame the client could not read whole, what is left of it (or the next frame) must
// never pass for the answer to another call.
TEST_F(IpcPipeTest, ClientReadsOnlyWellFormedFramesOfAllowedSize) {
  // Each case uses a fresh listener and client, so one case's leftover bytes cannot reach the
  // next.
  const Bytes payload = bytes("0123456789");
  Bytes header10 = frameHeader(10);
  // Header and payload in a single 14-byte message; the client wants the 4-byte header as a
  // message of its own.
  Bytes longHeader = header10;
  longHeader.insert(longHeader.end(), payload.begin(), payload.end());
  // Recv returns a payload shorter than announced as it is, 6 bytes with success; anything that
  // overruns the expected size fails with moreData; a 3-byte header, a length above 64 KiB or
  // 0xFFFFFFFF fails with invalidData; a connection closed with no reply fails with brokenPipe.
  const std::vector<FrameCase> cases = {
      {"a whole message", {header10, payload}, 10, qel::winerr::success},
      {"a payload shorter than announced", {header10, bytes("012345")}, 6, qel::winerr::success},
      {"a first message longer than 4 bytes", {longHeader}, -1, qel::winerr::moreData},
      {"a first message longer than 4 bytes, then a payload", {Bytes{10, 0, 0, 0, 0}, payload}, -1,
       qel::winerr::moreData},
      {"a payload longer than announced", {header10, bytes("0123456789AB")}, -1, qel::winerr::moreData},
      {"a first message of 3 bytes", {Bytes{10, 0, 0}}, -1, qel::winerr::invalidData},
      {"a first message of 3 bytes, then a payload", {Bytes{10, 0, 0}, payload}, -1, qel::winerr::invalidData},
      {"a length above the maximum, then a payload", {frameHeader(64 * 1024 + 1), payload}, -1,
       qel::winerr::invalidData},
      {"a length of 4 GiB - 1", {frameHeader(0xFFFFFFFF)}, -1, qel::winerr::invalidData},
      {"the end of the connection", {}, -1, qel::winerr::brokenPipe},
  };
  const std::vector<std::string> laterAnswers = {"second", "third"};
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(dir.file("scripted").c_str());
    // Unlinked first because bind fails on the file the previous case left behind.
    qel::UniqueFd listener = rawListener(dir.file("scripted"));
    ASSERT_TRUE(listener);
    Recorder recorder;
    IpcPipe pipe(false, &recorder);
    // With this maximum, 64 * 1024 + 1 is one byte above the allowed length.
    pipe.setMaxMessageSize(64 * 1024);
    ASSERT_TRUE(pipe.Init("scripted"));
    // Send can succeed before accept because the connection waits in the listener's queue.
    ASSERT_EQ(pipe.Send(bytes("hello"), 0), 5);
    const qel::UniqueFd peer(::accept(listener.get(), nullptr, nullptr));
    listener.reset();  // one connection only: a client that drops it cannot call again
    std::uint8_t request[16];
    // The request arrives as two messages: the 4-byte header, then the 5 bytes of "hello".
    ASSERT_EQ(::recv(peer.get(), request, sizeof(request), 0), 4);
    ASSERT_EQ(::recv(peer.get(), request, sizeof(request), 0), 5);
    // After the case's own messages come framed answers for the second and third calls; none are
    // added when the case ends the connection.
    std::vector<Bytes> script = c.messages;
    for (const std::string& answer : laterAnswers) {
      if (c.messages.empty()) break;
      script.push_back(frameHeader(static_cast<std::uint32_t>(answer.size())));
      script.push_back(bytes(answer));
    }
    for (const Bytes& message : script) {
      ASSERT_EQ(::send(peer.get(), message.data(), message.size(), 0), static_cast<ssize_t>(message.size()));
    }
    ::shutdown(peer.get(), SHUT_WR);  // nothing more comes: a read beyond the script ends

    Bytes received;
    // Recv is called with a timeout of 0.
    EXPECT_EQ(pipe.Recv(received, 0), c.expected);
    if (c.expected < 0) {
      EXPECT_EQ(qel::lastError(), c.error);
    } else {
      EXPECT_EQ(received, Bytes(payload.begin(), payload.begin() + c.expected));
    }
    for (const std::string& answer : laterAnswers) {
      Bytes later;
      // When Send fails, Recv is not tried and the call counts as -1.
      const int got = pipe.Send(bytes(answer), 0) < 0 ? -1 : pipe.Recv(later, 0);
      // A well-formed first answer leaves the connection in step, so each later call gets its own
      // answer; after a failure every later call must fail, since the listener is gone and no new
      // connection can be made.
      if (c.expected >= 0) {
        EXPECT_EQ(got, static_cast<int>(answer.size())) << "call " << answer;
        EXPECT_EQ(later, bytes(answer)) << "call " << answer;
      } else {
        EXPECT_EQ(got, -1) << "call " << answer << " got " << std::string(later.begin(), later.end());
      }
    }
  }
}

TEST_F(IpcPipeTest, SendWithTimeoutZeroMakesOneOpenAttempt) {
  Recorder recorder;
  IpcPipe pipe(false, &recorder);
  ASSERT_TRUE(pipe.Init("nobody-serves"));
  // With timeout 0 the client tries to open once, fails with fileNotFound and logs exactly one
  // line at level 5.
  EXPECT_EQ(pipe.Send(bytes("x"), 0), -1);
  EXPECT_EQ(qel::lastError(), qel::winerr::fileNotFound);
  EXPECT_EQ(recorder.lines(), std::vector<std::string>{"5 IpcPipe::openPipe: CreateFile failed timeout=0 err=2"});

  Bytes data;
  // A client that never connected fails at once with invalidHandle instead of waiting the 3 given.
  EXPECT_EQ(pipe.Recv(data, 3), -1) << "no connection: nothing to read, no retry";
  EXPECT_EQ(qel::lastError(), qel::winerr::invalidHandle);
}

TEST_F(IpcPipeTest, CloseFromAnotherThreadEndsABlockedReceive) {
  // The listener's side never writes, so the reader's Recv with timeout -1 would block until
  // Close.
  const qel::UniqueFd listener = rawListener(dir.file("silent"));
  ASSERT_TRUE(listener);
  Recorder recorder;
  IpcPipe pipe(false, &recorder);
  ASSERT_TRUE(pipe.Init("silent"));
  ASSERT_EQ(pipe.Send(bytes("ping"), 0), 4);
  const qel::UniqueFd peer(::accept(listener.get(), nullptr, nullptr));
  int result = 0;
  std::thread reader([&] {
    Bytes data;
    // result is written by the reader and read only after the join.
    result = pipe.Recv(data, -1);
  });
  EXPECT_TRUE(pipe.Close());
  reader.join();
  EXPECT_EQ(result, -1);
  // After Close, Send does not open a new connection, even with timeout -1.
  EXPECT_EQ(pipe.Send(bytes("after close"), -1), -1) << "a closed pipe never reconnects";

  IpcPipe neverOpened(false, &recorder);
  // Close on a pipe that never opened succeeds and still marks it as stopped.
  EXPECT_TRUE(neverOpened.Close());
  EXPECT_TRUE(neverOpened.stopRequested());
}

// A socket that takes no connection (its queue of waiting connections is full, as a peer that
// never accepts can make it) holds neither a client's open beyond its timeout nor the check
// whether a name is served.
TEST_F(IpcPipeTest, AServerThatAcceptsNoConnectionHoldsNobodyBeyondTheTimeout) {
  using namespace std::chrono_literals;
  // Each case must return within 5 s although the listener never accepts: Send with timeout 1
  // fails with pipeBusy, and isServed still counts a full queue as served.
  const struct {
    const char* what;
    std::function<bool()> call;
    bool expected;
  } cases[] = {
      {"a client's first send", [] {
         IpcPipe pipe(false, nullptr);
         return pipe.Init("full") && pipe.Send(bytes("PIN"), 1) == -1 && qel::lastError() == qel::winerr::pipeBusy;
       }, true},
      {"whether the name is served", [this] { return IpcPipe::isServed(dir.file("full")); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(dir.file("full").c_str());
    qel::UniqueFd listener = rawListener(dir.file("full"));
    ASSERT_TRUE(listener);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, dir.file("full").c_str());
    std::vector<qel::UniqueFd> waiting;
    // Non-blocking connects fill the listener's queue; the first one refused with EAGAIN shows it
    // is full, so any further connect would wait.
    for (;;) {
      qel::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0));
      ASSERT_TRUE(fd);
      if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ASSERT_EQ(errno, EAGAIN);
        break;
      }
      waiting.push_back(std::move(fd));
    }
    // Run on its own thread so the test can bound the wait.
    auto result = std::async(std::launch::async, c.call);
    if (result.wait_for(5s) != std::future_status::ready) {
      ADD_FAILURE() << "still waiting after 5 s";
      // Closing the listener makes the waiting connect fail, so get() returns instead of hanging
      // the test.
      listener.reset();  // lets the waiting connect go
    }
    EXPECT_EQ(result.get(), c.expected);
  }
}

// A peer of another user, or another process of the expected user, is refused at either end.
TEST_F(IpcPipeTest, PeersOfAnotherUserOrProcessAreRefusedOnBothEnds) {
  // A uid 4242 above the test's own stands for another user; the parent's pid stands for another
  // process of the same user.
  const struct {
    const char* name;
    uid_t uid;
    pid_t pid;  // 0: any process
  } strangers[] = {
      {"another user", ::geteuid() + 4242, 0},
      {"another process", ::geteuid(), ::getppid()},
  };
  for (const auto& stranger : strangers) {
    SCOPED_TRACE(stranger.name);
    {
      // The server expects the stranger, so it refuses this process as a client.
      RunningServer server("expects-stranger", stranger.uid);
      server.pipe.setPeerPid(stranger.pid);
      ASSERT_TRUE(server.initialised);
      Recorder recorder;
      IpcPipe client(false, &recorder);
      ASSERT_TRUE(client.Init("expects-stranger"));
      // The request may reach the socket before the check cuts the connection, but no answer comes.
      const int sent = client.Send(bytes("secret"), 1);
      Bytes answer;
      // Either Send or Recv must fail.
      EXPECT_TRUE(sent == -1 || client.Recv(answer, 1) == -1);
      server.stop();
      // Exactly one refusal is logged and no message is handed over.
      EXPECT_EQ(server.recorder.count("IpcPipe::MasterLoop: refused a peer of user"), 1);
      EXPECT_EQ(server.recorder.count("received a message"), 0);
    }
    {
      // Here the server runs as the expected user of this process but the client expects the
      // stranger, so the client refuses the server.
      RunningServer server("serves-me");
      ASSERT_TRUE(server.initialised);
      Recorder recorder;
      IpcPipe client(false, &recorder);
      client.setPeerUid(stranger.uid);
      client.setPeerPid(stranger.pid);
      ASSERT_TRUE(client.Init("serves-me"));
      // The refusal ends Send at once with accessDenied, although timeout -1 would allow retries.
      EXPECT_EQ(client.Send(bytes("PIN 1234"), -1), -1) << "no retry against a server of the wrong peer";
      EXPECT_EQ(qel::lastError(), qel::winerr::accessDenied);
      EXPECT_EQ(recorder.count("IpcPipe::openPipe: refused a peer of user"), 1);
      server.stop();
      EXPECT_EQ(server.recorder.count("received a message"), 0) << "nothing was sent to it";
    }
  }
  // The expected process is served.
  RunningServer server("serves-this-process");
  // With both ends expecting this very process, "hi" is answered with "answer to hi", 12 bytes.
  server.pipe.setPeerPid(::getpid());
  ASSERT_TRUE(server.initialised);
  IpcPipe client(false, nullptr);
  client.setPeerPid(::getpid());
  Bytes answer;
  ASSERT_TRUE(client.Init("serves-this-process"));
  EXPECT_EQ(client.Send(bytes("hi"), 1), 2);
  EXPECT_EQ(client.Recv(answer, 1), 12);
}

// A server of one connection ends when its client goes, and only then.
TEST_F(IpcPipeTest, AOneConnectionServerEndsWithItsClientsConnection) {
  RunningServer server("one");
  server.pipe.setOneConnection(true);
  ASSERT_TRUE(server.initialised);
  {
    IpcPipe client(false, nullptr);
    ASSERT_TRUE(client.Init("one"));
    for (const char* request : {"first", "second"}) {
      Bytes answer;
      ASSERT_EQ(client.Send(bytes(request), 5), static_cast<int>(std::strlen(request)));
      ASSERT_GT(client.Recv(answer, 5), 0);
    }
    EXPECT_FALSE(server.pipe.stopRequested()) << "it serves the connection while it lasts";
    client.Close();
  }
  // The loop ends without Close once the client leaves; it is joined here, and the destructor's
  // stop then finds nothing to join.
  ASSERT_TRUE(server.loop.joinable());
  server.loop.join();
  EXPECT_TRUE(server.loopResult);
  EXPECT_TRUE(server.pipe.stopRequested());
  IpcPipe late(false, nullptr);
  ASSERT_TRUE(late.Init("one"));
  // After the loop ended nothing listens on the name, so a single open attempt fails.
  EXPECT_EQ(late.Send(bytes("late"), 0), -1) << "nobody listens any more";
}

TEST_F(IpcPipeTest, AnotherRealUserIsServedOnlyWhenExpected) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  // Lets the dropped-privilege client reach the socket inside the test directory.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  // When root is expected, the client running as nobody is refused and returns 1; when nobody is
  // expected, it is served and returns 0.
  for (const bool expected : {false, true}) {
    SCOPED_TRACE(expected ? "nobody expected" : "root expected");
    // The client is forked before the server's threads start, and runs once they serve.
    qel::test::ForkedChild client(
        [] {
          // 2 keeps a failure to drop privileges apart from a refused connection, 1.
          if (!qel::test::dropRoot()) return 2;
          IpcPipe pipe(false, nullptr);
          // The client expects a server run by uid 0.
          pipe.setPeerUid(0);
          Bytes answer;
          return pipe.Init("shared") && pipe.Send(bytes("hi"), 1) == 2 && pipe.Recv(answer, 1) > 0 ? 0 : 1;
        },
        qel::test::ForkedChild::Start::onRelease);
    RunningServer server("shared", expected ? nobody->pw_uid : 0);
    ASSERT_TRUE(server.initialised);
    // The socket file is opened to all users, so only the peer check decides.
    ASSERT_EQ(::chmod(dir.file("shared").c_str(), 0666), 0);
    client.release();
    EXPECT_EQ(client.finish(), expected ? 0 : 1);
  }
}

}  // namespace
