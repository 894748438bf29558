/*
 * Tests the configuration value ciphers against the openssl command line used as an oracle. Config
 * values are 3DES-CBC under the configured key with a fixed IV, and the "Aes" routines are
 * AES-128-ECB under the string key. The fixture points ConfigKeyFile at a key file written into a
 * temp directory before each test and clears the path afterwards, so every cipher call reads the
 * test keys. Further tests pin buffer-size rules, hex parsing edge cases and behaviour without a
 * key file.
 */
#include "x509/ConfigCipher.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mivera/OpenSslPtr.h"
#include "pal/Text.h"
#include "support/OpenSslCli.h"
#include "support/OpenSslTest.h"
#include "support/TempDir.h"
#include "support/TestKeyFile.h"
#include "x509/ConfigKeyFile.h"

namespace {

using qel::test::runOpenSsl;
using qel::test::testConfigKeyHex;
using qel::test::testStringKeyHex;

// The IV of the "crypt:" values: part of their stored format.
constexpr const char* scrambleIvHex = "51e7a90c3b64d2f5";

std::string hexOf(const std::string& bytes) { return qel::bytesToHex(bytes.data(), bytes.size()); }

// openssl enc with the test keys; encrypt or decrypt (-d) the input.
std::string oracle(const std::vector<std::string>& args, const std::string& input) {
  std::vector<std::string> all = {"enc"};
  all.insert(all.end(), args.begin(), args.end());
  const auto result = runOpenSsl(all, input);
  EXPECT_TRUE(result.ok()) << result.err;
  return result.out;
}

std::string oracle3Des(const std::string& input, bool decrypt = false, bool noPad = false) {
  // -nopad is used only to build a ciphertext whose padding cannot be valid.
  std::vector<std::string> args = {"-des-ede3-cbc", "-K", testConfigKeyHex, "-iv", scrambleIvHex};
  if (decrypt) args.push_back("-d");
  if (noPad) args.push_back("-nopad");
  return oracle(args, input);
}

std::string oracleAes(const std::string& input, bool decrypt = false) {
  std::vector<std::string> args = {"-aes-128-ecb", "-K", testStringKeyHex};
  if (decrypt) args.push_back("-d");
  return oracle(args, input);
}

class ConfigCipher : public qel::test::OpenSslTest {
 protected:
  void SetUp() override {
    OpenSslTest::SetUp();
    // dir_ exists before SetUp runs, so the key file lands in this test's own directory.
    ConfigKeyFile::setPath(qel::test::writeKeyFile(dir_.file("qel.keys")));
  }
  void TearDown() override {
    ConfigKeyFile::setPath("");
    OpenSslTest::TearDown();
  }

  qel::test::TempDir dir_;
};

TEST_F(ConfigCipher, ConfigValuesMatchTripleDesCbcOfTheCommandLine) {
  // The lengths straddle the 8-byte block: 7 and 8 give 8 and 16 cipher bytes, because a whole
  // block is 8 bytes and a full padding block is added. Lengths 257 and 300 skip the C-buffer API,
  // which refuses more than 256 characters.
  for (const std::size_t length : {0, 1, 7, 8, 9, 100, 256, 300}) {
    std::string text;
    // Printable characters from space upward, repeating every 95.
    for (std::size_t i = 0; i < length; ++i) text += static_cast<char>(' ' + i % 95);
    const std::string expected = hexOf(oracle3Des(text));
    EXPECT_EQ(ConfigStringToHex(text), expected) << length;
    EXPECT_EQ(ConfigHexToString(expected), text) << length;
    if (length > 0 && length <= 256) {
      // Sized to exactly the hex digits plus terminator, the smallest buffer accepted.
      std::vector<char> out(expected.size() + 1, 'x');
      ASSERT_EQ(ConfigTextToHex(text.c_str(), out.data(), static_cast<unsigned>(out.size())), 1) << length;
      EXPECT_EQ(out.data(), expected);
      std::vector<char> plain(expected.size() / 2 + 1, 'x');
      ASSERT_EQ(ConfigHexToText(expected.c_str(), plain.data(), static_cast<unsigned>(plain.size())), 1);
      EXPECT_EQ(plain.data(), text);
    }
  }
  std::string upper = ConfigStringToHex("secret");
  qel::toUpper(upper);
  EXPECT_EQ(ConfigHexToString(upper), "secret") << "either case reads";
}

TEST_F(ConfigCipher, ScrambleLengthsAndKeys) {
  std::uint8_t out[24];
  char plain[24];
  const std::uint8_t* key = GetConfigScrambleKey();
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(qel::bytesToHex(key, 24), testConfigKeyHex);
  // Padding always adds bytes: 7 rounds to 8, and 8 gains a whole block, giving 16, unlike
  // RoundUp8(8) below.
  EXPECT_EQ(ScrambleConfigString("1234567", 7, out, key), 8);
  EXPECT_EQ(ScrambleConfigString("12345678", 8, out, key), 16);
  EXPECT_EQ(UnscrambleConfigString(out, 16, plain, key), 8u);
  EXPECT_EQ(std::string(plain, 8), "12345678");
  EXPECT_EQ(UnscrambleConfigString(out, 15, plain, key), 0u) << "no whole block";

  std::uint8_t otherKey[24];
  std::memcpy(otherKey, key, 24);
  otherKey[0] ^= 0x02;  // a change beyond the DES parity bit
  EXPECT_EQ(ScrambleConfigString("12345678", 8, out, otherKey), 16);
  // Encrypting under the changed key must differ from the output under the configured key.
  EXPECT_NE(qel::bytesToHex(out, 16), ConfigStringToHex("12345678"));
  EXPECT_EQ(RoundUp8(0), 0);
  EXPECT_EQ(RoundUp8(1), 8);
  EXPECT_EQ(RoundUp8(8), 8);
  EXPECT_EQ(RoundUp8(9), 16);
}

TEST_F(ConfigCipher, HexToTextRefusesWhatDoesNotFitOrDecipher) {
  // A block whose last byte is 0 is no valid padding under any key.
  const std::string badPadding = hexOf(oracle3Des(std::string(8, '\0'), false, true));
  const std::string good = ConfigStringToHex("pass");  // 16 digits
  struct Case {
    std::string hex;
    unsigned outSize;
    int result;
    std::string text;
  };
  const Case cases[] = {
      {good, 9, 1, "pass"},
      {good, 8, 0, ""},
      {good.substr(0, 15), 100, 0, ""},
      {good + "0", 100, 0, ""},
      {badPadding, 100, 0, ""},
      {good.substr(0, 14) + "zz", 100, 0, ""},
      {"", 1, 1, ""},
      {ConfigStringToHex(""), 100, 1, ""},
  };
  for (const auto& c : cases) {
    std::vector<char> out(c.outSize + 1, 'x');
    // Every failure must still leave a terminated empty string in out.
    EXPECT_EQ(ConfigHexToText(c.hex.c_str(), out.data(), c.outSize), c.result) << c.hex;
    EXPECT_EQ(out.data(), c.text) << c.hex;
  }
  EXPECT_EQ(ConfigHexToString(badPadding), "");
  EXPECT_EQ(ERR_peek_error(), 0u) << "a value that does not decipher leaves no OpenSSL error behind";
  EXPECT_EQ(ConfigHexToString(good.substr(0, 15)), "");
}

TEST_F(ConfigCipher, TextToHexNeedsRoomAndAtMost256Characters) {
  std::vector<char> out(600, 'x');
  EXPECT_EQ(ConfigTextToHex(std::string(257, 'a').c_str(), out.data(), 600), 0);
  EXPECT_STREQ(out.data(), "");
  EXPECT_EQ(ConfigTextToHex(std::string(256, 'a').c_str(), out.data(), 600), 1);
  // 256 characters plus a full 8-byte padding block make 264 bytes, hence 528 digits.
  EXPECT_EQ(std::strlen(out.data()), 2u * 264);
  // "12345678" enciphers to 16 bytes, which is 32 digits plus a terminator, so 32 is one short.
  EXPECT_EQ(ConfigTextToHex("12345678", out.data(), 32), 0);
  EXPECT_EQ(ConfigTextToHex("12345678", out.data(), 33), 1);
  // Empty text gives empty hex here, unlike ConfigStringToHex(""), which enciphers a padding
  // block.
  EXPECT_EQ(ConfigTextToHex("", out.data(), 1), 1);
  EXPECT_STREQ(out.data(), "");
}

TEST_F(ConfigCipher, AesRoutinesMatchAes128EcbOfTheCommandLine) {
  const std::string texts[] = {"", "a", "sixteen bytes!!!", std::string(100, 'q'), std::string(101, 'q'),
                               std::string(299, 'r')};
  for (const std::string& text : texts) {
    const std::string expected = hexOf(oracleAes(text));
    EXPECT_EQ(AesStringToHex(text), expected) << text.size();
    EXPECT_EQ(AesHexToString(expected), text) << text.size();
    char out[aesTextMax + 1];
    std::memset(out, 'x', sizeof out);
    // AesHexToText takes no size; it accepts up to aesTextMax characters of plain text and
    // otherwise leaves out empty.
    EXPECT_EQ(AesHexToText(expected.c_str(), out), text.size() <= aesTextMax ? 1 : 0) << text.size();
    EXPECT_EQ(out, text.size() <= aesTextMax ? text : "") << text.size();
  }
  const std::string longer = AesStringToHex(std::string(300, 's'));  // 608 digits
  char out[aesTextMax + 1];
  EXPECT_EQ(AesHexToText(longer.c_str(), out), 0) << "longer than 600 hex digits";
  EXPECT_STREQ(out, "");
  EXPECT_EQ(AesHexToString(longer), std::string(300, 's')) << "no limit for the string form";

  std::vector<char> cut(11, 'x');
  // Unlike ConfigTextToHex, a short buffer truncates the hex and still succeeds, here to 10 digits
  // and a terminator.
  EXPECT_EQ(AesTextToHex("abc", cut.data(), 11), 1);
  EXPECT_EQ(cut.data(), AesStringToHex("abc").substr(0, 10));

  std::uint8_t key[16];
  std::memcpy(key, qel::hexToBytes(testStringKeyHex).data(), 16);
  std::uint8_t cipher[32];
  std::uint8_t plain[32];
  // 16 bytes of input become 32 because a full padding block is appended; 31 bytes are not whole
  // blocks and decrypt to nothing.
  EXPECT_EQ(AesEcbEncrypt(reinterpret_cast<const std::uint8_t*>("0123456789abcdef"), 16, cipher, key), 32);
  EXPECT_EQ(qel::bytesToHex(cipher, 32), AesStringToHex("0123456789abcdef"));
  EXPECT_EQ(AesEcbDecrypt(cipher, 32, plain, key), 16);
  EXPECT_EQ(AesEcbDecrypt(cipher, 31, plain, key), 0);
}

TEST_F(ConfigCipher, OddHexTakesItsLastDigitAlone) {
  // Find a ciphertext whose last byte is below 0x10, so that its hex ends in "0" and a digit.
  for (int i = 0;; ++i) {
    ASSERT_LT(i, 10000);
    const std::string text = "value " + std::to_string(i);
    const std::string hex = AesStringToHex(text);
    if (hex[hex.size() - 2] != '0') continue;
    const std::string odd = hex.substr(0, hex.size() - 2) + hex.back();
    EXPECT_EQ(AesHexToString(odd), text);
    break;
  }
}

TEST_F(ConfigCipher, Md5AndPaddedNumbers) {
  std::uint8_t digest[16];
  ASSERT_TRUE(Md5OfString("abc", digest));
  EXPECT_EQ(qel::bytesToHex(digest, 16), "900150983cd24fb0d6963f7d28e17f72");

  const qel::mivera::BignumPtr n(BN_new());
  // Starting from 9s shows the leading bytes are zeroed; 0xFFFFFFFF fills four bytes exactly, and
  // adding 1 needs a fifth byte, so the call fails.
  std::uint8_t out[4] = {9, 9, 9, 9};
  ASSERT_EQ(BN_set_word(n.get(), 1), 1);
  EXPECT_TRUE(BnToPaddedBytes(n.get(), out, 4));
  EXPECT_EQ(qel::bytesToHex(out, 4), "00000001");
  ASSERT_EQ(BN_set_word(n.get(), 0xFFFFFFFFu), 1);
  EXPECT_TRUE(BnToPaddedBytes(n.get(), out, 4));
  ASSERT_EQ(BN_add_word(n.get(), 1), 1);
  EXPECT_FALSE(BnToPaddedBytes(n.get(), out, 4));

  EVP_MD_CTX* ctx = DigestContextNew();
  EXPECT_NE(ctx, nullptr);
  DigestContextFree(ctx);
}

TEST_F(ConfigCipher, WithoutKeyFileNothingIsEnciphered) {
  // A missing key file makes both ciphers refuse, and the C-buffer form still clears out.
  ConfigKeyFile::setPath(dir_.file("missing.keys"));
  EXPECT_EQ(GetConfigScrambleKey(), nullptr);
  EXPECT_EQ(ConfigStringToHex("secret"), "");
  EXPECT_EQ(AesStringToHex("secret"), "");
  char out[40] = "x";
  EXPECT_EQ(ConfigTextToHex("secret", out, sizeof out), 0);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(ConfigHexToText("0011223344556677", out, sizeof out), 0);
  EXPECT_EQ(AesTextToHex("secret", out, sizeof out), 0);
}

}  // namespace
