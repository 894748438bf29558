// The sample configuration of the PKI library (config/qelpki.conf), read by the library as a
// program reads it: every key it shows must be one the library reads, and its PKCS#11
// example must reach a SoftHSM2 token.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "pki/QelPkiSession.h"
#include "pki/interfaces/PcScLibrary.h"
#include "pki/interfaces/Pkcs11Interface.h"
#include "support/PkiTestManager.h"
#include "support/SoftHsm.h"
#include "support/TempDir.h"
#include "tokens/Pkcs11Fixture.h"

namespace qel::test {
namespace {

constexpr int pkcs11ReaderId = 5;

std::string sample() { return TempDir::read(QEL_SAMPLE_PKI_CONF); }

// The sample with one of its lines (which it must hold once) replaced.
std::string sampleWith(const std::string& line, const std::string& replacement) {
  std::string text = sample();
  const std::string wanted = "\n" + line + "\n";
  const std::size_t at = text.find(wanted);
  if (at == std::string::npos || text.find(wanted, at + 1) != std::string::npos) {
    ADD_FAILURE() << "the sample does not hold \"" << line << "\" once";
    return text;
  }
  text.replace(at + 1, line.size(), replacement);
  return text;
}

// What the library made of a configuration: check switches, log level, PC/SC library and
// the PKCS#11 modules listed as readers.
std::string observe(const std::string& conf) {
  PkiTestManager manager(conf);
  manager->RegisterInterface(pkcs11ReaderId, CreatePkcs11Interface, "PKCS11 Interface", Pkcs11Interface::mediaType,
                             QelPkiManager::modeReader);
  manager->RefreshReaders();
  std::string seen = "flags " + std::to_string(manager->GetFlags()) + ", level " +
                     std::to_string(manager->GetLogLevel()) + ", " + pki::ConfiguredPcScLibrary() + ", readers:";
  char name[QelPkiManager::readerNameSize];
  for (int i = 0; manager->GetReaderName(pkcs11ReaderId, i, name) == 1; ++i) {
    seen += std::string(" ") + name;
  }
  return seen;
}

TEST(SampleConfiguration, EveryKeyShownIsOneTheLibraryReads) {
  EXPECT_EQ(observe(sample()), "flags 0, level 0, libpcsclite.so.1, readers: SoftHSM");
  struct Case {
    const char* line;
    const char* replacement;
    const char* seen;
  };
  const Case cases[] = {
      {"LogLevel = 0", "LogLevel = 7", "flags 0, level 7, libpcsclite.so.1, readers: SoftHSM"},
      {"DisableKeyUsageCheck = 0", "DisableKeyUsageCheck = 1", "flags 1, level 0, libpcsclite.so.1, readers: SoftHSM"},
      {"DisableExtKeyUsageCheck = 0", "DisableExtKeyUsageCheck = 1",
       "flags 2, level 0, libpcsclite.so.1, readers: SoftHSM"},
      {"DisableSchalenModel = 0", "DisableSchalenModel = 1", "flags 4, level 0, libpcsclite.so.1, readers: SoftHSM"},
      {"DisableCrlDownLoad = 0", "DisableCrlDownLoad = 1", "flags 8, level 0, libpcsclite.so.1, readers: SoftHSM"},
      {"DisableChipCardReset = 0", "DisableChipCardReset = 1",
       "flags 16, level 0, libpcsclite.so.1, readers: SoftHSM"},
      {"EnableCrlInfo = 0", "EnableCrlInfo = 1", "flags 32, level 0, libpcsclite.so.1, readers: SoftHSM"},
      {"DLLName = libpcsclite.so.1", "DLLName = libother.so", "flags 0, level 0, libother.so, readers: SoftHSM"},
      {"PKCS11 = 1", "PKCS11 = 0", "flags 0, level 0, libpcsclite.so.1, readers:"},
      {"Visible = 1", "Visible = 0", "flags 0, level 0, libpcsclite.so.1, readers:"},
      {"ModulName = SoftHSM", "ModulName = Token", "flags 0, level 0, libpcsclite.so.1, readers: Token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.replacement);
    EXPECT_EQ(observe(sampleWith(c.line, c.replacement)), c.seen);
  }
}

TEST(SampleConfiguration, ItsPkcs11ModuleOpensASoftHsmToken) {
  const SoftHsm hsm;  // the token; the sample names SoftHSM2's module
  PkiTestManager manager(sample());
  manager->RegisterInterface(6, createManualPkcs11, "PKCS11 Interface", Pkcs11Interface::mediaType,
                             QelPkiManager::modeDirect);
  int err = -1;
  const std::unique_ptr<QelPkiSession> session(
      manager->OpenSession(Pkcs11Interface::mediaType, "SoftHSM", 0, 0, nullptr, &err));
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(err, 0);
  static_cast<ManualPkcs11&>(*session->GetInterface()).watch();
  EXPECT_EQ(session->CheckPin(0, SoftHsm::userPin, &err), 1) << "err " << err;
}

}  // namespace
}  // namespace qel::test
