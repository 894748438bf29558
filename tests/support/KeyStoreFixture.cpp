/*
 * Sets up a PKI manager with the key-store interfaces registered and an empty test log. openStore
 * encodes the Init fields as a Mif block and creates the session itself, so the test sees what
 * Init returned. The fixture owns every session it opens. Static helpers wrap UpdateData,
 * GetAvailableEntries, GetInfo and GetCert, and decode the answers with keystoreimage.
 */
#include "support/KeyStoreFixture.h"

#include <cstdint>
#include <cstring>

#include "asn1/Mif.h"
#include "pki/interfaces/QelKeyStoreInterface.h"
#include "pki/startup/PkiRegistrations.h"
#include "pki/startup/QelPkiInit.h"

namespace qel::test {
namespace {

const auto* u8(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

}  // namespace

KeyStoreFixture::KeyStoreFixture() {
  qel::pki::registerInterfaces(manager_.manager(), qelPkiKeyStore);
  PkiTestManager::clearLog();
}

// Closes every session in the body, before any member is destroyed, and so before the manager and
// the store directory go.
KeyStoreFixture::~KeyStoreFixture() { sessions_.clear(); }

KeyStoreFixture::Opened KeyStoreFixture::openStore(Init init) {
  if (init.path.empty()) {
    init.path = storePath();
  }
  Mif block;
  const auto put = [&](std::uint16_t oid, const std::string& text) {
    // An empty field adds no record, so a default Init sends only the store path and the PIN.
    if (!text.empty()) {
      block.AddStr(oid, text);
    }
  };
  put(QelKeyStoreInterface::initSubjectPattern, init.subject);
  put(QelKeyStoreInterface::initIssuerPattern, init.issuer);
  put(QelKeyStoreInterface::initFingerprintPattern, init.fingerprint);
  put(QelKeyStoreInterface::initStorePath, init.path);
  put(QelKeyStoreInterface::initGlobalPin, init.pin);
  // A session as the manager opens it, but with the result of Init kept.
  auto* session = new QelPkiSession(QelPkiInterfacePtr<>(CreateQelKeyStoreInterface()));
  sessions_.emplace_back(session);
  // Starts at -1 so that an Init that never sets err can be told apart.
  int err = -1;
  const int result = session->GetInterface()->Init(reinterpret_cast<const char*>(block.Data()),
                                                   static_cast<int>(block.Length()), 0, &err);
  return {session, result, err};
}

int KeyStoreFixture::add(QelPkiSession& session, int type, const std::string& bytes, int* err) {
  int ignored = 0;
  // New entries always go to number 0.
  return session.UpdateData(type, 0, u8(bytes), static_cast<int>(bytes.size()), err != nullptr ? err : &ignored);
}

int KeyStoreFixture::remove(QelPkiSession& session, int type, int number, int* err) {
  int ignored = 0;
  // Null data of length 0 asks for removal of the numbered entry.
  return session.UpdateData(type, number, nullptr, 0, err != nullptr ? err : &ignored);
}

void KeyStoreFixture::addPair(QelPkiSession& session, const Cert& cert) {
  EXPECT_EQ(add(session, QelPkiInterface::dataPrivateKey, keystoreimage::privateKeyDer(cert.key())), 1);
  EXPECT_EQ(add(session, QelPkiInterface::dataCertificate, cert.der()), 1);
}

std::vector<keystoreimage::Records> KeyStoreFixture::descriptions(QelPkiSession& session, int type) {
  // A 64 KiB buffer; a longer answer makes the call fail, and the helper reports a failure.
  std::string answer(1 << 16, '\0');
  int length = static_cast<int>(answer.size());
  if (session.GetAvailableEntries(type, nullptr, 0, answer.data(), &length) != 1) {
    ADD_FAILURE() << "GetAvailableEntries " << type;
    return {};
  }
  answer.resize(static_cast<std::size_t>(length));
  std::vector<keystoreimage::Records> blocks;
  // Each outer record of oid 1 holds one group ending in FF FF, which is stripped before its
  // records are parsed.
  for (const keystoreimage::Record& entry : keystoreimage::parse(answer)) {
    EXPECT_EQ(entry.oid, 1);
    // A group ends with its end marker.
    EXPECT_TRUE(entry.value.ends_with("\xFF\xFF"));
    blocks.push_back(keystoreimage::parse(entry.value.substr(0, entry.value.size() - 2)));
  }
  return blocks;
}

std::vector<int> KeyStoreFixture::numbers(QelPkiSession& session, int type) {
  std::vector<int> out;
  for (const keystoreimage::Records& block : descriptions(session, type)) {
    // valueOf throws when a block has no record 301.
    out.push_back(keystoreimage::toInt32(keystoreimage::valueOf(block, 301)));
  }
  return out;
}

int KeyStoreFixture::info(QelPkiSession& session, int id, int index) {
  std::int32_t value = -1;
  int length = sizeof value;
  // A stored value of -1 cannot be told from a failed call.
  return session.GetInfo(id, index, &value, &length) == 1 ? value : -1;
}

std::string KeyStoreFixture::cert(QelPkiSession& session, int number) {
  // Certificates over 8192 bytes fail, which also gives an empty string.
  std::string buffer(8192, '\0');
  int length = static_cast<int>(buffer.size());
  if (session.GetCert(number, reinterpret_cast<std::uint8_t*>(buffer.data()), &length) != 1) {
    return {};
  }
  buffer.resize(static_cast<std::size_t>(length));
  return buffer;
}

}  // namespace qel::test
