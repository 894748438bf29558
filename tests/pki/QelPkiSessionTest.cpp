/*
 * Tests the sessions OpenSession returns, over a RecordingInterface that records each call as text
 * and returns its preset result. The fixture registers one direct-mode interface, opens a session
 * on it and keeps the interface pointer to set results and read recorded calls. The tests cover
 * forwarding, the err, length and text a session fills in when the interface fails silently, and
 * error texts built from the interface's default or a language catalogue. They also cover the
 * session log callback, a recursive lock, the order of steps on close, and a session that outlives
 * its manager or whose Init failed.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pki/QelPkiManager.h"
#include "pki/QelPkiSession.h"
#include "support/CatalogueFile.h"
#include "support/PkiTestManager.h"
#include "support/RecordingInterface.h"

namespace {

using qel::test::describeCall;
using qel::test::PkiTestManager;
using qel::test::RecordingInterface;

QelPkiInterface* makeRecording() { return new RecordingInterface(); }

class QelPkiSessionTest : public testing::Test {
 protected:
  void SetUp() override {
    // The error pointer is null here, and OpenSession accepts that.
    manager_->RegisterInterface(1, makeRecording, "Recording", 1, QelPkiManager::modeDirect);
    session_.reset(manager_->OpenSession(1, "token", 0, 0, nullptr, nullptr));
    ASSERT_NE(session_, nullptr);
    // The cast holds because makeRecording builds a RecordingInterface.
    interface_ = static_cast<RecordingInterface*>(session_->GetInterface());
  }

  // Writes one catalogue file into the test directory under the error-text section and points the
  // manager at that directory.
  void writeCatalogue(const std::string& file, const std::vector<qel::test::CatalogueRecord>& records) {
    manager_.dir().write(file, qel::test::catalogueFile({{QelPkiManager::errorTextSection, records}}));
    manager_->SetTextDirectory(manager_.dir().path().c_str());
  }

  PkiTestManager manager_;
  // Declared after manager_, so it is destroyed before the manager, since members are destroyed in
  // reverse order.
  std::unique_ptr<QelPkiSession> session_;
  // Not owned: deleting the session destroys this interface, as the closing test shows.
  RecordingInterface* interface_ = nullptr;
};

// Every operation reaches the interface operation of the same name with the same
// arguments, and its result comes back.
TEST_F(QelPkiSessionTest, ForwardsEveryOperationUnchanged) {
  int i1 = 0;
  int i2 = 0;
  int i3 = 0;
  char text[64] = {};
  std::uint8_t in[4] = {};
  std::uint8_t out[4] = {};
  // An arbitrary address that serves only as a distinct pointer value, checked to pass through
  // unchanged.
  const auto* params = reinterpret_cast<const PaddingParams*>(&i3);
  // Eight distinct pointers, the last null, serve as the untyped arguments of the reserved
  // operations.
  void* p[8] = {&i1, &i2, &i3, text, in, out, &params, nullptr};
  QelPkiSession* other = session_.get();
  QelPkiSession& s = *session_;

  struct Case {
    std::string expected;
    std::function<int()> call;
  };
  // Each case pairs the call the interface should record with the session call that should cause
  // it.
  const std::vector<Case> cases = {
      {describeCall("IsPinPadReader", &i1), [&] { return s.IsPinPadReader(&i1); }},
      {describeCall("IsStatePollingSupported", &i2), [&] { return s.IsStatePollingSupported(&i2); }},
      {describeCall("GetInfo", 101, 3, text, &i1), [&] { return s.GetInfo(101, 3, text, &i1); }},
      {describeCall("GetSerialNumber", text), [&] { return s.GetSerialNumber(text); }},
      {describeCall("IsCardInserted", &i1, text), [&] { return s.IsCardInserted(&i1, text); }},
      {describeCall("InitToken", 2, "1234", "5678", &i3), [&] { return s.InitToken(2, "1234", "5678", &i3); }},
      {describeCall("Logout", 4, &i3), [&] { return s.Logout(4, &i3); }},
      {describeCall("CheckPin", 1, "1234", &i3), [&] { return s.CheckPin(1, "1234", &i3); }},
      {describeCall("ChangePin", 1, "old", "new", &i3), [&] { return s.ChangePin(1, "old", "new", &i3); }},
      {describeCall("UnblockPin", 1, "puk", "new", &i3), [&] { return s.UnblockPin(1, "puk", "new", &i3); }},
      {describeCall("SetOption", 42), [&] { return s.SetOption(42); }},
      {describeCall("IsNullPin", 5, &i1, &i2), [&] { return s.IsNullPin(5, &i1, &i2); }},
      {describeCall("IsEnterPin", 6, &i1), [&] { return s.IsEnterPin(6, &i1); }},
      {describeCall("GetPinFlag", 7, &i1), [&] { return s.GetPinFlag(7, &i1); }},
      {describeCall("GetCert", 0x10000, out, &i1), [&] { return s.GetCert(0x10000, out, &i1); }},
      {describeCall("GetIssuerCert", in, 4, out, &i1), [&] { return s.GetIssuerCert(in, 4, out, &i1); }},
      {describeCall("Reserved22", p[0], p[1], p[2]), [&] { return s.Reserved22(p[0], p[1], p[2]); }},
      {describeCall("RsaPrivateEncrypt", 1, in, 4, out, &i1, &i3),
       [&] { return s.RsaPrivateEncrypt(1, in, 4, out, &i1, &i3); }},
      {describeCall("RsaPrivateDecrypt", 2, in, 3, params, out, &i1, &i3),
       [&] { return s.RsaPrivateDecrypt(2, in, 3, params, out, &i1, &i3); }},
      {describeCall("SignHash", 3, in, 2, params, out, &i1, &i3),
       [&] { return s.SignHash(3, in, 2, params, out, &i1, &i3); }},
      {describeCall("KeyGenerate", 4, in, 1, 9, &i3), [&] { return s.KeyGenerate(4, in, 1, 9, &i3); }},
      {describeCall("Reserved27", p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]),
       [&] { return s.Reserved27(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]); }},
      {describeCall("GetAvailableEntries", 1, in, 4, out, &i1),
       [&] { return s.GetAvailableEntries(1, in, 4, out, &i1); }},
      {describeCall("GetData", 2, 1, out, &i1, &i3), [&] { return s.GetData(2, 1, out, &i1, &i3); }},
      {describeCall("UpdateData", 4, 2, in, 4, &i3), [&] { return s.UpdateData(4, 2, in, 4, &i3); }},
      {describeCall("GetRandom", out, 4, &i3), [&] { return s.GetRandom(out, 4, &i3); }},
      {describeCall("CopyEntryFrom", 5u, other, 1, 2), [&] { return s.CopyEntryFrom(5, other, 1, 2); }},
      {describeCall("CopyAllFrom", 0x11u, other), [&] { return s.CopyAllFrom(0x11, other); }},
      {describeCall("SaveToFile", "a.p12", "pin"), [&] { return s.SaveToFile("a.p12", "pin"); }},
      {describeCall("CreateCertRequest", "challenge", 1, 2, out, &i1),
       [&] { return s.CreateCertRequest("challenge", 1, 2, out, &i1); }},
      {describeCall("Reserved37", p[0], p[1], p[2], p[3], p[4]),
       [&] { return s.Reserved37(p[0], p[1], p[2], p[3], p[4]); }},
      {describeCall("Reserved44"), [&] { return s.Reserved44(); }},
      {describeCall("IsSameModule", "module.so"), [&] { return s.IsSameModule("module.so"); }},
  };
  // The result rises from 101 for each case, so a match proves the value came from this very call
  // and not from an earlier one.
  int result = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    interface_->result = ++result;
    EXPECT_EQ(c.call(), result);
    EXPECT_EQ(interface_->lastCall(), c.expected);
  }

  // GetSigningKey returns a pointer rather than an int, so it is checked apart. The address of i1
  // serves only as a value to compare.
  EVP_PKEY* key = reinterpret_cast<EVP_PKEY*>(&i1);
  interface_->signingKey = key;
  EXPECT_EQ(s.GetSigningKey(3), key);
  EXPECT_EQ(interface_->lastCall(), describeCall("GetSigningKey", 3));
}

// An interface that fails without a word: every operation still leaves an err code (where it
// has an err output), a text naming the operation and an output length of 0; a success leaves
// err 0 whatever the caller put there.
TEST_F(QelPkiSessionTest, FailuresTheInterfaceLeavesUnexplainedAreReported) {
  // -1 marks an output the operation lacks, and it must stay untouched.
  constexpr int none = -1;
  std::uint8_t in[4] = {};
  std::uint8_t out[4] = {};
  // Starts non-empty to show that a failed GetSerialNumber clears it.
  char text[64] = "stale";
  int value = 0;
  QelPkiSession& s = *session_;
  struct Case {
    const char* operation;
    bool hasErr;
    bool hasLength;
    std::function<int(int* err, int* length)> call;
  };
  const std::vector<Case> cases = {
      {"IsPinPadReader", false, false, [&](int*, int*) { return s.IsPinPadReader(&value); }},
      {"GetSerialNumber", false, false, [&](int*, int*) { return s.GetSerialNumber(text); }},
      {"IsCardInserted", false, false, [&](int*, int*) { return s.IsCardInserted(&value, text); }},
      {"InitToken", true, false, [&](int* err, int*) { return s.InitToken(0, "1234", "5678", err); }},
      {"Logout", true, false, [&](int* err, int*) { return s.Logout(0, err); }},
      {"CheckPin", true, false, [&](int* err, int*) { return s.CheckPin(0, "1234", err); }},
      {"ChangePin", true, false, [&](int* err, int*) { return s.ChangePin(0, "1", "2", err); }},
      {"UnblockPin", true, false, [&](int* err, int*) { return s.UnblockPin(0, "1", "2", err); }},
      {"IsEnterPin", false, false, [&](int*, int*) { return s.IsEnterPin(0, &value); }},
      {"GetCert", false, true, [&](int*, int* length) { return s.GetCert(0, out, length); }},
      {"GetIssuerCert", false, true, [&](int*, int* length) { return s.GetIssuerCert(in, 4, out, length); }},
      {"RsaPrivateEncrypt", true, true,
       [&](int* err, int* length) { return s.RsaPrivateEncrypt(0, in, 4, out, length, err); }},
      {"RsaPrivateDecrypt", true, true,
       [&](int* err, int* length) { return s.RsaPrivateDecrypt(0, in, 4, nullptr, out, length, err); }},
      {"SignHash", true, true, [&](int* err, int* length) { return s.SignHash(0, in, 4, nullptr, out, length, err); }},
      {"KeyGenerate", true, false, [&](int* err, int*) { return s.KeyGenerate(0, in, 4, 0, err); }},
      {"GetAvailableEntries", false, true,
       [&](int*, int* length) { return s.GetAvailableEntries(1, nullptr, 0, out, length); }},
      {"GetData", true, true, [&](int* err, int* length) { return s.GetData(2, 0, out, length, err); }},
      {"UpdateData", true, false, [&](int* err, int*) { return s.UpdateData(1, 0, in, 4, err); }},
      {"GetRandom", true, false, [&](int* err, int*) { return s.GetRandom(out, 4, err); }},
      {"SaveToFile", false, false, [&](int*, int*) { return s.SaveToFile("a.p12", "pin"); }},
      {"CreateCertRequest", false, true,
       [&](int*, int* length) { return s.CreateCertRequest(nullptr, 0, 0, out, length); }},
      {"GetSigningKey", false, false, [&](int*, int*) { return s.GetSigningKey(0) != nullptr ? 1 : 0; }},
  };
  // A result of 0 with no error set is the silent failure under test.
  interface_->result = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    // Clearing the text first ensures the text checked below comes from this case.
    session_->SetErrorText(0, "", nullptr);
    // err starts at 0 and must end nonzero; a length starts at 4, the buffer size, and must end 0.
    int err = c.hasErr ? 0 : none;
    int length = c.hasLength ? static_cast<int>(sizeof out) : none;
    EXPECT_EQ(c.call(c.hasErr ? &err : nullptr, c.hasLength ? &length : nullptr), 0);
    EXPECT_NE(err, 0);
    EXPECT_EQ(length, c.hasLength ? 0 : none);
    // The filled-in text names the operation, for example "CheckPin failed!".
    EXPECT_EQ(session_->GetErrorText(), std::string(c.operation) + " failed!");
  }
  EXPECT_STREQ(text, "") << "a failed serial number is empty";

  interface_->result = 1;
  // On success err is reset to 0 even though the caller passed in 56.
  int err = 56;
  EXPECT_EQ(s.CheckPin(0, "1234", &err), 1);
  EXPECT_EQ(err, 0);
}

TEST_F(QelPkiSessionTest, ErrorTextWithoutCatalogueFillsTheDefault) {
  // SetError formats the default like printf: the "PKCS#11: " prefix plus 2 retries gives the
  // expected text.
  interface_->SetError(35, "%sWrong PIN! You have another %ld retries.", "PKCS#11: ", 2L);
  EXPECT_STREQ(session_->GetErrorText(), "PKCS#11: Wrong PIN! You have another 2 retries.");

  // A foreign text keeps its percent signs.
  interface_->SetErrorV(0, "100%d sure %s", nullptr);
  EXPECT_STREQ(session_->GetErrorText(), "100%d sure %s");

  // A 500-character text is cut to 399 characters, both when formatted and when taken literally.
  const std::string longText(500, 'e');
  interface_->SetError(1, "%s", longText.c_str());
  EXPECT_EQ(std::string(session_->GetErrorText()), longText.substr(0, 399));
  interface_->SetErrorV(1, longText.c_str(), nullptr);
  EXPECT_EQ(std::string(session_->GetErrorText()), longText.substr(0, 399));
}

TEST_F(QelPkiSessionTest, ErrorTextComesFromTheCatalogueOfTheLanguage) {
  // Records are key, number and text. Language 1 reads deutsch.dat and language 2 reads
  // english.dat.
  writeCatalogue("english.dat", {{1, 4, "%sPIN is wrong"}});
  writeCatalogue("deutsch.dat", {{1, 4, "%sFalsche PIN"},
                                 {1, 35, "%sFalsche PIN! Noch %ld Versuche."},
                                 {2, 5, "%sother key"}});
  manager_->SetLanguage(1);

  // The catalogue text becomes the format, and the default's arguments fill it, so the prefix
  // "PKCS#12: " comes first.
  interface_->SetError(4, "%sWrong PIN", "PKCS#12: ");
  EXPECT_STREQ(session_->GetErrorText(), "PKCS#12: Falsche PIN");
  interface_->SetError(35, "%sWrong PIN! You have another %ld retries.", "", 1L);
  EXPECT_STREQ(session_->GetErrorText(), "Falsche PIN! Noch 1 Versuche.");
  // Key 2 is not the library's: number 5 has no catalogue text.
  interface_->SetError(5, "%sPIN locked!", "CSP: ");
  EXPECT_STREQ(session_->GetErrorText(), "CSP: PIN locked!");

  // Switching the language reads english.dat for number 4.
  manager_->SetLanguage(2);
  interface_->SetError(4, "%sWrong PIN", "");
  EXPECT_STREQ(session_->GetErrorText(), "PIN is wrong");
}

// A catalogue text is used only when its conversions take exactly the default's arguments, a text
// then a long. Otherwise the formatted default is kept. For example "%s%d" reads the long as an
// int, so the result is "P: retries 3".
TEST_F(QelPkiSessionTest, CatalogueTextIsAFormatOnlyWhenItTakesTheDefaultsArguments) {
  struct Case {
    const char* catalogue;
    const char* expected;
  };
  const Case cases[] = {
      {"%s%ld Versuche", "P: 3 Versuche"},
      {"%2$ld Versuche (%1$s)", "3 Versuche (P: )"},  // reordered by position
      {"%s%-5ld|%%", "P: 3    |%"},
      {"%s%d Versuche", "P: retries 3"},     // int for a long
      {"%s%s", "P: retries 3"},              // a text for a number
      {"%ld%s", "P: retries 3"},             // wrong order
      {"%s%ld%s", "P: retries 3"},           // one argument more
      {"%s", "P: retries 3"},                // one fewer: fine for printf, but not the same text
      {"%s%ln", "P: retries 3"},             // writes through an argument
      {"%2$ld %s", "P: retries 3"},          // positions mixed with plain conversions
      {"%s%*ld", "P: retries 3"},            // a width argument more
      {"%s%ld %", "P: retries 3"},           // a lone percent sign at the end
      {"%3$s%2$ld", "P: retries 3"},         // a gap in the positions
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.catalogue);
    writeCatalogue("english.dat", {{1, 35, c.catalogue}});
    // Switching to 1 and back to 2 forces english.dat to be read again for each case.
    manager_->SetLanguage(1);  // reloads the catalogue when the language changes
    manager_->SetLanguage(2);
    // The default with its arguments formats as "P: retries 3", the fallback expected for every
    // rejected case.
    interface_->SetError(35, "%sretries %ld", "P: ", 3L);
    EXPECT_STREQ(session_->GetErrorText(), c.expected);
  }
}

TEST_F(QelPkiSessionTest, MissingCatalogueIsLookedForAgainAtTheNextErrorText) {
  // With no catalogue in the directory the default text is used and GetProgramTexts stays null. A
  // catalogue written later is found at the next error text.
  manager_->SetTextDirectory(manager_.dir().path().c_str());
  interface_->SetError(4, "%sWrong PIN", "");
  EXPECT_STREQ(session_->GetErrorText(), "Wrong PIN");
  EXPECT_EQ(manager_->GetProgramTexts(), nullptr);

  writeCatalogue("english.dat", {{1, 4, "%sPIN falsch"}});
  interface_->SetError(4, "%sWrong PIN", "");
  EXPECT_STREQ(session_->GetErrorText(), "PIN falsch");
}

int sessionLines = 0;
std::vector<std::string> sessionLog;
// Records each line as "level: text" and returns the running count of lines.
int recordSessionLine(unsigned level, const char* text) {
  sessionLog.push_back(std::to_string(level) + ": " + text);
  return ++sessionLines;
}

TEST_F(QelPkiSessionTest, SessionLogCallbackTakesLinesUpToItsLevel) {
  sessionLog.clear();
  // The session callback takes only level 3, while the test manager's log still receives both
  // lines.
  session_->SetLogCallback(&recordSessionLine, 3);
  PkiTestManager::clearLog();
  interface_->Log(4, "Interface: level %d", 4);
  interface_->Log(3, "Interface: level %d", 3);
  EXPECT_EQ(sessionLog, (std::vector<std::string>{"3: Interface: level 3"}));
  EXPECT_EQ(PkiTestManager::log(), (std::vector<std::string>{"4: Interface: level 4", "3: Interface: level 3"}));
}

// A second Lock from the same thread returns 1 instead of blocking; each Lock needs its own
// Unlock.
TEST_F(QelPkiSessionTest, LockIsRecursive) {
  ASSERT_EQ(session_->Lock(), 1);
  ASSERT_EQ(session_->Lock(), 1);
  session_->Unlock();
  session_->Unlock();
}

TEST_F(QelPkiSessionTest, ClosingLeavesTheListFirstAndDeletesTheInterfaceWhileTheSessionStillLogs) {
  sessionLog.clear();
  // Level 200 lets every line of the close through.
  session_->SetLogCallback(&recordSessionLine, 200);
  bool destroyed = false;
  // The result of 1 would make a listed session answer yes, so a 0 proves the session left the
  // list before its interface was destroyed.
  interface_->onDestroy = [&](RecordingInterface& self) {
    destroyed = true;
    // Were the session still listed, the manager would ask it (and so this dying interface).
    self.result = 1;
    EXPECT_EQ(manager_->IsModuleInUse(nullptr, "module"), 0);
  };
  session_.reset();
  EXPECT_TRUE(destroyed);
  ASSERT_FALSE(sessionLog.empty());
  // The interface's first and last lines, both at level 101, still reach the session callback, so
  // the session logs until its interface is gone.
  EXPECT_EQ(sessionLog.front(), "101: Interface: begin () Recording");
  EXPECT_EQ(sessionLog.back(), "101: Interface: end finish ()");
}

TEST_F(QelPkiSessionTest, SessionClosedAfterTheManagerNeedsNoManager) {
  // The manager is destroyed first. The session must still produce its default text and be deleted
  // without touching the manager.
  manager_.destroy();
  ASSERT_EQ(QelPkiManager::Instance(), nullptr);
  interface_->SetError(4, "%sWrong PIN", "");
  EXPECT_STREQ(session_->GetErrorText(), "Wrong PIN");
  session_.reset();  // under the address sanitizer a use of the freed manager would show
}

// An Init that sets err 22 and a text, as a failing interface would.
void failingInit(RecordingInterface& interface, int* err) {
  *err = 22;
  interface.SetError(22, "%sInit failure", "PKCS#12: ");
}

QelPkiInterface* makeFailingInterface() {
  auto* interface = new RecordingInterface();
  // With result 0, every later operation of this interface fails too.
  interface->result = 0;
  interface->onInit = failingInit;
  return interface;
}

// A failed Init still returns a session, carrying err 22 and the interface's text, and its
// operations fail.
TEST(QelPkiSessionInit, SessionOfAFailedInitExistsAndCarriesTheText) {
  PkiTestManager manager;
  manager->RegisterInterface(1, makeFailingInterface, "Failing", 1, QelPkiManager::modeDirect);
  int err = 0;
  std::unique_ptr<QelPkiSession> session(manager->OpenSession(1, "x.p12", 0, 0, nullptr, &err));
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(err, 22);
  EXPECT_STREQ(session->GetErrorText(), "PKCS#12: Init failure");
  int out = 0;
  EXPECT_EQ(session->GetCert(0, nullptr, &out), 0);
}

}  // namespace
