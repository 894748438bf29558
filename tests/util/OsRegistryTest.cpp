/*
 * Exercises the registry helpers against a registry store kept in a temporary directory for each
 * test. Values written through the Os* functions are read back both through those functions and
 * directly through RegistryStore, and the other way round. The tests pin down several rules:
 * string reads need room for a terminator, value and key names match regardless of case, and
 * writes never create keys. They also check which error qel::lastError() reports for each failure.
 * SetUp must run before any helper so that the store's root points at the fresh directory and the
 * base key exists.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "pal/RegistryStore.h"
#include "pal/WinError.h"
#include "support/TempDir.h"
#include "util/OsRegistry.h"
#include "util/OsText.h"

namespace {

// Relative key under HKEY_LOCAL_MACHINE for the Lm helpers. Direct RegistryStore calls spell the
// same key with the root name in front.
constexpr const char* qelKey = "SOFTWARE\\Qel";

// Every test gets a registry of its own.
class OsRegistry : public testing::Test {
 protected:
  void SetUp() override {
    // The root is set before the key is ensured, so the key is created inside this test's
    // directory.
    qel::RegistryStore::setDefaultRoot(dir_.path());
    ASSERT_EQ(OsRegEnsureKeyLm(qelKey), 1);
  }
  // The store is pointed away from dir_ here, before the fixture's members, and with them the
  // directory, are destroyed.
  void TearDown() override { qel::RegistryStore::setDefaultRoot(""); }

  const qel::test::TempDir dir_;
};

TEST_F(OsRegistry, StringsKeepTheirTextWithoutTheTerminator) {
  ASSERT_EQ(OsRegWriteStringLm(qelKey, "Name", "abc"), 1);
  qel::RegistryData stored;
  // A stored size of 3 for "abc" shows that the helper writes the text without its NUL.
  ASSERT_EQ(qel::RegistryStore().readValue("HKEY_LOCAL_MACHINE\\SOFTWARE\\Qel", "name", stored), qel::winerr::success);
  EXPECT_EQ(stored.type, qel::regtype::string);
  EXPECT_EQ(stored.bytes.size(), 3u);

  char buf[8];
  // Filling with '#' lets the checks below see whether a read wrote a terminator.
  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(OsRegReadStringLm(qelKey, "name", buf, 4), 1);  // one byte larger than the data
  EXPECT_STREQ(buf, "abc");
  // The buffer size equals the data size (3), so no byte is left for the NUL. The read fails,
  // leaves an empty text and reports moreData.
  EXPECT_EQ(OsRegReadStringLm(qelKey, "name", buf, 3), 0);  // exactly as large: no room for the NUL
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(qel::lastError(), qel::winerr::moreData);

  // A text stored with its terminator fits a buffer of its own size.
  const std::uint8_t withNul[] = {'x', 'y', 0};
  ASSERT_EQ(qel::RegistryStore().writeValue("HKEY_LOCAL_MACHINE\\SOFTWARE\\Qel", "t",
                                            {qel::regtype::string, {withNul, withNul + 3}}),
            qel::winerr::success);
  // Unlike at the failed read above, a buffer of 3 is enough here because the stored bytes already
  // end in their NUL.
  EXPECT_EQ(OsRegReadStringLm(qelKey, "t", buf, 3), 1);
  EXPECT_STREQ(buf, "xy");

  ASSERT_EQ(OsRegWriteStringLm(qelKey, nullptr, ""), 1);  // the default value
  EXPECT_EQ(OsRegReadStringLm(qelKey, "", buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "");
  // A null name is refused for an expand-string, although the plain-string write above accepted
  // it.
  EXPECT_EQ(OsRegWriteExpandStringLm(qelKey, nullptr, "%PATH%"), 0);
  EXPECT_EQ(OsRegWriteExpandStringLm(qelKey, "path", "%PATH%"), 1);
  EXPECT_EQ(OsRegReadStringLm(qelKey, "path", buf, sizeof buf), 0);  // not a plain string
  EXPECT_EQ(OsRegReadStringLm(qelKey, "missing", buf, sizeof buf), 0);
  // A missing value is reported as fileNotFound, not as a type or size problem.
  EXPECT_EQ(qel::lastError(), qel::winerr::fileNotFound);
}

TEST_F(OsRegistry, NumbersBinaryAndMultiStrings) {
  // Each of the four bytes differs, so a byte-order mistake would show in the read.
  ASSERT_EQ(OsRegWriteDwordLm(qelKey, "Level", 0x01020304), 1);
  unsigned value = 0;
  EXPECT_EQ(OsRegReadDwordLm(qelKey, "level", &value), 1);
  EXPECT_EQ(value, 0x01020304u);
  // The binary read checks the value's type before it looks at the null buffer.
  EXPECT_EQ(OsRegReadBinaryLm(qelKey, "level", nullptr, &value), 0);  // a DWORD is not binary

  char multi[16];
  unsigned multiSize = sizeof multi;
  // multiSize goes in as the capacity and comes back as the bytes used, which is the length passed
  // to the write.
  CommaListToMultiString("a,b", multi, &multiSize);
  ASSERT_EQ(OsRegWriteMultiStringLm(qelKey, "List", reinterpret_cast<std::uint8_t*>(multi), multiSize), 1);
  qel::RegistryData stored;
  ASSERT_EQ(qel::RegistryStore().readValue("HKEY_LOCAL_MACHINE\\SOFTWARE\\Qel", "list", stored), qel::winerr::success);
  EXPECT_EQ(stored.type, qel::regtype::multiString);
  EXPECT_EQ(std::string(stored.bytes.begin(), stored.bytes.end()), std::string("a\0b\0\0", 5));

  const std::uint8_t blob[] = {0x0A, 0xFF, 0x00};
  qel::RegistryStore().writeValue("HKEY_LOCAL_MACHINE\\SOFTWARE\\Qel", "blob", {qel::regtype::binary, {blob, blob + 3}});
  std::uint8_t out[3] = {};
  // A capacity of 2 is too small for 3 bytes. The call fails with moreData and sets bytes to the
  // size needed, so the retry below succeeds with that same variable.
  unsigned bytes = 2;
  EXPECT_EQ(OsRegReadBinaryLm(qelKey, "blob", out, &bytes), 0);
  EXPECT_EQ(bytes, 3u);
  EXPECT_EQ(qel::lastError(), qel::winerr::moreData);
  EXPECT_EQ(OsRegReadBinaryLm(qelKey, "blob", out, &bytes), 1);
  EXPECT_EQ(std::memcmp(out, blob, 3), 0);
}

TEST_F(OsRegistry, KeysAndValuesComeAndGo) {
  EXPECT_EQ(OsRegKeyExistsLm("SOFTWARE\\Qel\\Sub"), 0);
  // Sub does not exist yet, so the write fails.
  EXPECT_EQ(OsRegWriteDwordLm("SOFTWARE\\Qel\\Sub", "x", 1), 0);  // writing does not create keys
  // Ensuring Deeper also creates the missing Sub between it and Qel.
  ASSERT_EQ(OsRegEnsureKeyLm("SOFTWARE\\Qel\\Sub\\Deeper"), 1);
  EXPECT_EQ(OsRegKeyExists(OS_HKEY_LOCAL_MACHINE, "software\\qel\\sub"), 1);
  ASSERT_EQ(OsRegWriteDwordLm("SOFTWARE\\Qel\\Sub", "x", 1), 1);
  ASSERT_EQ(OsRegWriteDwordLm(qelKey, "y", 2), 1);

  unsigned subKeys = 0;
  unsigned values = 0;
  // Only direct children are counted: Sub is the one subkey, with Deeper not counted, and y is the
  // one value.
  EXPECT_EQ(OsRegQueryCounts("HKEY_LOCAL_MACHINE\\SOFTWARE\\Qel", &subKeys, &values), 1);
  EXPECT_EQ(subKeys, 1u);
  EXPECT_EQ(values, 1u);

  EXPECT_EQ(OsRegDeleteValueLm(qelKey, "y"), 1);
  // The second delete finds nothing and fails. A null name is refused rather than taken as the
  // default value.
  EXPECT_EQ(OsRegDeleteValueLm(qelKey, "y"), 0);
  EXPECT_EQ(OsRegDeleteValueLm(qelKey, nullptr), 0);
  // The tree delete removes Sub together with Deeper and the value x.
  EXPECT_EQ(OsRegDeleteKeyTreeLm("SOFTWARE\\Qel\\Sub"), 1);
  EXPECT_EQ(OsRegKeyExistsLm("SOFTWARE\\Qel\\Sub"), 0);
  EXPECT_EQ(OsRegDeleteKeyTreeLm(""), 0);
  EXPECT_EQ(OsRegDeleteKeyTreeLm(nullptr), 0);
  // A path with ".." parts is refused as invalidParameter instead of being resolved.
  EXPECT_EQ(OsRegEnsureKeyLm("SOFTWARE\\..\\..\\etc"), 0);
  EXPECT_EQ(qel::lastError(), qel::winerr::invalidParameter);
  EXPECT_EQ(OsRegKeyExists(nullptr, qelKey), 0);
}

}  // namespace
