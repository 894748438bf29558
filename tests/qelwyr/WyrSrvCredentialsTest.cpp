// A server whose certificate is renewed while it runs (a certificate store behind its PKI
// session): each EAP-TLS session starts with the current certificate, and a renewal that
// brings no usable key leaves the old context in service.
#include <gtest/gtest.h>

#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "ServerFixture.h"
#include "qelwyr/WyrSrv.h"
#include "support/EapTestClient.h"
#include "support/EapTlsClient.h"
#include "support/TestPki.h"

namespace qel::test {
namespace {

constexpr std::uint8_t eapSuccess = 3;

class RenewedCredentials : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    oldRoot_ = CertBuilder().subject("/CN=Old Root").key(Key::sharedRsa(1)).ca().build();
    newRoot_ = CertBuilder().subject("/CN=New Root").key(Key::sharedRsa(3)).ca().build();
    oldCert_ = CertBuilder().subject("/CN=wyr server").issuedBy(oldRoot_).key(Key::sharedRsa(0)).build();
    newCert_ = CertBuilder().subject("/CN=wyr server").issuedBy(newRoot_).key(Key::sharedRsa(2)).build();
    offer(oldCert_.der(), oldCert_.key());
  }

  int listen(WyrSrv& server) override {
    server.SetCredentialSource({[this] {
                                  std::lock_guard lock(mutex_);
                                  return std::vector<std::uint8_t>(offered_.begin(), offered_.end());
                                },
                                [this] {
                                  std::lock_guard lock(mutex_);
                                  ++keyQueries_;
                                  return offeredKey_.get();
                                }});
    const std::string der = oldCert_.der();
    return server.Listen("", 0, std::span(reinterpret_cast<const std::uint8_t*>(der.data()), der.size()),
                         oldCert_.key().get());
  }

  // What the credential source hands out from now on.
  void offer(const std::string& certDer, const Key& key) {
    std::lock_guard lock(mutex_);
    offered_ = certDer;
    offeredKey_ = key;
  }

  // Whether a conversation of a client that trusts only root ends with Success.
  bool succeedsTrusting(const Cert& root) const {
    EapTestClient eap(port_);
    EapTlsClient::Options options;
    options.trust = root;
    EapTlsClient client(eap, options);
    const std::optional<std::string> last = client.run(client.start("tlsuser", 1));
    return last && !last->empty() && static_cast<std::uint8_t>(last->front()) == eapSuccess;
  }

  Cert oldRoot_, newRoot_, oldCert_, newCert_;
  std::mutex mutex_;
  std::string offered_;
  Key offeredKey_;
  int keyQueries_ = 0;
};

TEST_F(RenewedCredentials, TheNextSessionUsesTheRenewedCertificate) {
  start();
  EXPECT_TRUE(succeedsTrusting(oldRoot_));

  // A renewed certificate whose key is not there yet: the old context stays in service, and
  // the certificate is tried again (its key asked for, its line logged) once a minute, not
  // for every Identity.
  const std::string failed = " Server certificate changed, but no TLS context can be made with it\n";
  const auto queries = [this] {
    std::lock_guard lock(mutex_);
    return keyQueries_;
  };
  offer(newCert_.der(), oldCert_.key());
  EXPECT_TRUE(succeedsTrusting(oldRoot_));
  EXPECT_EQ(queries(), 1);
  offer(newCert_.der(), Key::sharedRsa(4));
  EXPECT_TRUE(succeedsTrusting(oldRoot_));
  EXPECT_EQ(queries(), 1) << "the store is not asked for the key within the minute";
  EXPECT_EQ(occurrences(messageLog(), failed), 1U) << messageLog();
  now_ += WyrSrv::renewalRetrySeconds;
  EXPECT_TRUE(succeedsTrusting(oldRoot_));
  EXPECT_EQ(queries(), 2);
  EXPECT_EQ(occurrences(messageLog(), failed), 2U) << messageLog();

  // Its key has come: taken at the next try.
  offer(newCert_.der(), newCert_.key());
  now_ += WyrSrv::renewalRetrySeconds;
  EXPECT_TRUE(succeedsTrusting(newRoot_));
  EXPECT_FALSE(succeedsTrusting(oldRoot_));
  EXPECT_EQ(occurrences(messageLog(), " Server certificate changed, TLS context renewed\n"), 1U) << messageLog();

  // A certificate that cannot be read leaves the context as it is.
  offer("", newCert_.key());
  EXPECT_TRUE(succeedsTrusting(newRoot_));
}

}  // namespace
}  // namespace qel::test
