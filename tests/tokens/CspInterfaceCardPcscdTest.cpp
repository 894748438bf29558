// Smart-card mode of the CSP interface on the real PC/SC stack: pcsc-lite's library, pcscd
// (started by the test) and its vpcd reader, whose card is the simulator. The watch is
// turned by the test; the card's keys are the stand-in's card of that reader.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "asn1/Mif.h"
#include "pki/QelPkiManager.h"
#include "pki/QelPkiSession.h"
#include "pki/interfaces/CspInterface.h"
#include "support/Eventually.h"
#include "support/PcscDaemon.h"
#include "support/PkiTestManager.h"
#include "support/ReaderRecord.h"
#include "support/TestCardOs.h"
#include "support/TestCertStore.h"
#include "support/TestPki.h"
#include "support/VpcdCard.h"

namespace qel::test {
namespace {

namespace record = readerRecord;

// Runs CspInterface without its status thread, so only the test calls CheckState; tick makes five
// calls, which the card tests show to be one acting turn of the watch.
class TurnedCsp : public CspInterface {
 public:
  TurnedCsp() { statusThreadEnabled_ = 0; }
  void tick() {
    for (int i = 0; i < 5; ++i) CheckState();
  }
};

// Factory given to RegisterInterface; the cast of GetInterface's result in the test holds only
// because sessions of this registration are built here.
QelPkiInterface* createTurnedCsp() { return new TurnedCsp(); }

TEST(CspInterfacePcscd, FollowsTheCardInAVirtualReader) {
  PcscDaemon daemon;
  // A non-empty reason skips the test instead of failing it.
  if (const std::string why = daemon.unavailableReason(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  ASSERT_TRUE(daemon.start()) << daemon.output();
  TestCertStore store;
  const Cert cert = CertBuilder().subject("/CN=card").key(Key::sharedRsa(0)).extKeyUsage("clientAuth").build();
  // The key is stored for the daemon's reader name, the reader the interface later reports as
  // holding the card.
  store.addCardKey(PcscDaemon::readerName, "k1", cert.key(), &cert);
  // Cleared before the session opens, so states() holds only this session's reports.
  record::clear();
  PkiTestManager manager("[General]\n");  // pcsc-lite's library by its default name
  manager->RegisterInterface(9, createTurnedCsp, "CSP", 5, QelPkiManager::modeDirect);
  Mif block;
  block.AddInt(CspInterface::recordCspType, std::int32_t{CspInterface::modeSmartCard});
  int err = 0;
  const std::unique_ptr<QelPkiSession> session(manager->OpenSession(
      5, reinterpret_cast<const char*>(block.Data()), static_cast<int>(block.Length()), 0, record::state, &err));
  ASSERT_NE(session, nullptr);
  auto& csp = static_cast<TurnedCsp&>(*session->GetInterface());
  // pcscd and vpcd notice an insertion or removal on their own time, so the watch is turned again
  // and again until the last reported state matches or 30 seconds pass.
  const auto turnsUntil = [&](int state) {
    return eventually(
        [&] {
          csp.tick();
          return record::lastState() == state;
        },
        std::chrono::seconds(30));
  };

  csp.tick();
  EXPECT_TRUE(record::states().empty()) << "an empty reader reports nothing";
  const std::shared_ptr<SimCard> card = TestCardOs::makeCard("SERIAL0001");
  VpcdCard inserted(*card, PcscDaemon::vpcdPort);
  ASSERT_TRUE(inserted.insert());
  ASSERT_TRUE(turnsUntil(1)) << daemon.output();
  EXPECT_TRUE(PkiTestManager::logged(std::string("9: CSP: new card state=1: ") + PcscDaemon::readerName + " idx=0"));
  // GetCert reads the room from length and writes the certificate's size back, which is why length
  // is set again before the second call.
  std::vector<std::uint8_t> der(4000);
  int length = static_cast<int>(der.size());
  ASSERT_EQ(session->GetCert(-1, der.data(), &length), 1);
  EXPECT_EQ(std::string(der.begin(), der.begin() + length), cert.der());

  inserted.remove();
  ASSERT_TRUE(turnsUntil(0)) << daemon.output();
  length = static_cast<int>(der.size());
  EXPECT_EQ(session->GetCert(-1, der.data(), &length), 0) << "the key handles went with the card";
}

}  // namespace
}  // namespace qel::test
