// A token interface for tests that holds real keys and certificates by number and does the
// private-key operations with them as a card would: RsaPrivateEncrypt pads what it is given
// with PKCS#1 type 1, RsaPrivateDecrypt takes the padding kind of its PaddingParams, and
// SignHash answers an ECDSA signature as r | s. Every private operation is recorded with
// the certificate number it was asked for.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pki/QelPkiInterface.h"
#include "pki/QelPkiSession.h"
#include "support/OpenSslTest.h"
#include "support/TestPki.h"

namespace qel::test {

class FakeToken : public QelPkiInterface {
 public:
  struct Entry {
    Cert cert;                      // with the private key
    bool deliversPublicKey = true;  // GetData (2) answers
    int reportedType = 0;           // GetInfo (101); 0: the key's own type
    std::string publicKeyData;      // GetData (2) answers with these bytes when not empty
  };

  struct PrivateOp {
    std::string name;  // "RsaPrivateEncrypt", "RsaPrivateDecrypt", "SignHash"
    int certNr;
    int padding;  // the PaddingParams kind of a decryption, else 0
  };

  FakeToken();

  void add(int certNr, const Cert& cert) { entries[certNr].cert = cert; }

  std::map<int, Entry> entries;
  // Further GetData / UpdateData entries by (type, index).
  std::map<std::pair<int, int>, std::string> data;
  // UpdateData refuses once this many entries were written (negative: never).
  int updateLimit = -1;
  bool failPrivateOps = false;

  std::vector<PrivateOp> privateOps() const;

  int GetInfo(int type, int index, void* buffer, int* length) override;
  int GetCert(int certNr, std::uint8_t* buffer, int* length) override;
  int RsaPrivateEncrypt(int certNr, const std::uint8_t* in, int inLength, std::uint8_t* out, int* outLength,
                        int* err) override;
  int RsaPrivateDecrypt(int certNr, const std::uint8_t* in, int inLength, const PaddingParams* params,
                        std::uint8_t* out, int* outLength, int* err) override;
  int SignHash(int certNr, const std::uint8_t* hash, int hashLength, const PaddingParams* params,
               std::uint8_t* signature, int* signatureLength, int* err) override;
  int GetData(int type, int index, std::uint8_t* buffer, int* length, int* err) override;
  int UpdateData(int type, int index, const std::uint8_t* bytes, int length, int* err) override;

 private:
  const Entry* find(int certNr) const;
  void record(const char* name, int certNr, int padding);

  mutable std::mutex mutex_;
  std::vector<PrivateOp> ops_;
  int updates_ = 0;
};

// A session on a new FakeToken; the session owns the token.
class FakeTokenSession {
 public:
  FakeTokenSession() : FakeTokenSession(MakeQelPkiInterface<FakeToken>()) {}
  FakeToken& token() { return token_; }
  QelPkiSession& session() { return session_; }

 private:
  explicit FakeTokenSession(QelPkiInterfacePtr<FakeToken> token) : token_(*token), session_(std::move(token)) {}

  FakeToken& token_;
  QelPkiSession session_;
};

// Tests with OpenSSL started and a session on a FakeToken.
class FakeTokenTest : public OpenSslTest {
 protected:
  void SetUp() override {
    OpenSslTest::SetUp();
    tokenSession_ = std::make_unique<FakeTokenSession>();
    token_ = &tokenSession_->token();
    session_ = &tokenSession_->session();
  }
  void TearDown() override {
    tokenSession_.reset();
    OpenSslTest::TearDown();
  }

  std::unique_ptr<FakeTokenSession> tokenSession_;
  FakeToken* token_ = nullptr;
  QelPkiSession* session_ = nullptr;
};

}  // namespace qel::test
