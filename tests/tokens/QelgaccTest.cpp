// The IPC bridge end to end: sessions of the IPC interface (session -1: the test's own user)
// start the real dispatcher program, which serves a PKCS#12 file or the certificate store
// through the PKI library. The IPC directory does not exist before the first session, as
// after every boot.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "asn1/Mif.h"
#include "mivera/OpenSslPtr.h"
#include "pal/PathInfo.h"
#include "pal/SystemInfo.h"
#include "pki/PkiErrors.h"
#include "pki/QelPkiSession.h"
#include "pki/interfaces/CspInterface.h"
#include "pki/interfaces/IpcInterface.h"
#include "pki/interfaces/IpcMessage.h"
#include "support/ChildProgram.h"
#include "support/Eventually.h"
#include "support/OpenSslCli.h"
#include "support/PkiTestManager.h"
#include "support/SessionsOfUser.h"
#include "support/TempDir.h"
#include "support/TestCertStore.h"
#include "support/TestPki.h"
#include "util/IpcPipe.h"

namespace {

using qel::test::PkiTestManager;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// A SHA-256 DigestInfo, as a PKCS#1 v1.5 signature carries it.
Bytes digestInfo(const std::string& data) {
  Bytes info = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65,
                0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  std::uint8_t hash[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), hash);
  info.insert(info.end(), hash, hash + sizeof hash);
  return info;
}

// Whether signature is key's PKCS#1 v1.5 SHA-256 signature of data.
bool verifies(const qel::test::Key& key, const std::string& data, const Bytes& signature) {
  const qel::mivera::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

// The signature of data's DigestInfo by the session's key 0; empty when it fails.
Bytes sign(QelPkiSession& session, const std::string& data, int* err) {
  const Bytes info = digestInfo(data);
  Bytes signature(512);
  int length = static_cast<int>(signature.size());
  if (session.SignHash(0, info.data(), static_cast<int>(info.size()), nullptr, signature.data(), &length, err) == 0) {
    return {};
  }
  signature.resize(static_cast<std::size_t>(length));
  return signature;
}

Mif pkcs12Block(const std::string& file, int sessionId = -1) {
  Mif block;
  block.AddInt(QELPKI_CFG_IPC_MEDIA, 1);
  block.AddInt(QELPKI_CFG_IPC_SESSIONID, sessionId);
  block.AddStr(QELPKI_CFG_IPC_INITTEXT, file);
  block.AddInt(QELPKI_CFG_IPC_INITNUMBER1, 0);
  block.AddInt(QELPKI_CFG_IPC_INITNUMBER2, 0);
  return block;
}

// The local machine's store "My", the certificate chosen by its subject.
Mif storeBlock(const std::string& subject) {
  Mif init;
  init.AddInt(CspInterface::recordCspType, std::int32_t{CspInterface::modeService});
  init.AddStr(CspInterface::recordSubject, subject);
  init.AddEnd();
  Mif block;
  block.AddInt(QELPKI_CFG_IPC_MEDIA, 5);
  block.AddInt(QELPKI_CFG_IPC_SESSIONID, -1);
  block.AddBin(QELPKI_CFG_IPC_INITDATA, init.Data(), static_cast<std::uint16_t>(init.Length()));
  return block;
}

struct SessionClose {
  void operator()(QelPkiSession* session) const { delete session; }
};
using SessionPtr = std::unique_ptr<QelPkiSession, SessionClose>;

class QelgaccTest : public ::testing::Test {
 protected:
  static constexpr int stopBoundMs = 5000;

  QelgaccTest() {
    qel::IpcPipe::setDefaultDirectory(ipcDir_);
    qel::PathInfo::instance().define("LibDir", QELGACC_DIR);
    manager_->RegisterInterface(14, CreateIpcInterface, "IPC Interface", 10, QelPkiManager::modeDirect);
  }
  ~QelgaccTest() override { qel::IpcPipe::setDefaultDirectory(""); }

  // A session of the IPC interface on the block; *err receives Init's code.
  SessionPtr open(const Mif& block, int* err) {
    SessionPtr session(manager_->OpenSession(10, reinterpret_cast<const char*>(block.Data()),
                                             static_cast<int>(block.Length()), 0, nullptr, err));
    if (session != nullptr) ipcOf(*session).setStopTimeout(stopBoundMs);
    return session;
  }
  static IpcInterface& ipcOf(QelPkiSession& session) { return static_cast<IpcInterface&>(*session.GetInterface()); }
  static pid_t dispatcherOf(QelPkiSession& session) { return static_cast<pid_t>(ipcOf(session).dispatcherPid()); }

  // A PKCS#12 file of a new certificate of key, PIN "secret".
  qel::test::Cert pkcs12(const std::string& name, const qel::test::Key& key) {
    const qel::test::Cert cert = qel::test::CertBuilder().subject("/CN=" + name).key(key).build();
    qel::test::writePkcs12(dir_.file(name + ".p12"), cert, "secret");
    return cert;
  }

  qel::test::TempDir dir_;
  const std::string ipcDir_ = dir_.file("qel");  // made by the first session
  PkiTestManager manager_;
};

TEST_F(QelgaccTest, ServesAPkcs12FileForTheService) {
  const qel::test::Cert cert = pkcs12("IPC User", qel::test::Key::sharedRsa(0));
  const auto start = std::chrono::steady_clock::now();
  int err = -1;
  SessionPtr session = open(pkcs12Block(dir_.file("IPC User.p12")), &err);
  ASSERT_NE(session, nullptr);
  ASSERT_EQ(err, 0);
  const pid_t pid = dispatcherOf(*session);
  ASSERT_NE(pid, 0);

  EXPECT_EQ(session->CheckPin(0, "wrong", &err), 0);
  EXPECT_EQ(err, qel::pki::errWrongPin);
  EXPECT_STREQ(session->GetErrorText(), "PKCS#12: Wrong PIN") << "the dispatcher's session's text";
  EXPECT_TRUE(qel::test::eventually([] { return PkiTestManager::logged("1: SoftCert: wrong PIN"); }))
      << "the dispatcher's log line reaches the service";
  err = -1;
  EXPECT_EQ(session->CheckPin(0, "secret", &err), 1);

  Bytes der(4096);
  int length = static_cast<int>(der.size());
  ASSERT_EQ(session->GetCert(0, der.data(), &length), 1);
  der.resize(static_cast<std::size_t>(length));
  const std::string expected = cert.der();
  EXPECT_EQ(der, Bytes(expected.begin(), expected.end()));

  const std::string data = "signed through the dispatcher";
  const Bytes signature = sign(*session, data, &err);
  ASSERT_FALSE(signature.empty()) << "err " << err;
  dir_.write("data", data);
  dir_.write("signature", std::string(signature.begin(), signature.end()));
  dir_.write("key.der", cert.key().publicDer());
  const auto verified = qel::test::runOpenSsl({"dgst", "-sha256", "-verify", dir_.file("key.der"), "-keyform", "DER",
                                               "-signature", dir_.file("signature"), dir_.file("data")});
  EXPECT_TRUE(verified.ok()) << verified.out << verified.err;
  // Without the IPC directory before it, the first session's pipes were made all the same:
  // a call that missed its pipe would have waited out the bridge's time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(IpcBaseBidirectional::defaultCallTimeout));
  for (const std::string& line : PkiTestManager::log()) {
    EXPECT_EQ(line.find("CreateNamedPipe failed"), std::string::npos) << line;
    EXPECT_EQ(line.find("via IPC failed"), std::string::npos) << line;
  }

  const auto stopStart = std::chrono::steady_clock::now();
  session.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - stopStart, std::chrono::milliseconds(stopBoundMs))
      << "the end of use ends the dispatcher before the bound";
  EXPECT_EQ(::kill(pid, 0), -1) << "the dispatcher is gone and reaped";
  EXPECT_EQ(errno, ESRCH);
  EXPECT_TRUE(PkiTestManager::logged("9: IPC: ipc dispatcher process " + std::to_string(pid) + " ended with code 0"))
      << "it ended by itself, cleanly";
}

// Needs root: the dispatcher runs as the session's user, who reaches the service's pipe and
// the token file, and nothing more.
TEST_F(QelgaccTest, ServesTheSessionOfAnotherUserAsThatUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  const qel::test::Key key = qel::test::Key::sharedRsa(0);
  pkcs12("Nobody", key);
  ASSERT_EQ(::chmod(dir_.file("Nobody.p12").c_str(), 0644), 0);
  const qel::test::SessionsOfUser sessions(qel::test::SessionsOfUser::nobody);
  auto interface = MakeQelPkiInterface<IpcInterface>();
  interface->setSessionUserResolver(&sessions);
  IpcInterface& ipc = *interface;
  QelPkiSession session{QelPkiInterfacePtr<>(interface.release())};
  const Mif block = pkcs12Block(dir_.file("Nobody.p12"), 7);
  int err = -1;
  ASSERT_EQ(ipc.Init(reinterpret_cast<const char*>(block.Data()), static_cast<int>(block.Length()), 0, &err), 1)
      << "err " << err << ": " << session.GetErrorText();
  struct stat process {};
  ASSERT_EQ(::stat(("/proc/" + std::to_string(ipc.dispatcherPid())).c_str(), &process), 0);
  EXPECT_EQ(process.st_uid, qel::test::SessionsOfUser::nobody);
  EXPECT_EQ(session.CheckPin(0, "wrong", &err), 0);
  EXPECT_TRUE(qel::test::eventually([] { return PkiTestManager::logged("1: SoftCert: wrong PIN"); }))
      << "the dispatcher's log line reaches the service";
  ASSERT_EQ(session.CheckPin(0, "secret", &err), 1);
  int signErr = -1;
  EXPECT_TRUE(verifies(key, "nobody's", sign(session, "nobody's", &signErr))) << "err " << signErr;
}

// Two sessions of one user at once, one on a PKCS#12 file and one on the certificate store,
// each with a dispatcher of its own: every signature is made by the session's own key. The
// second session is opened on a thread that ends before it is used: its dispatcher stays.
TEST_F(QelgaccTest, TwoSessionsOfOneUserAtOnceEachSignWithTheirOwnKey) {
  const qel::test::Key fileKey = qel::test::Key::sharedRsa(0);
  const qel::test::Key storeKey = qel::test::Key::sharedRsa(1);
  pkcs12("File User", fileKey);
  qel::test::TestCertStore store;
  const qel::test::Cert ca = qel::test::CertBuilder().subject("/CN=IPC Test CA").build();
  store.add("user.der", qel::test::CertBuilder().subject("/CN=Store User").issuedBy(ca).key(storeKey).build(), "user");

  int err = -1;
  SessionPtr file = open(pkcs12Block(dir_.file("File User.p12")), &err);
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(err, 0);
  ASSERT_EQ(file->CheckPin(0, "secret", &err), 1);
  SessionPtr stores;
  int storeErr = -1;
  std::thread([&] { stores = open(storeBlock("Store User"), &storeErr); }).join();
  ASSERT_NE(stores, nullptr);
  ASSERT_EQ(storeErr, 0) << stores->GetErrorText();
  EXPECT_NE(dispatcherOf(*file), dispatcherOf(*stores));

  const auto signMany = [](QelPkiSession& session, const qel::test::Key& key, const std::string& name) {
    int wrong = 0;
    for (int i = 0; i < 8; ++i) {
      const std::string data = name + " " + std::to_string(i);
      int signErr = -1;
      wrong += verifies(key, data, sign(session, data, &signErr)) ? 0 : 1;
    }
    return wrong;
  };
  int fileWrong = -1;
  int storeWrong = -1;
  std::thread fileSigner([&] { fileWrong = signMany(*file, fileKey, "file"); });
  std::thread storeSigner([&] { storeWrong = signMany(*stores, storeKey, "store"); });
  fileSigner.join();
  storeSigner.join();
  EXPECT_EQ(fileWrong, 0);
  EXPECT_EQ(storeWrong, 0);
}

TEST_F(QelgaccTest, AKilledServiceLeavesNoDispatcherBehind) {
  pkcs12("Service User", qel::test::Key::sharedRsa(0));
  qel::test::ChildProgram service(QEL_IPC_SERVICE, {dir_.file("Service User.p12"), "secret"},
                                  {"QEL_IPC_DIR=" + ipcDir_}, dir_.path(), {"QEL_IPC_DIR"});
  ASSERT_TRUE(service.started());
  pid_t dispatcher = 0;
  ASSERT_TRUE(qel::test::eventually(
      [&] { return std::sscanf(service.output().c_str(), "dispatcher %d", &dispatcher) == 1; }))
      << service.errors();
  ASSERT_TRUE(qel::isProcessRunning(dispatcher));

  ASSERT_TRUE(service.signal(SIGKILL));
  ASSERT_TRUE(service.wait().has_value());
  EXPECT_TRUE(qel::test::eventually([&] { return !qel::isProcessRunning(dispatcher); },
                                    std::chrono::seconds(IpcBaseBidirectional::defaultCallTimeout)));
  ::kill(dispatcher, SIGKILL);  // a failed test leaves nothing behind
}

// A dispatcher whose service ended without it (as one that had no parent's death signal):
// the next session's Init ends it, and leaves the dispatcher of a session still open alone.
TEST_F(QelgaccTest, ADispatcherLeftByAnEndedServiceIsStopped) {
  pkcs12("Stale User", qel::test::Key::sharedRsa(0));
  int err = -1;
  SessionPtr first = open(pkcs12Block(dir_.file("Stale User.p12")), &err);
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(err, 0);

  // The shell is the service: it starts the dispatcher in the background and ends once the
  // dispatcher serves its pipe.
  const std::string uid = std::to_string(::geteuid());
  qel::test::ChildProgram shell(
      "/bin/sh",
      {"-c",
       "\"$0\" StartIpcDispatcher \"$1\" $$ </dev/null & pid=$!\n"
       "while [ ! -S \"$2/$1/QELPKI_IPC_TOUSER.$pid\" ] && kill -0 $pid; do sleep 0.01; done\n"
       "echo $pid $$",
       std::string(QELGACC_DIR) + "/qelgacc", uid, ipcDir_},
      {"QEL_IPC_DIR=" + ipcDir_}, dir_.path(), {"QEL_IPC_DIR"});
  ASSERT_TRUE(shell.started());
  ASSERT_EQ(shell.wait(), 0);
  pid_t stale = 0;
  pid_t ended = 0;
  ASSERT_EQ(std::sscanf(shell.output().c_str(), "%d %d", &stale, &ended), 2);
  const std::string staleInstance = ipcDir_ + "/" + ipcPipeInstance(ipcPipeToUser, ::geteuid(), stale);
  ASSERT_EQ(::access(staleInstance.c_str(), F_OK), 0) << "it serves its pipe: " << shell.errors();

  SessionPtr second = open(pkcs12Block(dir_.file("Stale User.p12")), &err);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(err, 0);
  EXPECT_TRUE(PkiTestManager::logged("1: IPC: stopping the ipc dispatcher process " + std::to_string(stale) +
                                     " left behind by the ended service " + std::to_string(ended)));
  EXPECT_TRUE(qel::test::eventually([&] { return !qel::isProcessRunning(stale); }));
  EXPECT_NE(::access(staleInstance.c_str(), F_OK), 0) << "its pipe went with it";
  ::kill(stale, SIGKILL);  // a failed test leaves nothing behind

  for (QelPkiSession* session : {first.get(), second.get()}) {
    EXPECT_TRUE(qel::isProcessRunning(dispatcherOf(*session)));
    EXPECT_EQ(session->CheckPin(0, "secret", &err), 1) << "err " << err;
  }
}

}  // namespace
