/*
 * Tests the user list, loading WYR-USER groups from ini text through the helper load and then
 * checking name lookups, source address ranges, load failures and the write-back of plain
 * passwords. Each test builds its own WyrUsers and IniFile, so no list outlives a case, and the
 * ServerTest fixture supplies the temporary directory used by the password test.
 */
#include "qelwyr/WyrUsers.h"

#include <gtest/gtest.h>

#include <string>

#include "ServerFixture.h"
#include "util/IniFile.h"
#include "x509/ConfigCipher.h"

namespace qel::test {
namespace {

using Users = ServerTest;

// Holds what one Load call gave: its return value, 1 on success and 0 on failure, and the error
// text it filled.
struct Loaded {
  int result;
  std::string error;
};

// The config cipher is installed before the text is set, the same order the password test uses
// with a file loaded from disk.
Loaded load(WyrUsers& users, IniFile& file, const std::string& text) {
  installConfigCipher(file);
  file.SetText(text);
  // The error starts empty, so a successful load leaves it empty.
  Loaded loaded{0, ""};
  loaded.result = users.Load(file, loaded.error);
  return loaded;
}

bool allowed(const WyrUser& user, const char* address) { return user.IsSourceAllowed(QelIpAddr(address)); }

// Group names show which sections count as users: the prefix matches regardless of case, but
// WYR-USERX and a bare WYR-USER are skipped, while lookups by Username are exact and
// case-sensitive; md5 maps to type 4 and tls to 13.
TEST_F(Users, UserGroupsWithTheirDefaults) {
  WyrUsers users;
  IniFile file;
  const auto loaded = load(users, file, R"(
[General]
Username=general

[wyr-user lower case prefix]
Username=alice
Password=a
EAP-Type=md5

[WYR-USERX]
Username=no-blank

[WYR-USER]
Username=no-rest

[WYR-USER t]
Username=bob
EAP-Type=tls
Enabled=0

[WYR-USER dup]
Username=alice
Password=second
EAP-Type=MD5
)");
  ASSERT_EQ(loaded.result, 1) << loaded.error;
  const auto alice = users.Find("alice");
  ASSERT_TRUE(alice);
  EXPECT_EQ(alice->Password(), "a") << "the first of two users of one name";
  EXPECT_EQ(alice->EapType(), 4);
  EXPECT_TRUE(alice->Enabled());
  const auto bob = users.Find("bob");
  ASSERT_TRUE(bob);
  EXPECT_EQ(bob->EapType(), 13);
  EXPECT_EQ(bob->Password(), "");
  EXPECT_FALSE(bob->Enabled());
  for (const char* name : {"general", "no-blank", "no-rest", "Alice", "alice ", ""}) {
    EXPECT_FALSE(users.Find(name)) << name;
  }

  // A second load replaces the list.
  ASSERT_EQ(load(users, file, "[WYR-USER c]\nUsername=carol\nEAP-Type=TLS\n").result, 1);
  EXPECT_FALSE(users.Find("alice"));
  EXPECT_TRUE(users.Find("carol"));
}

TEST_F(Users, AddressRanges) {
  WyrUsers users;
  IniFile file;
  const auto loaded = load(users, file, R"(
[WYR-USER r]
Username=ranged
EAP-Type=TLS
IPRange1=10.0.0.1-10.0.0.20
IPRange2=192.168.1.7
IPRange3=fd00::1-fd00::ff
IPRange5=172.16.0.1

[WYR-USER gap]
Username=gap
EAP-Type=TLS
IPRange1=10.1.0.1
IPRange3=10.3.0.1

[WYR-USER open]
Username=open
EAP-Type=TLS

[WYR-USER reversed]
Username=reversed
EAP-Type=TLS
IPRange1=10.0.0.20-10.0.0.1
)");
  ASSERT_EQ(loaded.result, 1) << loaded.error;
  const auto ranged = users.Find("ranged");
  ASSERT_TRUE(ranged);
  // Ranges are read from IPRange1 upward until the first missing number, so ranged gets three and
  // gap gets only IPRange1.
  EXPECT_EQ(ranged->Ranges().size(), 3u) << "IPRange4 is missing, so IPRange5 is not read";
  struct Case {
    const char* address;
    bool allowed;
  };
  const Case cases[] = {
      {"10.0.0.1", true},    {"10.0.0.20", true},   {"10.0.0.10", true},     {"10.0.0.21", false},
      {"10.0.0.0", false},   {"192.168.1.7", true}, {"192.168.1.8", false},  {"::ffff:10.0.0.5", true},
      {"fd00::80", true},    {"fd00::100", false},  {"172.16.0.1", false},   {"127.0.0.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(allowed(*ranged, c.address), c.allowed) << c.address;
  }
  const auto gap = users.Find("gap");
  ASSERT_TRUE(gap);
  EXPECT_TRUE(allowed(*gap, "10.1.0.1"));
  EXPECT_FALSE(allowed(*gap, "10.3.0.1"));
  EXPECT_TRUE(allowed(*users.Find("open"), "203.0.113.9")) << "no range: every address";
  // A range whose start is above its end matches nothing, not even the addresses between its two
  // ends.
  EXPECT_FALSE(allowed(*users.Find("reversed"), "10.0.0.10"));
}

TEST_F(Users, LoadStopsAtTheFirstBadGroup) {
  struct Case {
    std::string group;
    std::string error;
    bool badUserListed;
  };
  // badUserListed is true only for the address errors: a bad EAP-Type or a missing Password keeps
  // the user out, while a bad range leaves the user already listed.
  const Case cases[] = {
      {"[WYR-USER bad]\nUsername=bad\nEAP-Type=PEAP\n", "Wrong EAP-Type (PEAP) in configuration group WYR-USER bad",
       false},
      {"[WYR-USER bad]\nUsername=bad\n", "Wrong EAP-Type () in configuration group WYR-USER bad", false},
      {"[WYR-USER bad]\nUsername=bad\nEAP-Type=MD5\n", "Missing Password in configuration group WYR-USER bad",
       false},
      {"[WYR-USER bad]\nUsername=bad\nEAP-Type=MD5\nPassword=p\nIPRange1=10.0.0.1-10.0.0.x\n",
       "Invalid IP Address (10.0.0.x) in configuration group WYR-USER bad", true},
      {"[WYR-USER bad]\nUsername=bad\nEAP-Type=TLS\nIPRange1=10.0.0.1\nIPRange2=ten-10.0.0.9\n",
       "Invalid IP Address (ten) in configuration group WYR-USER bad", true},
  };
  for (const auto& c : cases) {
    WyrUsers users;
    IniFile file;
    const auto loaded = load(users, file,
                             "[WYR-USER a]\nUsername=first\nEAP-Type=TLS\n" + c.group +
                                 "[WYR-USER z]\nUsername=last\nEAP-Type=TLS\n");
    EXPECT_EQ(loaded.result, 0) << c.group;
    EXPECT_EQ(loaded.error, c.error);
    EXPECT_TRUE(users.Find("first")) << "users loaded before the failure stay";
    EXPECT_EQ(static_cast<bool>(users.Find("bad")), c.badUserListed) << c.group;
    // The group after the bad one is never read.
    EXPECT_FALSE(users.Find("last"));
  }
}

TEST_F(Users, PlainPasswordsAreWrittenBackEnciphered) {
  const std::string password(200, 'p');
  const std::string path = dir_.write("qelwyr.conf", "[WYR-USER a]\nUsername=alice\nPassword=" + password +
                                                        "\nEAP-Type=MD5\n");
  // Loads the users as the server does; the file object saves what the load changed when it goes.
  const auto loadFile = [&](bool changes) {
    WyrUsers users;
    IniFile file;
    installConfigCipher(file);
    ASSERT_TRUE(file.Load(path));
    std::string error;
    ASSERT_EQ(users.Load(file, error), 1) << error;
    EXPECT_EQ(users.Find("alice")->Password(), password);
    // The first load rewrites the plain password and marks the file dirty; the second finds it
    // already enciphered and changes nothing.
    EXPECT_EQ(file.IsDirty(), changes);
  };
  loadFile(true);
  const std::string stored = TempDir::read(path);
  // The test expects the stored value to be crypt: followed by ConfigStringToHex of the password,
  // with the plain text gone from the file.
  EXPECT_NE(stored.find("Password=crypt:" + ConfigStringToHex(password) + "\n"), std::string::npos) << stored;
  EXPECT_EQ(stored.find(password), std::string::npos);
  loadFile(false);
}

}  // namespace
}  // namespace qel::test
