// A SoftHSM2 token for one test: its own configuration file (SOFTHSM2_CONF, set for the
// process) and token directory, and one token initialised with softhsm2-util, so that no
// two tests share a token.
//
// SoftHsm::Access reaches the token straight through SoftHSM2's own module, independent of
// the code under test: to put certificates and keys on it, and to read back what is there.
#pragma once

#include <p11-kit/pkcs11.h>

#include <string>
#include <vector>

#include "support/TempDir.h"
#include "support/TestPki.h"

namespace qel::test {

class SoftHsm {
 public:
  static constexpr const char* modulePath = "/usr/lib/softhsm/libsofthsm2.so";
  static constexpr const char* userPin = "1234";
  static constexpr const char* soPin = "5678";
  static constexpr const char* label = "qel test";

  SoftHsm();
  SoftHsm(const SoftHsm&) = delete;
  SoftHsm& operator=(const SoftHsm&) = delete;
  ~SoftHsm();

  const TempDir& dir() const { return dir_; }

  // How a public EC key object holds its point: the standard's DER OCTET STRING, or raw.
  enum class PointForm { octetString, raw };

  struct Object {
    CK_OBJECT_HANDLE handle;
    std::string id;
    std::string label;
  };

  class Access {
   public:
    // Initialises the module unless someone in the process has (then it is left so),
    // opens a session on the token and logs the user in.
    Access();
    Access(const Access&) = delete;
    Access& operator=(const Access&) = delete;
    ~Access();

    CK_OBJECT_HANDLE addCertificate(const std::string& id, const std::string& der, const std::string& label = {});
    // The private key (RSA or EC) and, for EC, its public key object.
    void addKey(const std::string& id, const Key& key, PointForm form = PointForm::octetString);
    // A private key object alone, as a token holds one for which it has no public object.
    void addKeyWithoutPublicObject(const std::string& id, const Key& key);
    void destroy(CK_OBJECT_HANDLE object);

    std::vector<Object> objects(CK_OBJECT_CLASS objectClass);
    // The value of an attribute (empty when it cannot be read).
    std::string attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type);
    // The certificate with this CKA_ID, its value; empty when there is none.
    std::string certificate(const std::string& id);
    CK_FUNCTION_LIST& functions() { return *functions_; }
    CK_SESSION_HANDLE session() const { return session_; }

   private:
    CK_OBJECT_HANDLE create(std::vector<CK_ATTRIBUTE>& attributes);
    void addPrivateKey(const std::string& id, const Key& key);

    void* module_;
    CK_FUNCTION_LIST* functions_ = nullptr;
    bool finalize_ = false;
    CK_SESSION_HANDLE session_ = CK_INVALID_HANDLE;
  };

 private:
  TempDir dir_;
};

}  // namespace qel::test
