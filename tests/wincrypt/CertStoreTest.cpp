// The system stores of the stand-in: where they lie, what they read and in which order,
// properties in the files beside the certificates, change events, whom a thread acts for,
// and the private key of a certificate.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "mivera/OpenSslPtr.h"
#include "pal/WinError.h"
#include "support/Eventually.h"
#include "support/OpenSslTest.h"
#include "support/TempDir.h"
#include "support/TestCertStore.h"
#include "support/TestPki.h"
#include "util/OsSync.h"
#include "wincrypt/ErrorDetail.h"
#include "wincrypt/UserIdentity.h"
#include "wincrypt/WinCrypt.h"

namespace qel::test {
namespace {

namespace w = qel::wincrypt;

class Stores : public OpenSslTest {
 protected:
  // Opens a system store by name; the flags choose the location, the local machine unless given.
  static w::HCERTSTORE openStore(const char16_t* name, w::DWORD flags = w::CERT_SYSTEM_STORE_LOCAL_MACHINE) {
    return w::CertOpenStore(w::CERT_STORE_PROV_SYSTEM_W, 0, 0, flags, name);
  }

  // The serials of the store's certificates, in store order.
  static std::vector<long> serials(w::HCERTSTORE store) {
    // Passing the previous context back yields the next one, and null ends the walk. Each encoding
    // is parsed with OpenSSL only to read its serial.
    std::vector<long> out;
    for (w::PCCERT_CONTEXT c = w::CertEnumCertificatesInStore(store, nullptr); c != nullptr;
         c = w::CertEnumCertificatesInStore(store, c)) {
      const unsigned char* p = c->pbCertEncoded;
      const qel::mivera::X509Ptr cert(d2i_X509(nullptr, &p, c->cbCertEncoded));
      out.push_back(ASN1_INTEGER_get(X509_get0_serialNumber(cert.get())));
    }
    return out;
  }

  // The serial appears both in the CN and in the serial field, so a list of serials shows which
  // files were read and in what order.
  static Cert numbered(long serial, const Key& key = Key::sharedRsa(0)) {
    return CertBuilder().subject("/CN=cert " + std::to_string(serial)).serial(serial).key(key).build();
  }

  TestCertStore store_;
};

TEST_F(Stores, ReadsCertificateFilesInNameOrder) {
  store_.add("b.pem", numbered(2));
  store_.add("a.der", numbered(1));
  store_.add("c.CRT", numbered(3));
  // Only .der, .pem and .crt files count, with the extension in any case. Hidden files, unparsable
  // files and other extensions are skipped, which leaves serials 1 to 3 in name order.
  store_.add(".hidden.der", numbered(4));
  TestCertStore::writeFile(store_.storeDirectory() + "/d.der", "not a certificate");
  TestCertStore::writeFile(store_.storeDirectory() + "/e.txt", numbered(5).der());
  const w::HCERTSTORE store = openStore(u"MY");
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(serials(store), (std::vector<long>{1, 2, 3}));

  // What changes is seen after a resync.
  store_.add("0.der", numbered(6));
  // The store read its directory when it was opened, so 0.der, written afterwards, stays absent
  // until the resync.
  EXPECT_EQ(serials(store), (std::vector<long>{1, 2, 3}));
  ASSERT_EQ(w::CertControlStore(store, 0, w::CERT_STORE_CTRL_RESYNC, nullptr), 1);
  // After the resync 0.der sorts before a.der, so serial 6 comes first.
  EXPECT_EQ(serials(store), (std::vector<long>{6, 1, 2, 3}));
  EXPECT_EQ(w::CertCloseStore(store, 0), 1);
  // A second close of the same handle fails and sets ERROR_INVALID_HANDLE as the last error.
  EXPECT_EQ(w::CertCloseStore(store, 0), 0);
  EXPECT_EQ(qel::lastError(), w::ERROR_INVALID_HANDLE);
}

TEST_F(Stores, WhereStoresLie) {
  struct Case {
    const char16_t* name;
    w::DWORD flags;
    bool opens;
    w::DWORD error;
  };
  // Only root's directory exists, so Root is the only name that opens with the open-existing flag;
  // the mixed-case name finds the lowercase directory.
  std::filesystem::create_directories(store_.storeDirectory("root"));
  // The names users, .. and a/b are refused as invalid parameters, and so is a zero location.
  const Case cases[] = {
      {u"Root", w::CERT_SYSTEM_STORE_LOCAL_MACHINE | w::CERT_STORE_OPEN_EXISTING_FLAG, true, 0},
      {u"CA", w::CERT_SYSTEM_STORE_LOCAL_MACHINE | w::CERT_STORE_OPEN_EXISTING_FLAG, false, w::ERROR_FILE_NOT_FOUND},
      {u"CA", w::CERT_SYSTEM_STORE_LOCAL_MACHINE, true, 0},  // opens empty
      {u"users", w::CERT_SYSTEM_STORE_LOCAL_MACHINE, false, w::ERROR_INVALID_PARAMETER},
      {u"..", w::CERT_SYSTEM_STORE_LOCAL_MACHINE, false, w::ERROR_INVALID_PARAMETER},
      {u"a/b", w::CERT_SYSTEM_STORE_LOCAL_MACHINE, false, w::ERROR_INVALID_PARAMETER},
      {u"My", 0, false, w::ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    // The name is narrowed unit by unit for the trace, which is enough for these ASCII names.
    SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
    const w::HCERTSTORE store = openStore(c.name, c.flags);
    EXPECT_EQ(store != nullptr, c.opens);
    if (store == nullptr) {
      EXPECT_EQ(qel::lastError(), c.error);
    }
    w::CertCloseStore(store, 0);
  }
  // Opening CA without the open-existing flag gave an empty store without creating its directory.
  EXPECT_FALSE(std::filesystem::exists(store_.storeDirectory("ca")));
}

TEST_F(Stores, CurrentUserStoresFollowTheImpersonatedUser) {
  const std::string me = w::UserIdentity::current().name;
  // Two current-user certificates, one under the current user's name and one under 4711, the user
  // OpenUserToken below gives a token for.
  store_.add("mine.der", numbered(1), {}, TestCertStore::Provider::cng, "my", me);
  store_.add("other.der", numbered(2), {}, TestCertStore::Provider::cng, "my", "4711");
  // Opens the current-user My store for whoever the calling thread acts as and returns its
  // serials, or none if it does not open.
  const auto currentUserSerials = [] {
    const w::HCERTSTORE store = openStore(u"My", w::CERT_SYSTEM_STORE_CURRENT_USER);
    const std::vector<long> found = store != nullptr ? serials(store) : std::vector<long>{};
    w::CertCloseStore(store, 0);
    return found;
  };
  EXPECT_EQ(currentUserSerials(), std::vector<long>{1});

  // The process's own token is taken so that impersonating it later returns the thread to its real
  // user.
  const w::HANDLE process = w::OpenProcess(w::PROCESS_QUERY_INFORMATION, 0, static_cast<w::DWORD>(::getpid()));
  ASSERT_NE(process, nullptr);
  w::HANDLE own = nullptr;
  ASSERT_EQ(w::OpenProcessToken(process, w::TOKEN_QUERY, &own), 1);
  w::CloseHandle(process);
  const w::HANDLE other = w::OpenUserToken(4711);

  ASSERT_EQ(w::ImpersonateLoggedOnUser(other), 1);
  EXPECT_EQ(currentUserSerials(), std::vector<long>{2});
  // Impersonation belongs to the thread.
  std::thread([&] { EXPECT_EQ(currentUserSerials(), std::vector<long>{1}); }).join();
  // Impersonating the own token shows certificate 1 again, and so does RevertToSelf after
  // impersonating other.
  ASSERT_EQ(w::ImpersonateLoggedOnUser(own), 1);
  EXPECT_EQ(currentUserSerials(), std::vector<long>{1});
  ASSERT_EQ(w::ImpersonateLoggedOnUser(other), 1);
  ASSERT_EQ(w::RevertToSelf(), 1);
  EXPECT_EQ(currentUserSerials(), std::vector<long>{1});

  // The token's user by name, the host as domain; sizes are asked for first.
  w::DWORD needed = 0;
  // The call without a buffer fails and reports the size needed.
  EXPECT_EQ(w::GetTokenInformation(own, w::TokenUser, nullptr, 0, &needed), 0);
  std::vector<std::uint8_t> info(needed);
  ASSERT_EQ(w::GetTokenInformation(own, w::TokenUser, info.data(), needed, &needed), 1);
  // Two bytes are too small for the user's name, so the lookup fails and sets nameSize to the
  // length plus the terminator.
  char name[2] = {};
  char domain[260] = {};
  w::DWORD nameSize = sizeof name;
  w::DWORD domainSize = sizeof domain;
  w::SID_NAME_USE use{};
  const w::PSID sid = reinterpret_cast<w::TOKEN_USER*>(info.data())->User.Sid;
  EXPECT_EQ(w::LookupAccountSidA(nullptr, sid, name, &nameSize, domain, &domainSize, &use), 0);
  EXPECT_EQ(qel::lastError(), w::ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(nameSize, me.size() + 1);
  std::vector<char> fullName(nameSize);
  // domainSize is both input and output, so it is given the buffer's room again.
  domainSize = sizeof domain;
  ASSERT_EQ(w::LookupAccountSidA(nullptr, sid, fullName.data(), &nameSize, domain, &domainSize, &use), 1);
  EXPECT_EQ(std::string(fullName.data()), me);
  // On success nameSize is the length without the terminator, one less than the size it was given.
  EXPECT_EQ(nameSize, me.size());

  EXPECT_EQ(w::CloseHandle(own), 1);
  EXPECT_EQ(w::CloseHandle(other), 1);
  // Once closed, the token can no longer be impersonated.
  EXPECT_EQ(w::ImpersonateLoggedOnUser(other), 0);
  EXPECT_EQ(w::OpenProcess(w::PROCESS_QUERY_INFORMATION, 0, 0x7FFFFFF0), nullptr);
}

TEST_F(Stores, AddedCertificatesAndTheirProperties) {
  const w::HCERTSTORE store = openStore(u"My");
  const Cert cert = numbered(7);
  const std::string der = cert.der();
  w::PCCERT_CONTEXT added = nullptr;
  // CERT_STORE_ADD_ALWAYS adds without checking for a duplicate, and added receives a context that
  // the test frees after setting its property.
  ASSERT_EQ(w::CertAddEncodedCertificateToStore(store, w::X509_ASN_ENCODING,
                                                reinterpret_cast<const w::BYTE*>(der.data()),
                                                static_cast<w::DWORD>(der.size()), w::CERT_STORE_ADD_ALWAYS, &added),
            1);
  std::uint8_t hash[20];
  w::DWORD hashLength = sizeof hash;
  // The SHA-1 property must equal OpenSSL's SHA-1 of the same DER, all 20 bytes.
  ASSERT_EQ(w::CertGetCertificateContextProperty(added, w::CERT_SHA1_HASH_PROP_ID, hash, &hashLength), 1);
  std::uint8_t expected[20];
  unsigned expectedLength = 0;
  EVP_Digest(der.data(), der.size(), expected, &expectedLength, EVP_sha1(), nullptr);
  EXPECT_EQ(std::string(hash, hash + 20), std::string(expected, expected + 20));

  // The file is named after the hash.
  std::string file;
  // The loop keeps the last name it sees; the test expects the new file to be the only entry.
  for (const auto& entry : std::filesystem::directory_iterator(store_.storeDirectory())) {
    file = entry.path().filename().string();
  }
  // 44 characters: 40 hex digits for the 20-byte hash, plus .der.
  ASSERT_EQ(file.size(), 44U);
  EXPECT_EQ(file.substr(40), ".der");

  std::u16string container = u"QELHWKEY3";
  std::u16string provider = u"Microsoft Software Key Storage Provider";
  // In field order: container, provider, provider type 0, CRYPT_MACHINE_KEYSET as flags, no
  // parameters and key spec 0.
  const w::CRYPT_KEY_PROV_INFO info{container.data(), provider.data(), 0, w::CRYPT_MACHINE_KEYSET, 0, nullptr, 0};
  ASSERT_EQ(w::CertSetCertificateContextProperty(added, w::CERT_KEY_PROV_INFO_PROP_ID, 0, &info), 1);
  w::CertFreeCertificateContext(added);
  // The property is written to a .prov file with the same hash stem, one key=value line per field,
  // with the flags in hex.
  EXPECT_EQ(TempDir::read(store_.storeDirectory() + "/" + file.substr(0, 40) + ".prov"),
            "ContainerName=QELHWKEY3\nProvName=Microsoft Software Key Storage Provider\nProvType=0\n"
            "Flags=0x20\nKeySpec=0\n");

  // Another store reads the property back.
  const w::HCERTSTORE again = openStore(u"MY");
  const w::PCCERT_CONTEXT read = w::CertEnumCertificatesInStore(again, nullptr);
  w::DWORD size = 0;
  // A null buffer returns 1 and writes the size needed.
  ASSERT_EQ(w::CertGetCertificateContextProperty(read, w::CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size), 1);
  std::vector<std::uint8_t> buffer(size);
  // One byte less than needed fails with ERROR_MORE_DATA.
  w::DWORD small = size - 1;
  EXPECT_EQ(w::CertGetCertificateContextProperty(read, w::CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &small), 0);
  EXPECT_EQ(qel::lastError(), w::ERROR_MORE_DATA);
  ASSERT_EQ(w::CertGetCertificateContextProperty(read, w::CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size), 1);
  const auto* back = reinterpret_cast<const w::CRYPT_KEY_PROV_INFO*>(buffer.data());
  EXPECT_EQ(std::u16string(back->pwszContainerName), container);
  EXPECT_EQ(std::u16string(back->pwszProvName), provider);
  EXPECT_EQ(back->dwFlags, w::CRYPT_MACHINE_KEYSET);
  // No friendly name was set, so that property is CRYPT_E_NOT_FOUND.
  EXPECT_EQ(w::CertGetCertificateContextProperty(read, w::CERT_FRIENDLY_NAME_PROP_ID, nullptr, &size), 0);
  EXPECT_EQ(qel::lastError(), w::CRYPT_E_NOT_FOUND);
  w::CertFreeCertificateContext(read);
  w::CertCloseStore(again, 0);
  w::CertCloseStore(store, 0);

  // Bytes that do not form a certificate give no context.
  const std::string broken = "\x30\x03\x02\x01\x01";
  EXPECT_EQ(w::CertCreateCertificateContext(w::X509_ASN_ENCODING, reinterpret_cast<const w::BYTE*>(broken.data()),
                                            static_cast<w::DWORD>(broken.size())),
            nullptr);
}

TEST_F(Stores, ChangeEventsUntilCancelled) {
  const w::HCERTSTORE store = openStore(u"My", w::CERT_SYSTEM_STORE_LOCAL_MACHINE | w::CERT_STORE_OPEN_EXISTING_FLAG);
  OsHandle event = nullptr;
  ASSERT_EQ(OsCreateEvent(&event, nullptr, 0), 1);
  w::HANDLE handle = event;
  ASSERT_EQ(w::CertControlStore(store, 0, w::CERT_STORE_CTRL_NOTIFY_CHANGE, &handle), 1);
  // A zero timeout tells whether the event is set right now, without blocking.
  const auto signalled = [&] {
    unsigned result = 0;
    return OsWaitForObject(event, 0, &result) == 1 && result == OS_WAIT_OBJECT_0;
  };
  EXPECT_FALSE(signalled());
  // Adding a certificate file and removing it are each a change that must signal the event.
  store_.add("new.der", numbered(1));
  EXPECT_TRUE(eventually(signalled));
  store_.remove("new.der");
  EXPECT_TRUE(eventually(signalled));

  // A watched store that cannot be watched (no directory) says so.
  const w::HCERTSTORE missing = openStore(u"missing");
  EXPECT_EQ(w::CertControlStore(missing, 0, w::CERT_STORE_CTRL_NOTIFY_CHANGE, &handle), 0);
  EXPECT_EQ(qel::lastError(), w::ERROR_FILE_NOT_FOUND);
  w::CertCloseStore(missing, 0);

  // The cancel names the same handle that was registered.
  ASSERT_EQ(w::CertControlStore(store, 0, w::CERT_STORE_CTRL_CANCEL_NOTIFY, &handle), 1);
  w::CertCloseStore(store, 0);
  OsCloseHandle(event);
}

// The key directories of the store's location change what its certificates' keys are, so
// their changes are the store's too, also when a directory comes into being only later.
TEST_F(Stores, ChangesOfTheKeyStorageAreChangesOfTheStore) {
  const w::HCERTSTORE store = openStore(u"My", w::CERT_SYSTEM_STORE_LOCAL_MACHINE | w::CERT_STORE_OPEN_EXISTING_FLAG);
  OsHandle event = nullptr;
  ASSERT_EQ(OsCreateEvent(&event, nullptr, 0), 1);
  w::HANDLE handle = event;
  // The key root must not exist yet, so that the first step shows a directory created after the
  // watch began is still watched.
  ASSERT_FALSE(std::filesystem::exists(store_.keyRoot()));
  ASSERT_EQ(w::CertControlStore(store, 0, w::CERT_STORE_CTRL_NOTIFY_CHANGE, &handle), 1);
  const auto signalled = [&] {
    unsigned result = 0;
    return OsWaitForObject(event, 0, &result) == 1 && result == OS_WAIT_OBJECT_0;
  };
  struct Step {
    const char* what;
    std::function<void()> change;
  };
  const Step steps[] = {
      {"a CNG key, its directories made for it", [&] { store_.addKey("first", Key::sharedRsa(0)); }},
      {"a CryptoAPI key", [&] { store_.addKey("second", Key::sharedRsa(1), TestCertStore::Provider::capi); }},
      {"a key's mode", [&] { std::filesystem::permissions(store_.keyFile("first"), std::filesystem::perms::all); }},
      {"a key removed", [&] { std::filesystem::remove(store_.keyFile("first")); }},
      // Every directory from the key storage's root down is judged when a key is read.
      {"the mode of the key storage's root", [&] { ::chmod(store_.keyRoot().c_str(), 0700); }},
      {"the mode of the location's directory", [&] { ::chmod((store_.keyRoot() + "/machine").c_str(), 0700); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // What the step before still has to say is said before this one begins.
    unsigned result = 0;
    // Waits up to 200 ms at a time while the event keeps firing, and stops at the first timeout.
    while (OsWaitForObject(event, 200, &result) == 1 && result == OS_WAIT_OBJECT_0) {
    }
    step.change();
    // Each step must raise a signal of its own once the earlier ones are consumed.
    EXPECT_TRUE(eventually(signalled));
  }
  w::CertCloseStore(store, 0);
  OsCloseHandle(event);
}

class PrivateKeys : public Stores {
 protected:
  // The store's only certificate, acquired with the flags.
  struct Acquired {
    int ok;
    w::DWORD error;
    w::HCRYPTPROV_OR_NCRYPT_KEY_HANDLE handle;
    w::DWORD keySpec;
    w::BOOL callerFree;
    std::string detail;  // what the key storage said about a failure
  };
  // Acquires the private key of My's first certificate and records the result, the last error and
  // the error detail. A handle the caller owns is then freed: a CNG key through NCryptFreeObject
  // from ncrypt.dll, anything else through CryptReleaseContext.
  Acquired acquire(w::DWORD flags) {
    const w::HCERTSTORE store = openStore(u"My");
    const w::PCCERT_CONTEXT cert = w::CertEnumCertificatesInStore(store, nullptr);
    Acquired a{};
    a.ok = w::CryptAcquireCertificatePrivateKey(cert, flags, nullptr, &a.handle, &a.keySpec, &a.callerFree);
    // Success records 0, so it compares equal to the cases' 0 for acquired.
    a.error = a.ok != 0 ? 0 : qel::lastError();
    a.detail = w::lastErrorDetail();
    // A cached handle, with callerFree 0, belongs to the store and is left alone.
    if (a.ok != 0 && a.callerFree != 0) {
      if (a.keySpec == w::CERT_NCRYPT_KEY_SPEC) {
        const w::HMODULE cng = w::LoadLibraryA("ncrypt.dll");
        reinterpret_cast<w::NCryptFreeObjectFn*>(w::GetProcAddress(cng, "NCryptFreeObject"))(a.handle);
        w::FreeLibrary(cng);
      } else {
        w::CryptReleaseContext(a.handle, 0);
      }
    }
    w::CertFreeCertificateContext(cert);
    w::CertCloseStore(store, 0);
    return a;
  }
};

TEST_F(PrivateKeys, ByTheKeyProviderInformation) {
  constexpr w::DWORD prefer = w::CRYPT_ACQUIRE_PREFER_NCRYPT_KEY_FLAG;
  constexpr w::DWORD compare = w::CRYPT_ACQUIRE_COMPARE_KEY_FLAG;
  constexpr w::DWORD cache = w::CRYPT_ACQUIRE_CACHE_FLAG;
  struct Case {
    const char* what;
    TestCertStore::Provider provider;
    bool keyMatches;
    w::DWORD flags;
    w::DWORD error;  // 0: acquired
    w::DWORD keySpec;
    bool callerFree;
  };
  // Without prefer a CNG key fails with NTE_BAD_PROV_TYPE, and ONLY_NCRYPT refuses a CryptoAPI
  // key. compare checks the key against the certificate and refuses a mismatch with
  // NTE_BAD_PUBLIC_KEY; without compare the mismatch is accepted. cache leaves the handle to the
  // store.
  const Case cases[] = {
      {"a CNG key", TestCertStore::Provider::cng, true, prefer | compare, 0, w::CERT_NCRYPT_KEY_SPEC, true},
      {"a cached CNG key is the store's to free", TestCertStore::Provider::cng, true, prefer | cache, 0,
       w::CERT_NCRYPT_KEY_SPEC, false},
      {"a CNG key needs a CNG flag", TestCertStore::Provider::cng, true, compare, w::NTE_BAD_PROV_TYPE, 0, false},
      {"a CryptoAPI key", TestCertStore::Provider::capi, true, prefer | compare, 0, w::AT_KEYEXCHANGE, true},
      {"CryptoAPI only", TestCertStore::Provider::capi, true, compare, 0, w::AT_KEYEXCHANGE, true},
      {"not for CNG only", TestCertStore::Provider::capi, true, w::CRYPT_ACQUIRE_ONLY_NCRYPT_KEY_FLAG,
       w::NTE_BAD_PROV_TYPE, 0, false},
      {"another key: refused when compared", TestCertStore::Provider::cng, false, prefer | compare,
       w::NTE_BAD_PUBLIC_KEY, 0, false},
      {"another key: taken when not compared", TestCertStore::Provider::cng, false, prefer, 0,
       w::CERT_NCRYPT_KEY_SPEC, true},
      {"another CryptoAPI key: refused when compared", TestCertStore::Provider::capi, false, compare,
       w::NTE_BAD_PUBLIC_KEY, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty store directory.
    std::filesystem::remove_all(store_.storeDirectory());
    store_.add("cert.der", numbered(1), "container", c.provider);
    // For a mismatch the container is given shared key 1, while the certificate carries key 0.
    if (!c.keyMatches) {
      store_.addKey("container", Key::sharedRsa(1), c.provider);
    }
    const Acquired a = acquire(c.flags);
    EXPECT_EQ(a.ok, c.error == 0 ? 1 : 0);
    EXPECT_EQ(a.error, c.error);
    if (a.ok != 0) {
      EXPECT_EQ(a.keySpec, c.keySpec);
      EXPECT_EQ(a.callerFree, c.callerFree ? 1 : 0);
    }
  }
  std::filesystem::remove_all(store_.storeDirectory());
  store_.add("cert.der", numbered(1));
  // A certificate with no key provider property gives CRYPT_E_NO_KEY_PROPERTY.
  EXPECT_EQ(acquire(prefer).error, w::CRYPT_E_NO_KEY_PROPERTY);
}

// A key is taken only from a file that the key file of the configuration ciphers would pass,
// below no directory of the key storage that others may write; the refusal says which file
// or directory, and why.
TEST_F(PrivateKeys, KeyFilesOpenToOthersAreRefused) {
  namespace fs = std::filesystem;
  // The key files that the cases spoil, and the CNG key's directory.
  const std::string cngKey = store_.keyFile("container");
  const std::string capiKey = store_.keyFile("container", TestCertStore::Provider::capi);
  const std::string cngDir = fs::path(cngKey).parent_path();
  struct Case {
    const char* what;
    TestCertStore::Provider provider;
    std::function<void()> spoil;
    std::string detail;
    bool asRoot = false;
  };
  // Each detail is the expected start of the reported text. Modes print in octal, so chmod 01777
  // reads as 1777, and the sticky bit does not excuse a root that others may write.
  const Case cases[] = {
      {"a CNG key the group may read", TestCertStore::Provider::cng, [&] { ::chmod(cngKey.c_str(), 0640); },
       "Key file " + cngKey + " is open to group or others (mode 0640); it must be 0600"},
      {"a CryptoAPI key all may read", TestCertStore::Provider::capi, [&] { ::chmod(capiKey.c_str(), 0644); },
       "Key file " + capiKey + " is open to group or others (mode 0644); it must be 0600"},
      {"a key of another account", TestCertStore::Provider::cng,
       [&] { ASSERT_EQ(::chown(cngKey.c_str(), 65534, 0), 0); },
       "Key file " + cngKey + " is not owned by the effective user", true},
      {"a key that is no file", TestCertStore::Provider::cng,
       [&] {
         fs::remove(cngKey);
         fs::create_directory(cngKey);
       },
       "Key file " + cngKey + " is not a regular file"},
      {"a key directory others may write", TestCertStore::Provider::cng, [&] { ::chmod(cngDir.c_str(), 0757); },
       "Key directory " + cngDir + " is writable by others (mode 0757)"},
      {"the key storage's root others may write, sticky as it may be", TestCertStore::Provider::capi,
       [&] { ::chmod(store_.keyRoot().c_str(), 01777); },
       "Key directory " + store_.keyRoot() + " is writable by others (mode 1777)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.asRoot && ::geteuid() != 0) {
      continue;  // only root can give a file away
    }
    // Both trees are rebuilt and the key is acquired once unspoiled, so each refusal comes from
    // its spoiling step alone.
    fs::remove_all(store_.storeDirectory());
    fs::remove_all(store_.keyRoot());
    store_.add("cert.der", numbered(1), "container", c.provider);
    ASSERT_EQ(acquire(w::CRYPT_ACQUIRE_PREFER_NCRYPT_KEY_FLAG).ok, 1);
    c.spoil();
    const Acquired a = acquire(w::CRYPT_ACQUIRE_PREFER_NCRYPT_KEY_FLAG | w::CRYPT_ACQUIRE_COMPARE_KEY_FLAG);
    EXPECT_EQ(a.ok, 0);
    EXPECT_EQ(a.error, w::NTE_PERM);
    // rfind at position 0 checks that the detail begins with the expected text.
    EXPECT_EQ(a.detail.rfind(c.detail, 0), 0u) << a.detail;
  }
  ::chmod(store_.keyRoot().c_str(), 0700);
}

}  // namespace
}  // namespace qel::test
