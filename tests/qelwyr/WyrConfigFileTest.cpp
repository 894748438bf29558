// The cipher callbacks of the server's configuration file.
#include "qelwyr/WyrConfigFile.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ServerFixture.h"
#include "x509/ConfigCipher.h"
#include "x509/ConfigKeyFile.h"

namespace qel::test {
namespace {

using ConfigFile = ServerTest;

// The PIN is read in plain, then the scope's end writes the file. The PIN and the new Empty value
// appear there as crypt: plus the hex of their ciphertext, and a second load reads both back
// without marking the file dirty.
TEST_F(ConfigFile, SecretsAreStoredAsTheHexOfTheirCiphertextAndReadBack) {
  const std::string path = dir_.write("qelwyr.conf", "[General]\nPkcs12Pin=1234\nOther=plain\n");
  {
    WyrConfigFile file;
    ASSERT_TRUE(file.Load(path));
    std::string pin;
    ASSERT_TRUE(file.GetSecret("General", "Pkcs12Pin", pin));
    EXPECT_EQ(pin, "1234");
    ASSERT_TRUE(file.SetSecret("General", "Empty", ""));
  }
  const std::string stored = TempDir::read(path);
  EXPECT_EQ(stored, "[General]\nPkcs12Pin=crypt:" + ConfigStringToHex("1234") + "\nOther=plain\nEmpty=crypt:" +
                        ConfigStringToHex("") + "\n");
  WyrConfigFile again;
  ASSERT_TRUE(again.Load(path));
  std::string pin;
  // empty starts as "default", so reading "" back proves the empty secret was found and
  // deciphered.
  std::string empty = "default";
  ASSERT_TRUE(again.GetSecret("General", "Pkcs12Pin", pin));
  ASSERT_TRUE(again.GetSecret("General", "Empty", empty));
  EXPECT_EQ(pin, "1234");
  EXPECT_EQ(empty, "");
  EXPECT_FALSE(again.IsDirty());
}

TEST_F(ConfigFile, EncryptRefusesACiphertextThatWouldNotFit) {
  // Each row gives the plaintext length, the room given, the expected result and the written
  // length. 7 bytes pad to 8, 8 bytes pad to 16, and 0 bytes still take a whole block of 8.
  struct Case {
    int length;
    int outSize;
    int result;
    unsigned outLength;
  };
  // The padding always adds 1 to 8 bytes.
  for (const Case c : {Case{0, 8, 1, 8}, Case{7, 8, 1, 8}, Case{7, 7, 0, 0}, Case{8, 15, 0, 0}, Case{8, 16, 1, 16}}) {
    SCOPED_TRACE(c.length);
    const std::string text(static_cast<std::size_t>(c.length), 'p');
    // Eight guard bytes of 0xEE past outSize show whether a write, refused or fitting, stays
    // inside outSize.
    std::vector<std::uint8_t> out(static_cast<std::size_t>(c.outSize) + 8, 0xEE);
    unsigned outLength = 99;
    EXPECT_EQ(EncryptConfigValue(text.data(), c.length, out.data(), c.outSize, &outLength, 0), c.result);
    EXPECT_EQ(outLength, c.outLength);
    // Nothing beyond the room given was touched.
    for (std::size_t i = static_cast<std::size_t>(c.outSize); i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE) << i;
  }
}

// A value that does not decipher (written under other keys) is refused, so that it is not
// taken for an empty one.
TEST_F(ConfigFile, DecryptRefusesGarbageAndTooLittleRoomButNotAnEmptyValue) {
  const std::string text = "seven77";
  std::uint8_t cipher[8];
  // Seven bytes scramble into one 8-byte block. Deciphering needs 8 bytes of room: seven
  // characters plus the terminator.
  ASSERT_EQ(ScrambleConfigString(text.data(), 7, cipher, GetConfigScrambleKey()), 8);

  char out[16];
  EXPECT_EQ(DecryptConfigValue(cipher, 8, out, 8, 0), 1);
  EXPECT_STREQ(out, "seven77");
  std::memset(out, 'x', sizeof out);
  // 7 bytes leave no room for the terminator, so the call fails, leaves out empty and does not
  // touch byte 7.
  EXPECT_EQ(DecryptConfigValue(cipher, 8, out, 7, 0), 0);
  EXPECT_EQ(out[0], '\0');
  EXPECT_EQ(out[7], 'x');

  const std::uint8_t garbage[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::memset(out, 'x', sizeof out);
  EXPECT_EQ(DecryptConfigValue(garbage, 8, out, sizeof out, 0), 0);
  EXPECT_STREQ(out, "");
  // A 5-byte input is not a whole block and is refused the same way.
  EXPECT_EQ(DecryptConfigValue(garbage, 5, out, sizeof out, 0), 0);
  EXPECT_STREQ(out, "");

  ASSERT_EQ(ScrambleConfigString("", 0, cipher, GetConfigScrambleKey()), 8);
  std::memset(out, 'x', sizeof out);
  EXPECT_EQ(DecryptConfigValue(cipher, 8, out, sizeof out, 0), 1);
  EXPECT_STREQ(out, "");
}

TEST_F(ConfigFile, WithoutKeyAPlainSecretStaysAsItWas) {
  // With a key file path that does not exist, the plain password is read as it stands, encryption
  // fails with a zero length, and the file stays unchanged.
  ConfigKeyFile::setPath(dir_.file("missing.keys"));
  const std::string content = "[WYR-USER a]\nPassword=plain\n";
  const std::string path = dir_.write("qelwyr.conf", content);
  {
    WyrConfigFile file;
    ASSERT_TRUE(file.Load(path));
    std::string password;
    EXPECT_TRUE(file.GetSecret("WYR-USER a", "Password", password));
    EXPECT_EQ(password, "plain");
    std::uint8_t out[16];
    unsigned outLength = 5;
    EXPECT_EQ(EncryptConfigValue("x", 1, out, sizeof out, &outLength, 0), 0);
    EXPECT_EQ(outLength, 0u);
  }
  EXPECT_EQ(TempDir::read(path), content);
}

}  // namespace
}  // namespace qel::test
