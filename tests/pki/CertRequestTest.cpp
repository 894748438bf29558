/*
 * Tests building PKCS#10 certificate requests with keys held on a fake token, and checks the
 * results with the openssl command line. A CertRequest is filled with subject entries and
 * extensions, and Build signs it with the key of a given number through a session. Output or
 * WritePemFile then hands out the request, or IssueCertificate followed by GetResult hands out a
 * certificate issued from it by a second token. Refused inputs return 0 and accepted ones return
 * 1. The session's own CreateCertRequest is tested as well.
 */
#include <gtest/gtest.h>
#include <openssl/objects.h>

#include <memory>
#include <string>
#include <vector>

#include "pki/CertRequest.h"
#include "pki/QelPkiSession.h"
#include "support/FakeToken.h"
#include "support/OpenSslCli.h"
#include "support/TempDir.h"
#include "support/TestPki.h"

namespace {

using qel::test::Cert;
using qel::test::CertBuilder;
using qel::test::FakeToken;
using qel::test::FakeTokenSession;
using qel::test::Key;
using qel::test::runOpenSsl;
using qel::test::TempDir;

class CertRequestTest : public qel::test::FakeTokenTest {
 protected:
  // The request in the given format (1 DER, 2 PEM).
  static std::string output(CertRequest& request, int format) {
    // 8192 bytes leaves room for either format; Output takes the buffer size in length and writes
    // back the number of bytes used, and a return of 0 yields an empty string.
    std::vector<std::uint8_t> buffer(8192);
    int length = static_cast<int>(buffer.size());
    if (request.Output(format, buffer.data(), &length) == 0) {
      return {};
    }
    return std::string(buffer.begin(), buffer.begin() + length);
  }
};

TEST_F(CertRequestTest, BuiltRequestVerifiesWithOpenSsl) {
  int keyNr = 3;
  // Runs once with an RSA key and once with an EC key, under key numbers 4 and 5, so both key
  // types must sign a request that openssl accepts.
  for (const Key& key : {Key::sharedRsa(0), Key::sharedEc(0)}) {
    ++keyNr;
    token_->add(keyNr, CertBuilder().subject("/CN=Old").key(key).build());
    CertRequest request;
    ASSERT_EQ(request.AddSubjectEntry("C", "DE"), 1);
    // Subject fields can be named by short name or by dotted OID; an unknown field name or key
    // usage is refused without spoiling what was added before.
    ASSERT_EQ(request.AddSubjectEntry("2.5.4.3", "Request Test"), 1);
    EXPECT_EQ(request.AddSubjectEntry("noSuchField", "x"), 0);
    ASSERT_EQ(request.AddExtension(NID_key_usage, "critical,digitalSignature"), 1);
    EXPECT_EQ(request.AddExtension(NID_key_usage, "noSuchUsage"), 0);
    ASSERT_EQ(request.Build(keyNr, session_, EVP_sha256()), 1);

    const std::string pem = output(request, 2);
    const auto verified = runOpenSsl({"req", "-verify", "-noout", "-text"}, pem);
    EXPECT_TRUE(verified.ok()) << verified.err;
    // openssl prints version 1 as "1 (0x0)", so the request carries the version value 0.
    EXPECT_NE(verified.out.find("Version: 1 (0x0)"), std::string::npos) << verified.out;
    EXPECT_NE(verified.out.find("C = DE, CN = Request Test"), std::string::npos) << verified.out;
    EXPECT_NE(verified.out.find("Digital Signature"), std::string::npos) << verified.out;
    // The DER form of the same request must verify as well.
    const auto der = runOpenSsl({"req", "-inform", "DER", "-verify", "-noout"}, output(request, 1));
    EXPECT_TRUE(der.ok()) << der.err;
  }
}

TEST_F(CertRequestTest, RefusalsTable) {
  CertRequest request;
  EXPECT_EQ(request.SetVersion(0), 1);
  // Only version 0 is accepted.
  EXPECT_EQ(request.SetVersion(2), 0);
  EXPECT_EQ(request.Build(0, nullptr, EVP_sha1()), 0);
  EXPECT_EQ(request.Build(5, session_, EVP_sha1()), 0);  // the token has no key 5
  std::uint8_t buffer[16];
  int length = sizeof buffer;
  EXPECT_EQ(request.Output(3, buffer, &length), 0);
  // The 16-byte buffer is too small for the DER request, so Output fails instead of cutting it
  // short.
  EXPECT_EQ(request.Output(1, buffer, &length), 0);  // too small
  unsigned resultLength = sizeof buffer;
  // No certificate has been issued yet, so there is no result to get.
  EXPECT_EQ(request.GetResult(buffer, &resultLength), 0);
  EXPECT_EQ(request.IssueCertificate(0, nullptr, 1, 1, EVP_sha1()), 0);
}

TEST_F(CertRequestTest, IssuedCertificateChainsToTheIssuingToken) {
  const Cert ca = CertBuilder().subject("/C=DE/CN=Issuing CA").ca().key(Key::sharedRsa(2)).build();
  FakeTokenSession issuer;
  issuer.token().add(0, ca);
  token_->add(1, CertBuilder().subject("/CN=Old").key(Key::sharedEc(1)).build());

  CertRequest request;
  request.AddSubjectEntry("CN", "Issued");
  request.AddExtension(NID_basic_constraints, "critical,CA:FALSE");
  ASSERT_EQ(request.Build(1, session_, EVP_sha1()), 1);
  // The CA key on the issuing token, number 0, signs the new certificate with serial 4242.
  ASSERT_EQ(request.IssueCertificate(0, &issuer.session(), 4242, 30, EVP_sha256()), 1);

  std::vector<std::uint8_t> der(8192);
  unsigned length = 10;
  // A 10-byte buffer is too small for the certificate; the second call, with the full size,
  // succeeds and sets length to the bytes written.
  EXPECT_EQ(request.GetResult(der.data(), &length), 0);
  length = static_cast<unsigned>(der.size());
  ASSERT_EQ(request.GetResult(der.data(), &length), 1);

  TempDir dir;
  qel::test::writePem(dir.file("ca.pem"), ca);
  const std::string certFile = dir.write("issued.der", std::string(der.begin(), der.begin() + length));
  const auto text = runOpenSsl({"x509", "-inform", "DER", "-in", certFile, "-noout", "-text", "-serial"});
  ASSERT_TRUE(text.ok()) << text.err;
  EXPECT_NE(text.out.find("Issuer: C = DE, CN = Issuing CA"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("Subject: CN = Issued"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("CA:FALSE"), std::string::npos) << text.out;
  // openssl prints the serial in hex, and 4242 is 0x1092.
  EXPECT_EQ(qel::test::cliField(text.out, "serial"), "1092");
  const auto pem = runOpenSsl({"x509", "-inform", "DER", "-in", certFile});
  // Verification against the CA file shows that the issued certificate chains to the issuing CA.
  const auto verified = runOpenSsl({"verify", "-CAfile", dir.file("ca.pem")}, pem.out);
  EXPECT_TRUE(verified.ok()) << verified.out << verified.err;
}

TEST_F(CertRequestTest, WritePemFileOnlyToPemFiles) {
  token_->add(0, CertBuilder().subject("/CN=Old").key(Key::sharedRsa(0)).build());
  CertRequest request;
  request.AddSubjectEntry("CN", "File");
  ASSERT_EQ(request.Build(0, session_, EVP_sha1()), 1);
  TempDir dir;
  // A name that does not end in .pem is refused and no file is written; req.PEM shows that the
  // check ignores case, and a missing directory also fails.
  EXPECT_EQ(request.WritePemFile(dir.file("req.txt").c_str()), 0);
  EXPECT_EQ(TempDir::read(dir.file("req.txt")), "");
  EXPECT_EQ(request.WritePemFile(dir.file("missing/req.pem").c_str()), 0);
  ASSERT_EQ(request.WritePemFile(dir.file("req.PEM").c_str()), 1);
  const std::string written = TempDir::read(dir.file("req.PEM"));
  EXPECT_NE(written.find("Certificate Request:"), std::string::npos);
  EXPECT_TRUE(runOpenSsl({"req", "-verify", "-noout", "-in", dir.file("req.PEM")}).ok());
}

// The interface's own request: the subject of its certificate, the key of its key number.
TEST_F(CertRequestTest, TokenRequestCarriesSubjectAndChallenge) {
  const Cert cert = CertBuilder().subject("/O=Org/CN=Token User").key(Key::sharedRsa(1)).build();
  token_->add(0, cert);
  std::vector<std::uint8_t> der(4096);
  // Runs once without and once with a challenge password; the challengePassword attribute must
  // appear only when a challenge is given.
  for (const char* challenge : {static_cast<const char*>(nullptr), "pass word"}) {
    int length = static_cast<int>(der.size());
    ASSERT_EQ(session_->CreateCertRequest(challenge, 0, 0, der.data(), &length), 1);
    const auto text = runOpenSsl({"req", "-inform", "DER", "-verify", "-noout", "-text"},
                                 std::string(der.begin(), der.begin() + length));
    EXPECT_TRUE(text.ok()) << text.err;
    EXPECT_NE(text.out.find("O = Org, CN = Token User"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("Version: 1 (0x0)"), std::string::npos) << text.out;
    EXPECT_EQ(text.out.find("challengePassword") != std::string::npos, challenge != nullptr) << text.out;
    if (challenge != nullptr) {
      EXPECT_NE(text.out.find("pass word"), std::string::npos) << text.out;
    }
  }
  int small = 10;
  // A 10-byte buffer is too small, and a certificate number with no certificate on the token is
  // refused.
  EXPECT_EQ(session_->CreateCertRequest(nullptr, 0, 0, der.data(), &small), 0);
  int length = static_cast<int>(der.size());
  EXPECT_EQ(session_->CreateCertRequest(nullptr, 0, 7, der.data(), &length), 0);  // no certificate 7
}

}  // namespace
