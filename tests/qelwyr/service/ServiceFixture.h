// The server's program directory for tests: qelwyr.conf and the key file in a temporary
// directory that stands for the executable's, and the PKI library started with a PKCS#12
// interface that opens test files (FakePkcs12) in place of real PKCS#12 files.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "pal/PathInfo.h"
#include "pki/QelPki.h"
#include "pki/QelPkiManager.h"
#include "pki/startup/QelPkiInit.h"
#include "qelwyr/WyrStopFlag.h"
#include "qelwyr/service/WyrProgram.h"
#include "support/FakeToken.h"
#include "support/OpenSslTest.h"
#include "support/PkiTestManager.h"
#include "support/ServerLogs.h"
#include "support/TempDir.h"
#include "support/TestKeyFile.h"
#include "support/TestPki.h"
#include "x509/ConfigKeyFile.h"

namespace qel::test {

// A PKCS#12 file as the server's PKI session sees it: a file holding `content` opens, the
// PIN is `pin` (else error 11), and entry 0 is `serverCert` with its key, unless the test
// takes the certificate or the key away.
class FakePkcs12 : public FakeToken {
 public:
  static constexpr const char* content = "fake PKCS#12 file";
  static constexpr const char* pin = "1234";
  static constexpr int wrongPin = 11;

  struct Settings {
    Cert serverCert;
    bool withCert = true;
    bool withKey = true;
  };
  static Settings& settings() {
    static Settings s;
    return s;
  }
  static QelPkiInterface* create() { return new FakePkcs12(); }

  FakePkcs12() {
    if (settings().withCert) add(0, settings().serverCert);
  }

  int Init(const char* name, int, int, int* err) override {
    if (name != nullptr && TempDir::read(name) == content) return 1;
    if (err != nullptr) *err = 1;
    return 0;
  }
  int CheckPin(int, const char* given, int* err) override {
    if (given != nullptr && std::strcmp(given, pin) == 0) return 1;
    if (err != nullptr) *err = wrongPin;
    return 0;
  }
  EVP_PKEY* GetSigningKey(int certNr) override {
    return settings().withKey ? FakeToken::GetSigningKey(certNr) : nullptr;
  }
};

// Starts the PKI library for one test: its qelpki.conf (missing) in dir and a reader table
// no other test process uses.
inline void startPkiLibrary(const TempDir& dir, unsigned flags) {
  auto* paths = new PathInfo();
  paths->define("qelpki.conf", dir.file("qelpki.conf"));
  PathInfo::setInstance(paths);
  QelPkiManagerOptions options;
  options.readerTableName = uniqueObjectName("qeltest-wyr-readers");
  QelPkiSetManagerOptions(options);
  QelPkiInit(flags, 0, nullptr);
}

inline void stopPkiLibrary() {
  QelPkiExit();
  PathInfo::setInstance(new PathInfo());
}

class ServiceTest : public OpenSslTest {
 protected:
  void SetUp() override {
    OpenSslTest::SetUp();
    ConfigKeyFile::setPath(writeKeyFile(dir_.file("qel.keys")));
    SetWyrStopFlag(false);
    FakePkcs12::settings() = {CertBuilder().subject("/CN=qelwyr test server").build(), true, true};
    startPkiLibrary(dir_, qelPkiPkcs12 | qelPkiCsp);
    QelPkiRegisterInterface(1, &FakePkcs12::create, "PKCS12 Interface", 1, QelPkiManager::modeDirect);
  }

  void TearDown() override {
    stopPkiLibrary();
    FakePkcs12::settings() = {};
    ConfigKeyFile::setPath("");
    SetWyrStopFlag(false);
    OpenSslTest::TearDown();
  }

  WyrProgram program() const { return WyrProgram{dir_.path(), {}}; }

  // The file the server's PKCS#12 interface opens.
  void writePkcs12(const std::string& name = "server.p12") const { dir_.write(name, FakePkcs12::content); }

  std::string logDir() const { return dir_.file("logs"); }

  std::optional<std::string> messageLog() const { return messageLogIn(logDir()); }
  std::string traceLog() const { return TempDir::read(dir_.file("logs/trace.log")); }
  ::testing::AssertionResult waitForLogLine(const std::string& line) const {
    return qel::test::waitForLogLine(logDir(), line);
  }

  TempDir dir_;
};

}  // namespace qel::test
