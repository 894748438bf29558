/*
 * Tests the reader of the key file that holds the config-key and string-key as hex text: parsing,
 * refusal of malformed content, checks on file type, mode bits and owner, and the process-wide
 * path and load cache. Per-file checks go through read(path, error), which returns false and fills
 * error. The static setPath, path, load and processKeys share process state, so the ProcessKeys
 * fixture clears both the setter and the environment variable after each test.
 */
#include "x509/ConfigKeyFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "pal/SystemInfo.h"
#include "pal/Text.h"
#include "support/TempDir.h"
#include "support/TestKeyFile.h"

namespace {

using qel::test::keyFileText;
using qel::test::TempDir;
using qel::test::testConfigKeyHex;
using qel::test::testStringKeyHex;
using qel::test::writeKeyFile;

// Whether reading path fails with an error text that contains part.
testing::AssertionResult refused(const std::string& path, const std::string& part) {
  ConfigKeyFile keys;
  std::string error;
  // A successful read counts as a failure here, since every caller expects a refusal; the error
  // text is checked only after that.
  if (keys.read(path, error)) return testing::AssertionFailure() << "accepted";
  if (error.find(part) == std::string::npos) return testing::AssertionFailure() << "error: " << error;
  return testing::AssertionSuccess();
}

TEST(ConfigKeyFile, ReadsBothKeys) {
  TempDir dir;
  std::string upperConfigKey = testConfigKeyHex;
  qel::toUpper(upperConfigKey);
  // The text mixes a blank line, an indented comment, CRLF endings, a trailing comment, a tab,
  // spaces around '=' and upper-case hex, and gives string-key before config-key, so one read
  // covers whitespace, comment, case and order handling.
  const std::string text = "\n  # comment\r\nstring-key=" + std::string(testStringKeyHex) +
                           "   # the AES key\r\n\tconfig-key =  " + upperConfigKey + "\n";
  const std::string path = writeKeyFile(dir.file("keys"), text);
  ConfigKeyFile keys;
  std::string error;
  ASSERT_TRUE(keys.read(path, error)) << error;
  // Comparing against the lower-case constant shows that the upper-case input was decoded, not
  // kept as text.
  EXPECT_EQ(qel::bytesToHex(keys.configKey(), ConfigKeyFile::configKeyLength), testConfigKeyHex);
  EXPECT_EQ(qel::bytesToHex(keys.stringKey(), ConfigKeyFile::stringKeyLength), testStringKeyHex);
}

TEST(ConfigKeyFile, RefusesMalformedContent) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string config = testConfigKeyHex;
  const std::string string = testStringKeyHex;
  const Case cases[] = {
      {"", "has no config-key"},
      {"config-key = " + config + "\n", "has no string-key"},
      {"string-key = " + string + "\n", "has no config-key"},
      {keyFileText(config.substr(1), string), "line 2: config-key must be 48 hex digits"},
      {keyFileText(config + "00", string), "line 2: config-key must be 48 hex digits"},
      {keyFileText(config, string.substr(0, 31) + "g"), "line 3: string-key must be 32 hex digits"},
      {keyFileText(config, "01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef"), "string-key must be 32 hex digits"},
      {keyFileText(config, ""), "line 3: string-key must be 32 hex digits"},
      {keyFileText() + "config-key = " + config + "\n", "line 4: config-key given twice"},
      {keyFileText() + "Config-Key = " + config + "\n", "line 4: unknown name"},
      {keyFileText() + config + "\n", "line 4: expected name = value"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    // Every case rewrites the same file, so each case sees only its own text.
    EXPECT_TRUE(refused(writeKeyFile(dir.file("keys"), c.text), c.error)) << c.text;
  }
}

TEST(ConfigKeyFile, RefusesFilesOthersCouldReadOrChange) {
  TempDir dir;
  EXPECT_TRUE(refused(dir.file("missing"), "Key file " + dir.file("missing") + " not found"));
  EXPECT_TRUE(refused(dir.path(), "is not a regular file"));
  const std::string fifo = dir.file("fifo");
  // Mode 0600 keeps the FIFO private, so only its type can cause the refusal.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_TRUE(refused(fifo, "is not a regular file")) << "a FIFO must neither block nor pass";
  // Each refused mode grants read or write to group or others.
  for (const unsigned mode : {0640u, 0620u, 0604u, 0602u, 0666u}) {
    EXPECT_TRUE(refused(writeKeyFile(dir.file("keys"), keyFileText(), mode), "is open to group or others"))
        << std::oct << mode;
  }
  // 0611 passes, so execute bits for group and others are not held against the file; only read and
  // write bits are.
  for (const unsigned mode : {0600u, 0400u, 0700u, 0611u}) {
    ConfigKeyFile keys;
    std::string error;
    EXPECT_TRUE(keys.read(writeKeyFile(dir.file("keys"), keyFileText(), mode), error)) << std::oct << mode << error;
  }
}

TEST(ConfigKeyFile, RefusesAFileOfAnotherOwner) {
  // Changing a file's owner needs root, so unprivileged runs skip this test.
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file away";
  TempDir dir;
  const std::string path = writeKeyFile(dir.file("keys"));
  // Any uid other than the test's own serves; the same value is used for the group.
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  EXPECT_TRUE(refused(path, "is not owned by the effective user"));
}

class ProcessKeys : public testing::Test {
 protected:
  // The setter and the environment variable are process-wide, so both are cleared to keep later
  // tests on the default path.
  void TearDown() override {
    ::unsetenv(ConfigKeyFile::pathVariable);
    ConfigKeyFile::setPath("");
  }
  TempDir dir_;
};

TEST_F(ProcessKeys, PathComesFromTheSetterThenTheEnvironmentThenTheExecutablesDirectory) {
  // With neither source set, the executable-directory default applies.
  ConfigKeyFile::setPath("");
  ::unsetenv(ConfigKeyFile::pathVariable);
  EXPECT_EQ(ConfigKeyFile::path(), qel::getExecutableDir() + "/qel.keys");
  ::setenv(ConfigKeyFile::pathVariable, dir_.file("from-env").c_str(), 1);
  EXPECT_EQ(ConfigKeyFile::path(), dir_.file("from-env"));
  // A set path wins even while the environment variable is still set.
  ConfigKeyFile::setPath(dir_.file("set"));
  EXPECT_EQ(ConfigKeyFile::path(), dir_.file("set"));
}

TEST_F(ProcessKeys, LoadKeepsItsOutcomeUntilThePathIsSetAgain) {
  const std::string path = dir_.file("keys");
  ConfigKeyFile::setPath(path);
  std::string error;
  EXPECT_FALSE(ConfigKeyFile::load(&error));
  EXPECT_EQ(error, "Key file " + path + " not found");
  EXPECT_EQ(ConfigKeyFile::processKeys(), nullptr);

  writeKeyFile(path);
  // load() keeps its first outcome, so the file appearing later changes nothing until setPath is
  // called again.
  EXPECT_FALSE(ConfigKeyFile::load()) << "the keys are read once";
  ConfigKeyFile::setPath(path);
  ASSERT_TRUE(ConfigKeyFile::load(&error)) << error;
  const ConfigKeyFile* keys = ConfigKeyFile::processKeys();
  ASSERT_NE(keys, nullptr);
  EXPECT_EQ(qel::bytesToHex(keys->configKey(), ConfigKeyFile::configKeyLength), testConfigKeyHex);

  ::unlink(path.c_str());
  // processKeys keeps pointing at the keys held in memory; the file is not read again.
  EXPECT_EQ(ConfigKeyFile::processKeys(), keys) << "loaded keys stay when the file goes";
}

}  // namespace
