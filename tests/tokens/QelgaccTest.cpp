// The IPC bridge end to end: the interface starts the real dispatcher program (session -1:
// the test's own user), which serves a PKCS#12 file through the PKI library.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "asn1/Mif.h"
#include "pal/PathInfo.h"
#include "pki/PkiErrors.h"
#include "pki/interfaces/IpcInterface.h"
#include "pki/interfaces/IpcMessage.h"
#include "support/Eventually.h"
#include "support/OpenSslCli.h"
#include "support/PkiTestManager.h"
#include "support/TempDir.h"
#include "support/TestPki.h"
#include "util/IpcPipe.h"

namespace {

using qel::test::PkiTestManager;
using Bytes = std::vector<std::uint8_t>;

// A SHA-256 DigestInfo, as a PKCS#1 v1.5 signature carries it.
Bytes digestInfo(const std::string& data) {
  Bytes info = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65,
                0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  std::uint8_t hash[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), hash);
  info.insert(info.end(), hash, hash + sizeof hash);
  return info;
}

TEST(Qelgacc, ServesAPkcs12FileForTheService) {
  qel::test::TempDir dir;
  qel::IpcPipe::setDefaultDirectory(dir.path());
  PkiTestManager manager;
  qel::PathInfo::instance().define("LibDir", QELGACC_DIR);
  const qel::test::Cert cert = qel::test::CertBuilder().subject("/CN=IPC User").build();
  const std::string p12 = dir.file("user.p12");
  qel::test::writePkcs12(p12, cert, "secret");

  Mif block;
  block.AddInt(QELPKI_CFG_IPC_MEDIA, 1);
  block.AddInt(QELPKI_CFG_IPC_SESSIONID, -1);
  block.AddStr(QELPKI_CFG_IPC_INITTEXT, p12);
  block.AddInt(QELPKI_CFG_IPC_INITNUMBER1, 0);
  block.AddInt(QELPKI_CFG_IPC_INITNUMBER2, 0);
  auto ipc = MakeQelPkiInterface<IpcInterface>();
  constexpr int stopBoundMs = 5000;
  ipc->setStopTimeout(stopBoundMs);
  int err = -1;
  ASSERT_EQ(ipc->Init(reinterpret_cast<const char*>(block.Data()), static_cast<int>(block.Length()), 0, &err), 1)
      << "err " << err;
  const std::uint32_t pid = ipc->dispatcherPid();
  ASSERT_NE(pid, 0u);

  EXPECT_EQ(ipc->CheckPin(0, "wrong", &err), 0);
  EXPECT_EQ(err, qel::pki::errWrongPin);
  EXPECT_TRUE(qel::test::eventually([] { return PkiTestManager::logged("1: SoftCert: wrong PIN"); }))
      << "the dispatcher's log line reaches the service";
  err = -1;
  EXPECT_EQ(ipc->CheckPin(0, "secret", &err), 1);

  Bytes der(4096);
  int length = static_cast<int>(der.size());
  ASSERT_EQ(ipc->GetCert(0, der.data(), &length), 1);
  der.resize(static_cast<std::size_t>(length));
  const std::string expected = cert.der();
  EXPECT_EQ(der, Bytes(expected.begin(), expected.end()));

  const std::string data = "signed through the dispatcher";
  const Bytes info = digestInfo(data);
  Bytes signature(512);
  length = static_cast<int>(signature.size());
  ASSERT_EQ(ipc->SignHash(0, info.data(), static_cast<int>(info.size()), nullptr, signature.data(), &length, &err), 1)
      << "err " << err;
  signature.resize(static_cast<std::size_t>(length));
  dir.write("data", data);
  dir.write("signature", std::string(signature.begin(), signature.end()));
  dir.write("key.der", cert.key().publicDer());
  const auto verified = qel::test::runOpenSsl({"dgst", "-sha256", "-verify", dir.file("key.der"), "-keyform", "DER",
                                               "-signature", dir.file("signature"), dir.file("data")});
  EXPECT_TRUE(verified.ok()) << verified.out << verified.err;

  const auto start = std::chrono::steady_clock::now();
  ipc.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(stopBoundMs))
      << "the end of use ends the dispatcher before the bound";
  EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), -1) << "the dispatcher is gone and reaped";
  EXPECT_EQ(errno, ESRCH);
  EXPECT_TRUE(PkiTestManager::logged("9: IPC: ipc dispatcher process " + std::to_string(pid) + " ended with code 0"))
      << "it ended by itself, cleanly";
  qel::IpcPipe::setDefaultDirectory("");
}

}  // namespace
