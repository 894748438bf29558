// The CSP interface's set-up and certificate choice over a certificate store made by the
// test: the selection rules, name patterns, the init block, the store watch and the queries.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "pal/Text.h"
#include "pki/PkiErrors.h"
#include "support/Eventually.h"
#include "tokens/CspFixture.h"
#include "wincrypt/UserIdentity.h"
#include "wincrypt/WinCrypt.h"

namespace qel::test {
namespace {

using qel::wincrypt::UserIdentity;

// Checks how the CSP interface chooses a certificate from a store that the fixture fills under a
// temporary directory. Each test builds certificates with leaf or CertBuilder and writes them,
// usually with keys, through store_. It then opens a session from an init block made by cspBlock
// and checks the reported error, selectedSerial and the log. Table cases reset the store, keys or
// session first so no case inherits another's files. The store-watch tests see the session react
// to file changes asynchronously, so they poll with eventually and compare receivedStates, the
// card-present states delivered so far. notYetValid and expired are the err values Init gives when
// the only candidate is selected despite lying outside its validity period.
constexpr int notYetValid = 2009;
constexpr int expired = 2010;

// Empty subclass so every test here shares CspFixture's store_, session_ and helpers under one
// suite name.
class CspSelection : public CspFixture {};

// Hex SHA-1 of the certificate's DER in the form a fingerprint record takes; with the ':'
// separator the 20 digest bytes give 59 characters, 40 digits and 19 separators.
std::string sha1Text(const Cert& cert, char separator = ':') {
  // SHA-1 digests are 20 bytes; EVP_Digest writes the actual size into length.
  unsigned char hash[20];
  unsigned length = 0;
  const std::string der = cert.der();
  EVP_Digest(der.data(), der.size(), hash, &length, EVP_sha1(), nullptr);
  return bytesToHex(hash, length, separator, true);
}

TEST_F(CspSelection, ChoosesTheLatestValidCertificate) {
  // Whole days as seconds for notBefore/notAfter; negative counts put the date in the past, as
  // gone and coming use.
  const auto days = [](int n) { return std::chrono::seconds(n * 24 * 3600); };
  const Cert shorter = leaf("/CN=server", 11).notAfter(days(30)).build();
  const Cert longer = leaf("/CN=server", 12).notAfter(days(60)).build();
  const Cert gone = leaf("/CN=server", 13).notBefore(days(-60)).notAfter(days(-1)).build();
  const Cert coming = leaf("/CN=server", 14).notBefore(days(1)).notAfter(days(90)).build();
  // Built without leaf, so it is not issued by the fixture CA; the cases treat it as self-issued.
  const Cert selfIssued = CertBuilder().subject("/CN=server").serial(15).build();
  // sameEndA and sameEndB share one notAfter text, so only store order can break the tie.
  const Cert sameEndA = leaf("/CN=server", 16).notAfterText("301231235959Z").build();
  const Cert sameEndB = leaf("/CN=server", 17).notAfterText("301231235959Z").build();
  // serial -1 means no certificate was selected; err is the value open must report.
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, Cert>> files;
    long serial;
    int err;
  };
  const Case cases[] = {
      {"a valid certificate beats an expired one", {{"a.der", gone}, {"b.der", shorter}}, 11, 0},
      {"the later end wins, whatever the store order", {{"a.der", longer}, {"b.der", shorter}}, 12, 0},
      {"equal ends go to the one met last", {{"a.der", sameEndA}, {"b.der", sameEndB}}, 17, 0},
      {"only an expired one is taken", {{"a.der", gone}}, 13, expired},
      {"only a not-yet-valid one is taken", {{"a.der", coming}}, 14, notYetValid},
      {"an expired one beats a not-yet-valid one", {{"a.der", coming}, {"b.der", gone}}, 13, expired},
      {"a self-issued certificate never qualifies", {{"a.der", selfIssued}}, -1, qel::pki::errCspNoCertificate},
      {"an empty store", {}, -1, qel::pki::errCspNoCertificate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Wiping and recreating the directory leaves only this case's files, whose names set the store
    // order the tie case depends on.
    std::filesystem::remove_all(store_.storeDirectory());
    std::filesystem::create_directories(store_.storeDirectory());
    for (const auto& [file, cert] : c.files) {
      // The key name is the file's first letter, so every certificate gets its own key.
      store_.add(file, cert, file.substr(0, 1));
    }
    // err starts at -1 so a call that never writes it cannot pass a check for 0.
    int err = -1;
    open(cspBlock(CspInterface::modeService), &err);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(selectedSerial(), c.serial);
    // Any selected certificate counts as a card, even an expired or not-yet-valid one; only no
    // selection gives 0.
    EXPECT_EQ(session_->GetInterface()->IsCardPresent(), c.serial != -1 ? 1 : 0);
  }
}

TEST_F(CspSelection, ExtendedKeyUsageAndFingerprint) {
  const Cert server = leaf("/CN=server", 21).extKeyUsage("serverAuth").build();
  // The client certificate lives longer, so it wins whenever no record filters it out; a case
  // expecting 22 shows the record was dropped, not failed.
  const Cert client = leaf("/CN=server", 22).extKeyUsage("clientAuth").notAfter(std::chrono::hours(24 * 400)).build();
  store_.add("server.der", server, "server");
  store_.add("client.der", client, "client");
  struct Case {
    const char* what;
    std::uint16_t oid;
    std::string value;
    long serial;
  };
  // The default colon-separated form, 59 characters long.
  const std::string fingerprint = sha1Text(server);
  // A usage record must equal the OID exactly. A fingerprint record counts only at exactly 59
  // characters, otherwise the ordinary choice applies. Non-hex text of the right length matches
  // nothing.
  const Case cases[] = {
      {"the usage's OID, exactly", CspInterface::recordExtKeyUsage, "1.3.6.1.5.5.7.3.1", 21},
      {"an OID's prefix is no match", CspInterface::recordExtKeyUsage, "1.3.6.1.5.5.7.3", -1},
      {"a fingerprint of 59 characters", CspInterface::recordFingerprint, fingerprint, 21},
      {"in lower case as well", CspInterface::recordFingerprint, toLowerCopy(fingerprint), 21},
      {"58 characters are ignored", CspInterface::recordFingerprint, fingerprint.substr(0, 58), 22},
      {"60 characters are ignored", CspInterface::recordFingerprint, fingerprint + ":", 22},
      {"59 characters that are no hex match nothing", CspInterface::recordFingerprint,
       "ZZ" + fingerprint.substr(2), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Mif block = cspBlock(CspInterface::modeService);
    // Adds one record under the case's record id to the block cspBlock built.
    block.AddStr(c.oid, c.value);
    int err = -1;
    open(block, &err);
    EXPECT_EQ(selectedSerial(), c.serial);
    // With nothing matching, err is errCspNoCertificate rather than 0.
    EXPECT_EQ(err, c.serial != -1 ? 0 : qel::pki::errCspNoCertificate);
  }
}

TEST_F(CspSelection, SubjectAndIssuerPatterns) {
  // The only certificate; its issuer is the fixture CA, whose name the issuer cases show as
  // CN=Store CA, O=Qel.
  store_.add("server.der", leaf("/C=DE/O=Qel/CN=Wordsmith server", 31).build(), "server");
  struct Case {
    const char* subject;
    const char* issuer;
    bool matches;
  };
  const Case cases[] = {
      // Other patterns: a prefix (up to '*') of the simple display name, in any case.
      {"Word*", "", true},
      {"word", "", true},
      {"WORD", "", true},
      {"Wordsmith server and more", "", false},
      {"Qel", "", false},  // the organisation is not the display name
      // A caret starts a regular expression on the X.500 text, most specific RDN first.
      {"^CN=Word", "", true},
      {"^CN=word", "", false},
      {"^O=Qel", "", false},
      {"^CN=Wordsmith server, O=Qel, C=DE$", "", true},
      {"^CN=(Word", "", false},  // does not compile
      {"", "", true},
      {"", "Store*", true},
      {"", "^CN=Store CA, O=Qel", true},
      {"", "Wordsmith", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.subject) + " / " + c.issuer);
    int err = -1;
    // The third and fourth cspBlock arguments are the subject and issuer patterns; empty ones
    // constrain nothing, as the case with both empty shows.
    open(cspBlock(CspInterface::modeService, c.subject, c.issuer), &err);
    EXPECT_EQ(err, c.matches ? 0 : qel::pki::errCspNoCertificate);
    EXPECT_EQ(selectedSerial(), c.matches ? 31 : -1);
  }
  // A pattern that fails to compile is logged once and then matches nothing.
  EXPECT_TRUE(logged("CSP: Init: regular expression \"^CN=(Word\" does not compile"));
}

TEST_F(CspSelection, WithoutTheStoreOrTheKey) {
  int err = -1;
  std::filesystem::remove_all(store_.storeDirectory());
  // Even without the store directory Init yields an interface object; err and the session's error
  // text report the missing store.
  const int opened = open(cspBlock(CspInterface::modeService), &err).GetInterface() != nullptr;
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(err, qel::pki::errCspStore);
  EXPECT_STREQ(session_->GetErrorText(), "CSP: The CSP Certificate store could not be opened!");

  std::filesystem::create_directories(store_.storeDirectory());
  // No key name is passed, so the certificate gets no key.
  store_.add("nokey.der", leaf("/CN=server", 41).build());
  open(cspBlock(CspInterface::modeService), &err);
  EXPECT_EQ(err, qel::pki::errCspNoKeyProvider);
  EXPECT_STREQ(session_->GetErrorText(), "CSP: The CSP provider could not be determined!");
  EXPECT_EQ(selected(), nullptr);
  // The log shows a second attempt without the CNG preference before Init gives up.
  EXPECT_TRUE(logged("CSP: Init: Could not determine CSP provider 0x8009200b --> retry without CNG preference"));

  // A key that is not the certificate's is not taken.
  store_.addKey("nokey", Key::sharedRsa(1));
  // The .prov file links the certificate to container nokey, but that key is Key::sharedRsa(1),
  // not the certificate's own, so it is still refused.
  TestCertStore::writeFile(store_.storeDirectory() + "/nokey.prov",
                           "ContainerName=nokey\nProvName=Microsoft Software Key Storage Provider\nFlags=0x20\n");
  open(cspBlock(CspInterface::modeService), &err);
  EXPECT_EQ(err, qel::pki::errCspNoKeyProvider);
}

// The choice keeps its order, but a certificate whose key does not open is passed over; every
// certificate passed over says why, as an error line (level 1) that the server shows.
TEST_F(CspSelection, CertificatesPassedOverSayWhy) {
  // The log text that follows the subject: the notAfter date, then the reason prefix.
  const auto until = [](const char* end) { return std::string(" until ") + end + " passed over: "; };
  const Cert keyed = leaf("/CN=server", 101).notAfterText("301231235959Z").build();
  // later has the latest end and its own shared key, so it would win if that key were usable; each
  // spoil damages exactly that key.
  const Cert later = leaf("/CN=server", 102, Key::sharedRsa(1)).notAfterText("311231235959Z").build();
  const Cert older = leaf("/CN=server", 103).notAfterText("291231235959Z").build();
  const Cert gone = leaf("/CN=server", 104).notBeforeText("200101000000Z").notAfterText("210101000000Z").build();
  const Cert selfIssued = CertBuilder().subject("/CN=server").serial(105).notAfterText("301231235959Z").build();
  const Cert other = leaf("/CN=client", 106).notAfterText("301231235959Z").build();
  // The key file for key name "b", which the spoil actions remove or change.
  const std::string laterKey = store_.keyFile("b");
  const auto withoutKeyFile = [&] { std::filesystem::remove(laterKey); };
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, Cert>> files;  // each with its key, as "<first letter>"
    // Runs after the store is filled and before open; an empty function changes nothing.
    std::function<void()> spoil;
    long serial;
    int err;
    std::string line;
  };
  const Case cases[] = {
      {"a later certificate without key", {{"a.der", keyed}, {"b.der", later}}, withoutKeyFile, 101, 0,
       "1: CSP: certificate \"server\"" + until("2031-12-31") + "no key (0x80090016)"},
      {"a later certificate whose key others may read", {{"a.der", keyed}, {"b.der", later}},
       [&] { ::chmod(laterKey.c_str(), 0644); }, 101, 0,
       "1: CSP: certificate \"server\"" + until("2031-12-31") + "key unusable: Key file " + laterKey +
           " is open to group or others (mode 0644); it must be 0600"},
      {"a later certificate with another's key", {{"a.der", keyed}, {"b.der", later}},
       [&] { store_.addKey("b", Key::sharedRsa(2)); }, 101, 0,
       "1: CSP: certificate \"server\"" + until("2031-12-31") + "key unusable (0x"},
      {"no certificate with a usable key", {{"b.der", later}}, withoutKeyFile, -1, qel::pki::errCspNoKeyProvider,
       "1: CSP: Init: Could not determine CSP provider 0x80090016"},
      {"a self-issued certificate", {{"a.der", keyed}, {"s.der", selfIssued}}, {}, 101, 0,
       "1: CSP: certificate \"server\"" + until("2030-12-31") + "self-issued"},
      {"another subject", {{"a.der", keyed}, {"c.der", other}}, {}, 101, 0,
       "1: CSP: certificate \"client\"" + until("2030-12-31") + "subject does not match"},
      {"an older certificate", {{"a.der", keyed}, {"o.der", older}}, {}, 101, 0,
       "1: CSP: certificate \"server\"" + until("2029-12-31") + "superseded"},
      {"an expired certificate", {{"a.der", keyed}, {"g.der", gone}}, {}, 101, 0,
       "1: CSP: certificate \"server\"" + until("2021-01-01") + "expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    session_.reset();  // its store watch would log what the changes below make of it
    std::filesystem::remove_all(store_.storeDirectory());
    // store_.add writes one key per certificate, so leftover keys from the previous case must go
    // as well.
    std::filesystem::remove_all(store_.keyRoot());
    std::filesystem::create_directories(store_.storeDirectory());
    for (const auto& [file, cert] : c.files) {
      store_.add(file, cert, file.substr(0, 1));
    }
    if (c.spoil) c.spoil();
    // Cleared after setup so logged sees only the lines of this open.
    PkiTestManager::clearLog();
    int err = -1;
    // The pattern "server" is what excludes /CN=client with "subject does not match".
    open(cspBlock(CspInterface::modeService, "server"), &err);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(selectedSerial(), c.serial);
    EXPECT_TRUE(logged(c.line)) << c.line;
  }
}

TEST_F(CspSelection, InitBlockRecords) {
  store_.add("server.der", leaf("/CN=server", 51).build(), "server");
  // Raw record: two-byte little-endian id, two-byte little-endian length, then the value;
  // record(1, {1,0,0,0}) gives 01 00 04 00 01 00 00 00.
  const auto record = [](std::uint16_t oid, const std::vector<std::uint8_t>& value) {
    std::vector<std::uint8_t> r(4 + value.size());
    r[0] = static_cast<std::uint8_t>(oid);
    r[1] = static_cast<std::uint8_t>(oid >> 8);
    r[2] = static_cast<std::uint8_t>(value.size());
    r[3] = static_cast<std::uint8_t>(value.size() >> 8);
    std::copy(value.begin(), value.end(), r.begin() + 4);
    return r;
  };
  const auto text = [](const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  // Mode record with the four-byte value 1, which on its own selects serial 51.
  const std::vector<std::uint8_t> mode1 = record(1, {1, 0, 0, 0});
  struct Case {
    const char* what;
    std::vector<std::vector<std::uint8_t>> records;
    int result;
    long serial;
    // Optional log line that must appear; nullptr skips the check.
    const char* line = nullptr;
  };
  // Two bytes cut off, so the header claims 6 value bytes but only 4 follow, overrunning the
  // block.
  std::vector<std::uint8_t> truncated = record(2, text("nobody"));
  truncated.resize(truncated.size() - 2);
  // result is Init's return value. The 255-character pattern is accepted and matches nothing
  // (serial -1); the 256-character one is ignored. Nothing after the 0xFFFF marker is read. The
  // 8-byte window handle is refused with a log line, yet selection still goes ahead.
  const Case cases[] = {
      {"mode 1", {mode1}, 1, 51},
      {"an unknown mode", {record(1, {7, 0, 0, 0})}, 0, -1, "CSP: Init: unknown cspType (7) requested"},
      {"a mode of two bytes is not read", {record(1, {1, 0})}, 0, -1, "CSP: Init: unknown cspType (0) requested"},
      {"a pattern that runs past the block ends it", {mode1, truncated}, 1, 51},
      {"a pattern of 256 characters is not taken", {mode1, record(2, text(std::string(256, 'x')))}, 1, 51},
      {"a pattern of 255 characters is", {mode1, record(2, text(std::string(255, 'x')))}, 1, -1},
      {"the end marker ends the block", {mode1, {0xFF, 0xFF}, record(2, text("nobody"))}, 1, 51},
      {"a window handle of 4 bytes", {mode1, record(105, {1, 2, 3, 4})}, 1, 51},
      {"a window handle of 8 bytes is not taken", {mode1, record(105, {1, 2, 3, 4, 5, 6, 7, 8})}, 1, 51,
       "CSP: Init QELPKI_CFG_CSP_WINDOW_HANDLE oidLen=8 sizeof(HWND)=4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PkiTestManager::clearLog();
    Mif block;
    // AppendRaw concatenates the bytes, so the block holds exactly these records and none of
    // cspBlock's defaults.
    for (const auto& r : c.records) block.AppendRaw(r.data(), static_cast<std::uint32_t>(r.size()));
    // The previous session goes first, so no two interfaces exist at once.
    session_.reset();
    int err = 0;
    // Init is called on the bare interface so malformed blocks reach it unchanged; the session
    // takes ownership first so selectedSerial can query it.
    QelPkiInterfacePtr<> owned(CreateCspInterface());
    QelPkiInterface* interface = owned.get();
    session_.reset(new QelPkiSession(std::move(owned)));
    EXPECT_EQ(interface->Init(reinterpret_cast<const char*>(block.Data()), static_cast<int>(block.Length()), 0, &err),
              c.result);
    EXPECT_EQ(selectedSerial(), c.serial);
    if (c.line != nullptr) {
      EXPECT_TRUE(logged(c.line)) << c.line;
    }
  }
}

TEST_F(CspSelection, SmartCardModeChoosesItsProvider) {
  struct Case {
    const char* what;
    std::optional<std::string> provider;
    const char* line;
  };
  const Case cases[] = {
      {"the default CNG provider", std::nullopt,
       "CSP: Init: ok, using CNG provider \"Microsoft Smart Card Key Storage Provider\""},
      {"an empty name restores the default", std::string(),
       "CSP: Init: ok, using CNG provider \"Microsoft Smart Card Key Storage Provider\""},
      {"a CryptoAPI provider", std::string("Microsoft Enhanced Cryptographic Provider v1.0"),
       "CSP: Init: ok, using CSP provider \"Microsoft Enhanced Cryptographic Provider v1.0\""},
      {"a name of 128 characters is cleared", std::string(128, 'p'), "CSP: Init: ok, using CSP provider \"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PkiTestManager::clearLog();
    Mif block = cspBlock(CspInterface::modeSmartCard);
    // No record for nullopt. An empty name restores the default provider; a 128-character name is
    // cleared, leaving an empty CSP provider name.
    if (c.provider) block.AddStr(CspInterface::recordProvider, *c.provider);
    open(block);
    EXPECT_TRUE(logged(c.line));
    int value = -1;
    // In smart-card mode IsEnterPin succeeds and reports 0, unlike service mode in Queries, where
    // it reports 1.
    EXPECT_EQ(session_->IsEnterPin(0, &value), 1);
    EXPECT_EQ(value, 0);
  }
}

TEST_F(CspSelection, LoggedOnUserMode) {
  const std::string me = UserIdentity::current().name;
  // CNG key in store "my" for the current user, whose name is in the subject so %USERNAME%
  // patterns can be checked.
  store_.add("mine.der", leaf("/CN=" + me + " at work", 61).build(), "mine", TestCertStore::Provider::cng, "my", me);
  struct Case {
    const char* what;
    const char* subject;
    std::int32_t processId;
    std::int32_t sessionId;
    long serial;
    const char* line;
  };
  // Process getpid gives a token to impersonate, so %USERNAME% is replaced. With -1 there is none
  // and the variable stays literal, so "%USERNAME%*" matches nothing. Session 4711 with process 0
  // yields a null user token.
  const Case cases[] = {
      {"the user of a process, named in the pattern", "%USERNAME% at*", ::getpid(), -1, 61,
       "CSP: impersonating username"},
      {"process id -1: no impersonation, the process's own stores", "", -1, -1, 61, nullptr},
      {"without a token the variable stays", "%USERNAME%*", -1, -1, -1, nullptr},
      {"a session without a user", "", 0, 4711, -1, "CSP: Init: got NULL user token from session id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PkiTestManager::clearLog();
    Mif block = cspBlock(CspInterface::modeUser, c.subject);
    block.AddInt(CspInterface::recordProcessId, c.processId);
    block.AddInt(CspInterface::recordSessionId, c.sessionId);
    open(block);
    EXPECT_EQ(selectedSerial(), c.serial);
    if (c.line != nullptr) {
      EXPECT_TRUE(logged(c.line)) << c.line;
    }
  }
  // The log is cleared at each case's start, so this line must come from the last case.
  EXPECT_TRUE(logged("CSP: token for impersonation not available"));
}

TEST_F(CspSelection, StoreWatchFollowsRenewalAndRemoval) {
  const auto days = [](int n) { return std::chrono::seconds(n * 24 * 3600); };
  const Cert first = leaf("/CN=server", 71, Key::sharedRsa(0)).notAfter(days(30)).build();
  const Cert renewed = leaf("/CN=server", 72, Key::sharedRsa(1)).notAfter(days(400)).build();
  store_.add("first.der", first, "first");
  QelPkiSession& session = open(cspBlock(CspInterface::modeService));
  ASSERT_EQ(selectedSerial(), 71);
  // The key object for the selected certificate, compared with the builder's key via EVP_PKEY_eq.
  EVP_PKEY* before = session.GetSigningKey(0);
  ASSERT_NE(before, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(before, first.key().get()), 1);
  // Opening delivered one state, 1 for present.
  EXPECT_EQ(receivedStates(), std::vector<int>{1});

  store_.add("renewed.der", renewed, "renewed");
  // The watch reacts to the new file asynchronously; eventually polls until the renewal is chosen.
  EXPECT_TRUE(eventually([&] { return selectedSerial() == 72; }));
  // The key object follows the certificate.
  EVP_PKEY* after = session.GetSigningKey(0);
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(after, renewed.key().get()), 1);

  store_.remove("renewed.der");
  store_.remove("first.der");
  // Removing both certificates yields one change to 0 and no state in between.
  EXPECT_TRUE(eventually([&] { return receivedStates() == std::vector<int>{1, 0}; }));
  EXPECT_EQ(selected(), nullptr);
  EXPECT_EQ(session.GetInterface()->IsCardPresent(), 0);
}

// A store change met while the interface cannot act for the user: no certificate is served
// without its key, and the next change chooses again.
TEST_F(CspSelection, AStoreChangeThatCannotActForTheUserLeavesNoCertificate) {
  const std::string me = UserIdentity::current().name;
  const auto days = [](int n) { return std::chrono::seconds(n * 24 * 3600); };
  const Cert mine = leaf("/CN=mine", 121, Key::sharedRsa(0)).notAfter(days(30)).build();
  const Cert renewed = leaf("/CN=mine", 122, Key::sharedRsa(1)).notAfter(days(400)).build();
  store_.add("mine.der", mine, "mine", TestCertStore::Provider::cng, "my", me);
  Mif block = cspBlock(CspInterface::modeUser);
  block.AddInt(CspInterface::recordProcessId, ::getpid());
  block.AddInt(CspInterface::recordSessionId, -1);
  QelPkiSession& session = open(block);
  ASSERT_EQ(selectedSerial(), 121);

  const WinCryptControl control;
  // From here impersonation fails with access denied. The re-selection after the next store change
  // cannot reach the user's keys and drops the certificate rather than serve one without its key.
  control.injectFault("ImpersonateLoggedOnUser", qel::wincrypt::ERROR_ACCESS_DENIED);
  store_.add("renewed.der", renewed, "renewed", TestCertStore::Provider::cng, "my", me);
  EXPECT_TRUE(eventually([] { return receivedStates() == std::vector<int>{1, 0}; }));
  EXPECT_EQ(selected(), nullptr);
  EXPECT_EQ(session.GetInterface()->IsCardPresent(), 0);

  store_.remove("mine.der", "my", me);
  // The next change chooses again and finds renewed, now the only certificate, so the state
  // returns to 1.
  EXPECT_TRUE(eventually([] { return receivedStates() == std::vector<int>{1, 0, 1}; }));
  EXPECT_EQ(selectedSerial(), 122);
}

// A renewal that lands before its key: the certificate in use serves on, without a moment of
// "no certificate", until the successor's key is there and usable.
TEST_F(CspSelection, TheCertificateInUseStaysUntilItsSuccessorHasAUsableKey) {
  const auto days = [](int n) { return std::chrono::seconds(n * 24 * 3600); };
  const Cert first = leaf("/CN=server", 111, Key::sharedRsa(0)).notAfter(days(30)).build();
  const Cert renewed = leaf("/CN=server", 112, Key::sharedRsa(1)).notAfter(days(400)).build();
  store_.add("first.der", first, "first");
  QelPkiSession& session = open(cspBlock(CspInterface::modeService));
  ASSERT_EQ(selectedSerial(), 111);

  // The renewed certificate and the name of its key, but no key yet.
  TestCertStore::writeFile(store_.storeDirectory() + "/renewed.prov",
                           "ContainerName=renewed\nProvName=Microsoft Software Key Storage Provider\nFlags=0x20\n");
  PkiTestManager::clearLog();
  // Added without a key name, so no key file is written; only the .prov above names one.
  store_.add("renewed.der", renewed);
  // The watch logs that renewed was passed over, while 111 stays selected.
  EXPECT_TRUE(eventually([] { return logged("passed over: no key"); }));
  EXPECT_EQ(selectedSerial(), 111);

  // The key, but open to others.
  PkiTestManager::clearLog();
  // Writing the key with mode 0644 triggers another choice, which passes renewed over again.
  TestCertStore::writeFile(store_.keyFile("renewed"), renewed.key().privatePem(), 0644);
  EXPECT_TRUE(eventually([] { return logged("(mode 0644); it must be 0600"); }));
  EXPECT_EQ(selectedSerial(), 111);
  EVP_PKEY* key = session.GetSigningKey(0);
  ASSERT_NE(key, nullptr);
  // The signing key stays the first certificate's throughout.
  EXPECT_EQ(EVP_PKEY_eq(key, first.key().get()), 1);

  // Its mode put right.
  ::chmod(store_.keyFile("renewed").c_str(), 0600);
  // The chmod alone triggers the choice that finally takes renewed.
  EXPECT_TRUE(eventually([&] { return selectedSerial() == 112; }));
  key = session.GetSigningKey(0);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(key, renewed.key().get()), 1);
  // The state never fell to 0 during the renewal.
  EXPECT_EQ(receivedStates(), std::vector<int>{1});
}

TEST_F(CspSelection, Queries) {
  store_.add("rsa.der", leaf("/CN=rsa", 81).build(), "rsa");
  QelPkiSession& session = open(cspBlock(CspInterface::modeService));
  struct Case {
    int id;
    int value;
  };
  // Each id is queried with a 4-byte buffer and must succeed with the listed value.
  for (const Case c : {Case{1, 0}, Case{2, 4}, Case{3, 32}, Case{8, 5}, Case{100, 2048}, Case{101, 1}, Case{102, 1}}) {
    SCOPED_TRACE(c.id);
    int value = -1;
    int length = 4;
    EXPECT_EQ(session.GetInfo(c.id, 0, &value, &length), 1);
    EXPECT_EQ(value, c.value);
  }
  int value = 0;
  int length = 3;
  // A 3-byte buffer cannot hold the int, so the call fails; id 4 fails even with 4 bytes.
  EXPECT_EQ(session.GetInfo(100, 0, &value, &length), 0);
  length = 4;
  EXPECT_EQ(session.GetInfo(4, 0, &value, &length), 0);
  // Here CheckPin accepts any PIN, and IsEnterPin reports 1.
  EXPECT_EQ(session.CheckPin(0, "anything", nullptr), 1);
  EXPECT_EQ(session.IsEnterPin(0, &value), 1);
  EXPECT_EQ(value, 1);

  // The issuer comes from the system stores.
  std::filesystem::create_directories(store_.storeDirectory("ca"));
  // The CA is written only after the session opened, and GetIssuerCert still finds it.
  TestCertStore::writeFile(store_.storeDirectory("ca") + "/ca.pem", ca().pem());
  const X509Ptr chosen = selected();
  ASSERT_NE(chosen, nullptr);
  unsigned char* der = nullptr;
  // With a null output pointer, i2d_X509 allocates the DER buffer, which OPENSSL_free releases.
  const int derLength = i2d_X509(chosen.get(), &der);
  const std::string leafDer(reinterpret_cast<const char*>(der), static_cast<std::size_t>(derLength));
  OPENSSL_free(der);
  std::vector<std::uint8_t> issuer(4096);
  // length goes in as the buffer's capacity and comes back as the bytes written.
  length = static_cast<int>(issuer.size());
  ASSERT_EQ(session.GetIssuerCert(reinterpret_cast<const std::uint8_t*>(leafDer.data()),
                                  static_cast<int>(leafDer.size()), issuer.data(), &length),
            1);
  EXPECT_EQ(std::string(issuer.begin(), issuer.begin() + length), ca().der());
}

TEST_F(CspSelection, AvailableEntriesOfANamedStore) {
  const Cert first = leaf("/CN=first", 91).notBeforeText("240101000000Z").notAfterText("341231235959Z").build();
  const Cert second = leaf("/O=second only", 92).build();
  std::filesystem::create_directories(store_.storeDirectory("ca"));
  store_.add("a.der", first, {}, TestCertStore::Provider::cng, "ca");
  store_.add("b.der", second, {}, TestCertStore::Provider::cng, "ca");
  // Gives a its friendly name; b has none, so field 32 falls back to its display name, here the O=
  // value "second only".
  TestCertStore::writeFile(store_.storeDirectory("ca") + "/a.friendly", "Friendly first\n");
  open(cspBlock(CspInterface::modeService));

  Mif config;
  // Record 1 carries flags, record 2 the store name.
  config.AddInt(1, std::int32_t{0x20000});
  config.AddStr(2, "CA");
  std::vector<std::uint8_t> out(4096);
  int length = static_cast<int>(out.size());
  ASSERT_EQ(session_->GetAvailableEntries(1, config.Data(), static_cast<int>(config.Length()), out.data(), &length), 1);
  // The output is itself a record block; each entry is a binary record with id 1 and index 1, 2,
  // and so on, parsed as a nested block.
  const Mif entries(out.data(), static_cast<std::uint32_t>(length));
  const Mif a(entries.GetBin(1, 1).data(), static_cast<std::uint32_t>(entries.GetBin(1, 1).size()));
  const Mif b(entries.GetBin(1, 2).data(), static_cast<std::uint32_t>(entries.GetBin(1, 2).size()));
  // Exactly two entries: no index 3.
  EXPECT_FALSE(entries.Contains(1, 3));
  EXPECT_EQ(a.GetStr(32), "Friendly first");
  EXPECT_EQ(a.GetStr(12), "Store CA");
  EXPECT_EQ(a.GetInt(51), 1704067200);
  EXPECT_EQ(a.GetInt(52), 2051222399);
  EXPECT_EQ(a.GetStr(62), toLowerCopy(sha1Text(first)));
  EXPECT_EQ(b.GetStr(32), "second only");

  // A buffer that holds one record takes one.
  const int firstRecord = static_cast<int>(4 + entries.GetBin(1, 1).size());
  // Ten bytes more than one record (4-byte header plus payload): only whole records are written,
  // and length reports their size.
  length = firstRecord + 10;
  ASSERT_EQ(session_->GetAvailableEntries(1, config.Data(), static_cast<int>(config.Length()), out.data(), &length), 1);
  EXPECT_EQ(length, firstRecord);

  length = 100;
  // Query id 2 succeeds with nothing written.
  EXPECT_EQ(session_->GetAvailableEntries(2, config.Data(), static_cast<int>(config.Length()), out.data(), &length), 1);
  EXPECT_EQ(length, 0);
  config.SetStr(2, "nothere");
  config.SetInt(1, std::int32_t{0x20000 | 0x4000});
  length = 100;
  // An unknown store name with the extra flag makes the call fail.
  EXPECT_EQ(session_->GetAvailableEntries(1, config.Data(), static_cast<int>(config.Length()), out.data(), &length), 0);
}

TEST(CspInterfaceStart, HarmlessWithoutStoreOrKeyStorage) {
  // Both roots point at a path that does not exist.
  TempDir empty;
  ::setenv("QEL_CERT_STORE_ROOT", empty.file("none").c_str(), 1);
  ::setenv("QEL_KEY_STORAGE_ROOT", empty.file("none").c_str(), 1);
  PkiTestManager manager;
  manager->RegisterInterface(9, CreateCspInterface, "CSP", 5, QelPkiManager::modeDirect);
  PkiTestManager::clearLog();
  manager->RefreshReaders();
  // Registering and refreshing readers must not create the store root.
  EXPECT_FALSE(std::filesystem::exists(empty.file("none")));
  // Construction and destruction, and the providers listed as readers: nothing else.
  for (const std::string& line : PkiTestManager::log()) {
    // Allowed lines are level 101, the reader query, the CNG availability line and the provider
    // listings.
    const bool listing = line == "100: CSP: GetReader" || line == "6: CNG: ncryptAvailable=1" ||
                         line.rfind("6: CSP: add Reader [", 0) == 0 || line.rfind("6: CNG: add Reader [", 0) == 0;
    EXPECT_TRUE(line.rfind("101: ", 0) == 0 || listing) << line;
  }
  ::unsetenv("QEL_CERT_STORE_ROOT");
  ::unsetenv("QEL_KEY_STORAGE_ROOT");
}

}  // namespace
}  // namespace qel::test
