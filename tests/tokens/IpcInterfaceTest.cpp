// The service's side of the IPC bridge against a dispatcher played by the test (session -2
// starts no process; the pipe instances are this process's): what each call sends, what its
// answer does, what a failure leaves for the caller, the calls the dispatcher makes, and
// failed transports.
#include "pki/interfaces/IpcInterface.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "asn1/Mif.h"
#include "pal/PathInfo.h"
#include "pki/PaddingParams.h"
#include "pki/PkiErrors.h"
#include "pki/QelPkiSession.h"
#include "pki/interfaces/IpcMessage.h"
#include "support/PkiTestManager.h"
#include "support/SessionsOfUser.h"
#include "support/Raised.h"
#include "support/TempDir.h"
#include "util/IpcPipe.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using qel::IpcPipe;
using qel::test::PkiTestManager;
using qel::test::TempDir;
namespace item = PKIIPC_DATA;

// The text's bytes without a terminating zero.
Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }
// Little-endian, the order the int items are compared in: 0x01020304 gives 04 03 02 01, and -1
// gives FF FF FF FF through the unsigned cast.
Bytes le32(std::int32_t value) {
  const auto v = static_cast<std::uint32_t>(value);
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}
Bytes valueOf(const Mif& mif, std::uint16_t oid) {
  Bytes value;
  // An absent item reads as "(missing)", so absence compares as a value; the SignHash case expects
  // exactly this for PADDING.
  return mif.TryGetBin(oid, value) ? value : bytes("(missing)");
}
Mif mifOf(const Bytes& data) { return Mif(data.data(), static_cast<std::uint32_t>(data.size())); }

// The dispatcher's pipe QELPKI_IPC_TOUSER, served on a thread: records every call and
// answers it as the test says (RESULT 1 by default). An answer function that returns false
// hangs up instead.
class FakeDispatcher : public qel::IpcInterface::IpcCallback {
 public:
  using Answer = std::function<bool(const Mif& request, Mif& answer)>;

  // The pipe instance of dispatcher process, in the directory of user owner.
  explicit FakeDispatcher(uid_t owner = ::geteuid(), pid_t process = ::getpid()) {
    ::mkdir((IpcPipe::defaultDirectory() + "/" + std::to_string(owner)).c_str(), 0700);
    // The per-user directory is made first; mkdir failing because it exists is ignored. The loop
    // thread starts only if Init succeeded, which the destructor's joinable check allows for.
    if (pipe_.Init(ipcPipeInstance(ipcPipeToUser, owner, process))) {
      loop_ = std::thread([this] { pipe_.MasterLoop(); });
    }
  }
  ~FakeDispatcher() override {
    // Close comes before join so the loop thread can leave MasterLoop.
    pipe_.Close();
    if (loop_.joinable()) loop_.join();
  }

  void answerWith(Answer answer) {
    std::lock_guard lock(mutex_);
    // dataRcvd reads the answer on the loop thread, so it is swapped under the mutex.
    answer_ = std::move(answer);
  }
  std::vector<Bytes> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // The FUNCTION_NR of each recorded call, in the order received.
  std::vector<int> functions() const {
    std::vector<int> numbers;
    for (const Bytes& call : calls()) numbers.push_back(mifOf(call).GetInt(item::FUNCTION_NR));
    return numbers;
  }
  Mif lastCall() const {
    const auto all = calls();
    // An empty Mif when nothing was called.
    return all.empty() ? Mif() : mifOf(all.back());
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

  void writeTransportLog(int, const std::string&) override {}
  void dataRcvd(const Bytes& data) override {
    // The call is recorded and the answer copied under the lock, then run outside it. An answer
    // that blocks, as in the end-of-use test, then leaves calls() and answerWith usable from other
    // threads.
    Answer answer;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(data);
      answer = answer_;
    }
    Mif reply;
    // An answer returning false closes the pipe without a reply, so the service sees a hang-up.
    if (!answer(mifOf(data), reply)) {
      pipe_.Close();
      return;
    }
    // The end marker closes the block before it is sent.
    reply.AddEnd();
    pipe_.Send(reply.Data(), reply.Length(), 5);
  }

  static bool success(const Mif&, Mif& answer) { return answer.AddInt(item::RESULT, 1); }

 private:
  // Built with true, the side that runs MasterLoop; the service-side pipes in these tests use
  // false.
  IpcPipe pipe_{true, this};
  std::thread loop_;
  mutable std::mutex mutex_;
  Answer answer_ = success;
  std::vector<Bytes> calls_;
};

// By default the session is noDispatcherSession, so no process starts. The tests that start a
// program pass -1 or 7.
Mif config(int media, int session = IpcInterface::noDispatcherSession) {
  Mif block;
  block.AddInt(QELPKI_CFG_IPC_MEDIA, media);
  block.AddInt(QELPKI_CFG_IPC_SESSIONID, session);
  return block;
}

// Media 1 with its name and two numbers; Init forwards all four items to the dispatcher.
Mif pkcs12Config(int session = IpcInterface::noDispatcherSession) {
  Mif block = config(1, session);
  block.AddStr(QELPKI_CFG_IPC_INITTEXT, "token.p12");
  block.AddInt(QELPKI_CFG_IPC_INITNUMBER1, 3);
  block.AddInt(QELPKI_CFG_IPC_INITNUMBER2, 4);
  return block;
}

int init(IpcInterface& ipc, const Mif& block, int* err) {
  return ipc.Init(reinterpret_cast<const char*>(block.Data()), static_cast<int>(block.Length()), 0, err);
}

// An interface in a session of its own, whose error text the test reads.
struct IpcSession {
  // ipc is declared before session, so it binds to the interface while interface still owns it.
  // Then ownership moves into the session, and ipc stays valid as long as session lives.
  explicit IpcSession(QelPkiInterfacePtr<IpcInterface> interface)
      : ipc(*interface), session(QelPkiInterfacePtr<>(interface.release())) {}
  IpcInterface* operator->() { return &ipc; }
  std::string errorText() const { return session.GetErrorText(); }

  IpcInterface& ipc;
  QelPkiSession session;
};

class IpcInterfaceTest : public ::testing::Test {
 protected:
  // Pipes go into the temporary directory; the destructor resets the default so later tests do not
  // use a removed directory.
  IpcInterfaceTest() { IpcPipe::setDefaultDirectory(dir_.path()); }
  ~IpcInterfaceTest() override { IpcPipe::setDefaultDirectory(""); }

  static QelPkiInterfacePtr<IpcInterface> makeInterface() {
    auto ipc = MakeQelPkiInterface<IpcInterface>();
    // A short call timeout keeps tests that expect no answer brief.
    ipc->setCallTimeout(1);
    return ipc;
  }
  static std::unique_ptr<IpcSession> makeSession() { return std::make_unique<IpcSession>(makeInterface()); }

  TempDir dir_;
  PkiTestManager manager_;
};

TEST_F(IpcInterfaceTest, InitSendsTheMediaItemsOrRefusesWithoutCallingTheDispatcher) {
  struct Case {
    const char* name;
    std::function<Mif()> block;
    int result;
    int err;
    std::vector<std::pair<std::uint16_t, Bytes>> items;  // of function 1; empty: none is sent
    std::string logLine;
    std::string errorText;  // the session's
    FakeDispatcher::Answer answer = FakeDispatcher::success;
  };
  // Media 5 requires INITDATA, and sends it as given.
  const auto withInitData = [] {
    Mif block = config(5);
    block.AddBin(QELPKI_CFG_IPC_INITDATA, bytes("\x01\x02\x03"));
    return block;
  };
  // Media 1 without INITTEXT is refused before anything is sent.
  const auto withoutName = [] {
    Mif block = config(1);
    block.AddInt(QELPKI_CFG_IPC_INITNUMBER1, 3);
    block.AddInt(QELPKI_CFG_IPC_INITNUMBER2, 4);
    return block;
  };
  // A block without SESSIONID is refused the same way.
  const auto withoutSession = [] {
    Mif block;
    block.AddInt(QELPKI_CFG_IPC_MEDIA, 1);
    block.AddStr(QELPKI_CFG_IPC_INITTEXT, "token.p12");
    return block;
  };
  const std::vector<Case> cases = {
      {"media 1", [] { return pkcs12Config(); }, 1, 0,
       {{item::PKI_MEDIA, le32(1)}, {item::INIT_TEXT, bytes("token.p12")}, {item::INIT_NUMBER1, le32(3)},
        {item::INIT_NUMBER2, le32(4)}}, "", ""},
      {"media 5", withInitData, 1, 0, {{item::PKI_MEDIA, le32(5)}, {item::INIT_DATA, bytes("\x01\x02\x03")}}, "",
       ""},
      {"media 5 without its block", [] { return config(5); }, 0, qel::pki::errIpcInitParameter, {},
       "1: IPC Init: internal error, missing parameter: GetBinPtr: failed to get QELPKI_CFG_IPC_INITDATA [OID:123]",
       "IPC: Init parameter missing!"},
      {"media 1 without its name", withoutName, 0, qel::pki::errIpcInitParameter, {}, "",
       "IPC: Init parameter missing!"},
      {"no session", withoutSession, 0, qel::pki::errIpcInitParameter, {}, "", "IPC: Init parameter missing!"},
      {"media 3", [] { return config(3); }, 0, qel::pki::errIpcMediaUnsupported, {},
       "1: IPC: pki media (3) unsupported for ipc operation", "IPC: Media type not supported!"},
      {"refused by the dispatcher", [] { return pkcs12Config(); }, 0, 11, {{item::PKI_MEDIA, le32(1)}}, "",
       "PKCS#12: 100% not found (%s)\\x0aforged",
       [](const Mif&, Mif& answer) {
         // Each Add must succeed, and the last sets RESULT 0, so Init fails with err 11 taken from
         // ERROR_CODE.
         return answer.AddInt(item::ERROR_CODE, 11) &&
                answer.AddStr(item::ERROR_TEXT, "PKCS#12: 100% not found (%s)\nforged") &&
                answer.AddInt(item::RESULT, 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PkiTestManager::clearLog();
    FakeDispatcher dispatcher;
    dispatcher.answerWith(c.answer);
    auto ipc = makeSession();
    int err = -1;
    EXPECT_EQ(init(ipc->ipc, c.block(), &err), c.result);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(ipc->errorText(), c.errorText) << "the dispatcher's text is taken as text, on one line";
    // Refusals made before sending leave no call at all.
    if (c.items.empty()) {
      EXPECT_TRUE(dispatcher.calls().empty());
    } else {
      ASSERT_EQ(dispatcher.functions(), std::vector<int>{ipcInit});
      const Mif call = dispatcher.lastCall();
      for (const auto& [oid, value] : c.items) EXPECT_EQ(valueOf(call, oid), value) << "item " << oid;
    }
    if (!c.logLine.empty()) {
      EXPECT_TRUE(PkiTestManager::logged(c.logLine)) << c.logLine;
    }
    // Ending the interface sends the end of use, checked only where Init had sent something.
    ipc.reset();
    if (!c.items.empty()) {
      EXPECT_EQ(dispatcher.functions().back(), ipcEndOfUse) << "the end of use goes last";
    }
  }
}

// What the caller of an operation gets.
struct Outputs {
  // The defaults are markers: err -7, value and present -1, and reader "untouched". An output the
  // call leaves alone keeps its marker.
  Bytes buffer = Bytes(64);
  int length = 64;
  int err = -7;
  int value = -1;
  int present = -1;
  char reader[64] = "untouched";
};

TEST_F(IpcInterfaceTest, OperationsSendTheirItemsAndTakeTheirAnswers) {
  FakeDispatcher dispatcher;
  auto ipc = makeSession();
  int err = -1;
  ASSERT_EQ(init(ipc->ipc, pkcs12Config(), &err), 1);
  // A second Init on the same interface returns 0 with errIpcSend.
  EXPECT_EQ(init(ipc->ipc, pkcs12Config(), &err), 0) << "once per interface";
  EXPECT_EQ(err, qel::pki::errIpcSend);
  // The Init call is cleared so each case sees only its own call.
  dispatcher.clear();

  PaddingParams pss;
  pss.SetPadding(PaddingParams::pss);
  pss.SetHashId(PaddingParams::sha256);
  Mif pssBlock;
  // The PSS parameters are written into a Mif, and its bytes are compared with the PADDING item
  // sent.
  pss.WriteTo(pssBlock);
  const Bytes pssBytes(pssBlock.Data(), pssBlock.Data() + pssBlock.Length());
  const auto in = [](const char* text) { return reinterpret_cast<const std::uint8_t*>(text); };

  struct Case {
    const char* name;
    int function;
    bool passesErr;
    std::function<int(IpcInterface&, Outputs&)> run;
    std::vector<std::pair<std::uint16_t, Bytes>> items;
    // passesErr marks the operations that hand the dispatcher's code to their err.
    std::uint16_t output;  // the answer's output item: bytes, or an int / text for the two queries
  };
  const std::vector<Case> cases = {
      {"GetInfo", 13, false, [](IpcInterface& i, Outputs& o) { return i.GetInfo(101, 2, o.buffer.data(), &o.length); },
       {{item::TYPE, le32(101)}, {item::CERT_NR, le32(2)}, {item::RESULT_ROOM, le32(64)}}, item::RESULT_DATA},
      {"IsCardInserted", 15, false, [](IpcInterface& i, Outputs& o) { return i.IsCardInserted(&o.present, o.reader); },
       {}, item::CARD_PRESENT},
      {"Logout", 17, true, [](IpcInterface& i, Outputs& o) { return i.Logout(3, &o.err); }, {{item::CERT_NR, le32(3)}},
       0},
      {"CheckPin", 18, true, [](IpcInterface& i, Outputs& o) { return i.CheckPin(3, "1234", &o.err); },
       {{item::CERT_NR, le32(3)}, {item::PIN_DATA, bytes("1234")}}, 0},
      {"IsEnterPin", 23, false, [](IpcInterface& i, Outputs& o) { return i.IsEnterPin(3, &o.value); },
       {{item::CERT_NR, le32(3)}}, item::ENTER_PIN},
      {"GetCert", 25, false, [](IpcInterface& i, Outputs& o) { return i.GetCert(3, o.buffer.data(), &o.length); },
       {{item::CERT_NR, le32(3)}, {item::CERT_ROOM, le32(64)}}, item::CERT_DATA},
      {"GetIssuerCert", 26, false,
       [&](IpcInterface& i, Outputs& o) { return i.GetIssuerCert(in("cert"), 4, o.buffer.data(), &o.length); },
       {{item::CERT_DATA, bytes("cert")}, {item::ISSUER_ROOM, le32(64)}}, item::ISSUERCERT_DATA},
      {"RsaPrivateEncrypt", 28, true,
       [&](IpcInterface& i, Outputs& o) {
         return i.RsaPrivateEncrypt(3, in("hash"), 4, o.buffer.data(), &o.length, &o.err);
       },
       {{item::CERT_NR, le32(3)}, {item::HASH_DATA, bytes("hash")}, {item::SIGNATURE_ROOM, le32(64)}},
       item::SIGNATURE_DATA},
      {"RsaPrivateDecrypt", 29, true,
       [&](IpcInterface& i, Outputs& o) {
         return i.RsaPrivateDecrypt(3, in("sig"), 3, &pss, o.buffer.data(), &o.length, &o.err);
       },
       {{item::CERT_NR, le32(3)}, {item::SIGNATURE_DATA, bytes("sig")}, {item::PADDING, pssBytes},
        {item::HASH_ROOM, le32(64)}},
       item::HASH_DATA},
      {"SignHash", 30, true,
       [&](IpcInterface& i, Outputs& o) {
         return i.SignHash(3, in("hash"), 4, nullptr, o.buffer.data(), &o.length, &o.err);
       },
       {{item::CERT_NR, le32(3)}, {item::SIGNATURE_DATA, bytes("hash")}, {item::PADDING, bytes("(missing)")},
        {item::HASH_ROOM, le32(64)}},
       item::HASH_DATA},
      {"GetAvailableEntries", 33, false,
       [&](IpcInterface& i, Outputs& o) { return i.GetAvailableEntries(7, "conf", 4, o.buffer.data(), &o.length); },
       {{item::TYPE, le32(7)}, {item::CONFIG, bytes("conf")}, {item::RESULT_ROOM, le32(64)}}, item::RESULT_DATA},
      {"GetData", 34, true,
       [](IpcInterface& i, Outputs& o) { return i.GetData(7, 3, o.buffer.data(), &o.length, &o.err); },
       {{item::TYPE, le32(7)}, {item::CERT_NR, le32(3)}, {item::RESULT_ROOM, le32(64)}}, item::RESULT_DATA},
      {"UpdateData", 35, true, [&](IpcInterface& i, Outputs& o) { return i.UpdateData(7, 3, in("data"), 4, &o.err); },
       {{item::TYPE, le32(7)}, {item::CERT_NR, le32(3)}, {item::UPDATE_DATA, bytes("data")}}, 0},
  };
  // Builds the dispatcher's answer. With output it puts the same bytes under all five byte items,
  // so one answer fits every operation that returns bytes. The two queries get CARD_PRESENT with
  // an 80-character reader name, and ENTER_PIN.
  const auto answerWith = [&](Bytes outputBytes, bool withOutput, int result, int code, std::string text = {}) {
    dispatcher.answerWith([=](const Mif& request, Mif& answer) {
      if (!text.empty()) answer.AddStr(item::ERROR_TEXT, text);
      if (withOutput) {
        switch (request.GetInt(item::FUNCTION_NR)) {
          case ipcIsCardInserted:
            answer.AddInt(item::CARD_PRESENT, 1);
            answer.AddStr(item::READER_NAME, std::string(80, 'R'));
            break;
          case ipcIsEnterPin:
            answer.AddInt(item::ENTER_PIN, 1);
            break;
          default:
            for (const std::uint16_t oid : {item::RESULT_DATA, item::CERT_DATA, item::ISSUERCERT_DATA,
                                            item::SIGNATURE_DATA, item::HASH_DATA}) {
              answer.AddBin(oid, outputBytes);
            }
        }
      }
      if (code != 0) answer.AddInt(item::ERROR_CODE, code);
      return answer.AddInt(item::RESULT, result);
    });
  };
  // Each case runs a success, a refusal and, where it has an output, the two malformed answers.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Success: the request's items, and the output where the caller gave room for it.
    dispatcher.clear();
    answerWith(bytes("output"), true, 1, 0);
    Outputs o;
    EXPECT_EQ(c.run(ipc->ipc, o), 1);
    ASSERT_EQ(dispatcher.functions(), std::vector<int>{c.function});
    const Mif call = dispatcher.lastCall();
    for (const auto& [oid, value] : c.items) EXPECT_EQ(valueOf(call, oid), value) << "item " << oid;
    if (c.output == item::CARD_PRESENT) {
      EXPECT_EQ(o.present, 1);
      // The 80-character name is cut to 63 characters plus the terminating zero in the 64-byte
      // room.
      EXPECT_EQ(std::string(o.reader), std::string(63, 'R')) << "cut to its room";
    } else if (c.output == item::ENTER_PIN) {
      EXPECT_EQ(o.value, 1);
    } else if (c.output != 0) {
      EXPECT_EQ(o.length, 6);
      EXPECT_EQ(Bytes(o.buffer.begin(), o.buffer.begin() + 6), bytes("output"));
    }
    EXPECT_EQ(o.err, -7) << "a success without a code leaves err";

    // Refused: result 0, the dispatcher's code for the operations that report one, its
    // session's text, and no output.
    const bool bytesOutput = c.output != 0 && c.output != item::CARD_PRESENT && c.output != item::ENTER_PIN;
    // The refusal carries code 11 and a text but no output.
    answerWith(bytes("output"), false, 0, 11, "PKCS#12: Wrong PIN");
    Outputs refused;
    EXPECT_EQ(c.run(ipc->ipc, refused), 0);
    EXPECT_EQ(refused.err, c.passesErr ? 11 : -7);
    EXPECT_EQ(ipc->errorText(), "PKCS#12: Wrong PIN");
    if (bytesOutput) {
      // A refused byte output reports length 0.
      EXPECT_EQ(refused.length, 0);
    }

    // Logout, CheckPin and UpdateData have no output, so they stop here.
    if (c.output == 0) continue;
    // An answer without its output, or with more than the caller has room for, raises.
    answerWith(bytes("output"), false, 1, 0);
    Outputs missing;
    // A success without its output item raises a MifError naming the item's number, and the
    // session's text says there was no answer.
    EXPECT_NE(qel::test::raisedText<MifError>([&] { c.run(ipc->ipc, missing); })
                  .find("[OID:" + std::to_string(c.output) + "]"),
              std::string::npos);
    EXPECT_EQ(ipc->errorText(), "IPC: No answer from the dispatcher!");
    if (!bytesOutput) continue;
    EXPECT_EQ(missing.length, 0);
    // 65 bytes against 64 bytes of room raise as if the item were missing, naming its number, and
    // leave length 0.
    answerWith(Bytes(65, 'x'), true, 1, 0);
    Outputs tooLong;
    const std::string raised = qel::test::raisedText<MifError>([&] { c.run(ipc->ipc, tooLong); });
    EXPECT_NE(raised.find("GetBin: Missing PKIIPC_DATA::"), std::string::npos) << raised;
    EXPECT_NE(raised.find("[OID:" + std::to_string(c.output) + "]"), std::string::npos) << raised;
    EXPECT_EQ(tooLong.length, 0) << "nothing was copied";
  }
}

void checkState(QelPkiSession* session, int state);
std::vector<std::pair<QelPkiSession*, int>> statesSeen;
// Keeps every state callback with its session in statesSeen.
void checkState(QelPkiSession* session, int state) { statesSeen.emplace_back(session, state); }

TEST_F(IpcInterfaceTest, AnswersTheDispatchersLogAndStateCalls) {
  FakeDispatcher dispatcher;
  auto ipc = makeInterface();
  // The callback is set on a bare interface, so the session it reports is null.
  ipc->SetStateCallback(checkState);
  int err = -1;
  ASSERT_EQ(init(*ipc, pkcs12Config(), &err), 1);

  struct Recorder : qel::IpcInterface::IpcCallback {
    void writeTransportLog(int, const std::string&) override {}
    void dataRcvd(const Bytes&) override {}
  } recorder;
  // The test plays the dispatcher calling the service, on the to-service pipe for this user and
  // process.
  IpcPipe service(false, &recorder);
  ASSERT_TRUE(service.Init(ipcPipeInstance(ipcPipeToService, ::geteuid(), ::getpid())));
  // The request is copied and closed with the end marker. A failed send or receive gives an empty
  // Mif, whose items then read as "(missing)".
  const auto call = [&](const Mif& request) {
    Mif sent;
    sent.Assign(request.Data(), request.Length());
    sent.AddEnd();
    Bytes answer;
    if (service.Send(sent.Data(), sent.Length(), 5) < 0 || service.Recv(answer, 5) < 0) return Mif();
    return mifOf(answer);
  };
  const auto request = [](int function) {
    Mif mif;
    mif.AddInt(item::FUNCTION_NR, function);
    return mif;
  };

  struct Case {
    const char* name;
    Mif request;
    int result;
    int code;  // ERROR_CODE, -1: none
  };
  Mif logWithoutText = request(ipcLog);
  logWithoutText.AddInt(item::LOG_LEVEL, 2);
  Mif logLine = request(ipcLog);
  logLine.AddInt(item::LOG_LEVEL, 2);
  // The format directives and the newline must come out as text on one log line.
  logLine.AddStr(item::LOG_TEXT, "%s%n\n3: forged line");
  Mif state = request(ipcState);
  state.AddInt(item::CARD_STATE, 1);
  Mif noFunction;
  noFunction.AddInt(item::LOG_LEVEL, 2);
  std::vector<Case> cases;
  cases.push_back({"unknown function", request(7), 0, qel::pki::errIpcUnknownFunction});
  cases.push_back({"no function number", std::move(noFunction), 0, qel::pki::errIpcCallParameter});
  cases.push_back({"log without text", std::move(logWithoutText), 0, qel::pki::errIpcCallParameter});
  cases.push_back({"log line", std::move(logLine), 1, -1});
  cases.push_back({"card state", std::move(state), 1, -1});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Mif answer = call(c.request);
    EXPECT_EQ(valueOf(answer, item::RESULT), le32(c.result));
    // Failed calls answer with RESULT 0, the error code, and the text errorText makes from it with
    // the prefix "IPC: ".
    EXPECT_EQ(valueOf(answer, item::ERROR_CODE), c.code < 0 ? bytes("(missing)") : le32(c.code));
    EXPECT_EQ(valueOf(answer, item::ERROR_TEXT),
              c.code < 0 ? bytes("(missing)") : bytes(IpcBaseBidirectional::errorText(c.code, "IPC: ")));
  }
  EXPECT_TRUE(PkiTestManager::logged("2: %s%n\\x0a3: forged line")) << "one line, taken as text";
  EXPECT_EQ(ipc->IsCardPresent(), 1);
  EXPECT_EQ(ipc->IsCardReady(), 1);
  // State 1 marks the card present and ready and calls the callback once, with a null session.
  EXPECT_EQ(statesSeen, (std::vector<std::pair<QelPkiSession*, int>>{{nullptr, 1}}));
  service.Close();
}

TEST_F(IpcInterfaceTest, TransportFailuresReportTheirCodesAndTexts) {
  {
    SCOPED_TRACE("nobody serves the dispatcher's pipe");
    auto ipc = makeSession();
    int err = -1;
    // Without a FakeDispatcher nobody serves the pipe, so Init fails with errIpcSend.
    EXPECT_EQ(init(ipc->ipc, pkcs12Config(), &err), 0);
    EXPECT_EQ(err, qel::pki::errIpcSend);
    EXPECT_EQ(ipc->errorText(), "IPC: The dispatcher could not be called!");
  }
  {
    SCOPED_TRACE("the dispatcher refuses without a text, then hangs up instead of answering");
    FakeDispatcher dispatcher;
    auto ipc = makeSession();
    int err = -1;
    ASSERT_EQ(init(ipc->ipc, pkcs12Config(), &err), 1);
    // RESULT 0 with neither code nor text gives the generic text for a call failed in the user's
    // session.
    dispatcher.answerWith([](const Mif&, Mif& answer) { return answer.AddInt(item::RESULT, 0); });
    EXPECT_EQ(ipc->ipc.Logout(0, &err), 0);
    EXPECT_EQ(ipc->errorText(), "IPC: The call failed in the user's session!");

    dispatcher.answerWith([](const Mif&, Mif&) { return false; });
    EXPECT_EQ(ipc->ipc.CheckPin(0, "1234", &err), 0);
    EXPECT_EQ(err, qel::pki::errIpcReceive);
    EXPECT_EQ(ipc->errorText(), "IPC: No answer from the dispatcher!");
    // The connection is gone now: the next call cannot be sent, and delivers no output.
    Bytes cert(64);
    int length = 64;
    // After the hang-up the next call cannot be sent, and its output length is set to 0.
    EXPECT_EQ(ipc->ipc.GetCert(0, cert.data(), &length), 0);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(ipc->errorText(), "IPC: The dispatcher could not be called!");
  }
}

// Needs root: the dispatcher runs as nobody, and pipes of root play the wrong peers.
TEST_F(IpcInterfaceTest, PeersOfAnotherUserGetNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
  const TempDir lib;
  // A program named qelgacc in LibDir, which Init starts. It only sleeps, so it never serves its
  // pipe.
  const std::string program = lib.write("qelgacc", "#!/bin/sh\nexec sleep 60\n");
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  // Directory and program are opened to all users so nobody can reach and run the program.
  ASSERT_EQ(::chmod(lib.path().c_str(), 0755), 0);
  qel::PathInfo::instance().define("LibDir", lib.path());

  // Session 7 resolves to the user nobody, so the dispatcher is started as that user.
  const qel::test::SessionsOfUser sessions(qel::test::SessionsOfUser::nobody);
  auto ipc = makeInterface();
  ipc->setSessionUserResolver(&sessions);
  ipc->setStopTimeout(100);
  Mif block = pkcs12Config(7);
  int err = -1;
  EXPECT_EQ(init(*ipc, block, &err), 0);
  EXPECT_EQ(err, qel::pki::errIpcSend);
  const auto dispatcher = static_cast<pid_t>(ipc->dispatcherPid());
  EXPECT_NE(dispatcher, 0) << "started as nobody";
  // A pipe of root where nobody's dispatcher would serve.
  FakeDispatcher squatter(qel::test::SessionsOfUser::nobody, dispatcher);
  ASSERT_EQ(ipc->CheckPin(0, "1234", &err), 0);
  EXPECT_EQ(err, qel::pki::errIpcSend);
  EXPECT_TRUE(squatter.calls().empty()) << "not even the PIN";

  struct Quiet : qel::IpcInterface::IpcCallback {
    void writeTransportLog(int, const std::string&) override {}
    void dataRcvd(const Bytes&) override {}
  } quiet;
  IpcPipe intruder(false, &quiet);
  // Root's pipe toward the service, named for nobody's dispatcher: either the send or the receive
  // fails.
  ASSERT_TRUE(intruder.Init(ipcPipeInstance(ipcPipeToService, qel::test::SessionsOfUser::nobody, dispatcher)));
  Mif call;
  call.AddInt(item::FUNCTION_NR, ipcState);
  call.AddInt(item::CARD_STATE, 1);
  call.AddEnd();
  Bytes answer;
  EXPECT_TRUE(intruder.Send(call.Data(), call.Length(), 1) < 0 || intruder.Recv(answer, 1) < 0);
  EXPECT_EQ(ipc->IsCardPresent(), 0) << "a state from another user is not taken";
  intruder.Close();
}

TEST_F(IpcInterfaceTest, ADispatcherThatStaysIsKilledAfterTheBound) {
  const TempDir lib;
  const std::string program = lib.write("qelgacc", "#!/bin/sh\nexec sleep 60\n");
  // Here the program runs as the current user, so owner permissions are enough.
  ASSERT_EQ(::chmod(program.c_str(), 0700), 0);
  qel::PathInfo::instance().define("LibDir", lib.path());
  auto ipc = makeInterface();
  ipc->setStopTimeout(100);
  int err = -1;
  // Session -1 starts the program without a session-user resolver.
  EXPECT_EQ(init(*ipc, pkcs12Config(-1), &err), 0);
  EXPECT_EQ(err, qel::pki::errIpcSend) << "it never serves its pipe";
  const std::uint32_t pid = ipc->dispatcherPid();
  ASSERT_NE(pid, 0u);
  // Ending the interface waits the 100 ms stop timeout, then kills the program and logs that.
  ipc.reset();
  EXPECT_TRUE(PkiTestManager::logged("1: IPC: the ipc dispatcher process " + std::to_string(pid) +
                                     " did not end within 100 ms, killing it"));
  // kill with signal 0 fails only once the process is gone, so -1 shows it was killed and reaped.
  EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), -1) << "killed and reaped";
}

// A dispatcher that takes the end of use and never answers (stuck in its token, or stopped by
// its user) holds the service's end of the interface no longer than the bound.
TEST_F(IpcInterfaceTest, ADispatcherThatNeverAnswersTheEndOfUseHoldsTheEndOnlyForTheBound) {
  using namespace std::chrono_literals;
  FakeDispatcher dispatcher;
  auto ipc = makeInterface();
  ipc->setStopTimeout(100);
  int err = -1;
  ASSERT_EQ(init(*ipc, pkcs12Config(), &err), 1);
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  // The answer blocks until released, at most 10 s, then hangs up; meanwhile the end of use waits
  // on it.
  dispatcher.answerWith([&](const Mif&, Mif&) {
    std::unique_lock lock(mutex);
    released.wait_for(lock, 10s, [&] { return release; });
    return false;
  });
  // The end runs on its own thread so the test can bound it at 3 s.
  auto ended = std::async(std::launch::async, [&] { ipc.reset(); });
  const bool inTime = ended.wait_for(3s) == std::future_status::ready;
  {
    std::lock_guard lock(mutex);
    // The flag is set under the lock before notifying, so the blocked answer sees it and lets the
    // loop thread end.
    release = true;
  }
  released.notify_all();
  ended.get();
  EXPECT_TRUE(inTime) << "the end waited for the answer beyond the bound";
  // The dispatcher did receive the end of use, after Init.
  EXPECT_EQ(dispatcher.functions(), (std::vector<int>{ipcInit, ipcEndOfUse}));
}

TEST_F(IpcInterfaceTest, WithoutTheLibraryDirectoryInitFailsAndTheInterfaceStillGoes) {
  // A fresh PathInfo defines no LibDir, so there is no program to start and dispatcherPid stays 0.
  qel::PathInfo::setInstance(new qel::PathInfo());
  auto ipc = makeInterface();
  int err = -1;
  EXPECT_EQ(init(*ipc, pkcs12Config(-1), &err), 0);
  EXPECT_EQ(err, qel::pki::errIpcSend);
  EXPECT_EQ(ipc->dispatcherPid(), 0u);
  EXPECT_NO_THROW(ipc.reset());
  bool logged = false;
  // rfind at position 0 tests whether the line starts with the prefix, since the path follows it.
  for (const std::string& line : PkiTestManager::log()) logged |= line.rfind("1: IPC: no ipc dispatcher program: ", 0) == 0;
  EXPECT_TRUE(logged);
}

}  // namespace
